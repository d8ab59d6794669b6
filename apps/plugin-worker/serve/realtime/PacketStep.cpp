// Audio thread: the packet step of serve mode. Checks are made on our copy of the packet only, since the
// engine may rewrite the slot at any time.

#include "serve/realtime/PacketStep.h"

#include <cmath>

namespace parv::plugin {

using namespace protocol;

namespace {

PacketStep fault(SharedAudio &shared) noexcept
{
    shared.state.exchange(std::uint32_t(WorkerState::Faulted), std::memory_order_acq_rel);
    shared.holdRequest.store(1, std::memory_order_release);
    return PacketStep::Stopped;
}

} // namespace

PacketStep servePacket(SharedAudio &shared, WorkerPlugin &plugin, AudioPacket &in, AudioPacket &out,
    std::uint64_t &expected) noexcept
{
    int const popped = pop(shared.input, in);
    if (popped == QueueDamaged)
        return fault(shared);
    if (popped == QueueEmpty)
        return PacketStep::Empty;
    std::uint32_t const quantum = shared.quantum.load(std::memory_order_acquire);
    if (in.sequence != expected || in.frames != quantum || in.reserved != 0 || quantum < 1 || quantum > MaxPacketFrames)
        return fault(shared);
    int const frames = int(in.frames);
    if (!plugin.process(in.main, in.sidechain, out.main, frames)) {
        std::uint32_t const flags = plugin.restartFlags();
        shared.restartFlags.store(flags, std::memory_order_release);
        // Only a clean plug-in waiting for an I/O or latency change may restart; anything else is a fault.
        if (plugin.faulted() || !(flags & (RestartIoChanged | RestartLatencyChanged)))
            return fault(shared);
        std::uint32_t current = shared.state.load(std::memory_order_acquire);
        while (current != std::uint32_t(WorkerState::Faulted)
            && !shared.state.compare_exchange_weak(current, std::uint32_t(WorkerState::RestartRequested),
                std::memory_order_acq_rel)) {
        }
        shared.holdRequest.store(1, std::memory_order_release);
        return PacketStep::Stopped;
    }
    bool finite = true;
    for (int i = 0; i < frames * 2; ++i)
        finite &= std::isfinite(out.main[i]);
    if (!finite)
        return fault(shared);
    out.sequence = expected;
    out.frames = in.frames;
    out.reserved = 0;
    int const pushed = push(shared.output, out);
    if (pushed == QueueDamaged)
        return fault(shared);
    // A full queue while the engine asks for a hold only drops this answer.
    if (pushed == QueueFull && shared.holdRequest.load(std::memory_order_acquire) == 0)
        return fault(shared);
    shared.tailFrames.store(plugin.tailFrames(), std::memory_order_relaxed);
    ++expected;
    shared.processedPackets.fetch_add(1, std::memory_order_acq_rel);
    return PacketStep::Served;
}

} // namespace parv::plugin
