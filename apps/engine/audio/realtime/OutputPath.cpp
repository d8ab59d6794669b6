// Producer thread: an output path's flush hand-off and its write permission. No allocation, no lock, no
// wait: only atomic words and the device's own lock-free producer calls.

#include "audio/realtime/WasapiAudioData.h"

#include "audio/CoreAudioHal.h"
#include "audio/NativeResourceSafety.h"
#include "audio/RunSafety.h"

namespace parv::engine::private_audio {

void OutputPath::synchronizeFlush()
{
    if (!device)
        return;
    // Relaxed: the producer is the only writer of requested, issued and the hand-over generation.
    const std::uint64_t requested = flushRequested.load(std::memory_order_relaxed);
    if (requested != flushIssued.load(std::memory_order_relaxed)) {
        if (requested != handoverGeneration.load(std::memory_order_relaxed)) {
            flushToken = device->requestFlush(lane);
        } else if (handoverFrames == 0) {
            flushToken = device->requestHandover(lane);
        } else {
            // The monitor hand-over is still cross-fading: the flush waits for it.
            device->synchronizeOutputProducer(lane);
            return;
        }
        flushIssued.store(requested, std::memory_order_relaxed);
    }
    device->synchronizeOutputProducer(lane);
    if (flushToken != 0 && device->flushComplete(flushToken, lane)) {
        // Release: a sender that sees the completed generation also sees the device state behind it.
        flushCompleted.store(flushIssued.load(std::memory_order_relaxed), std::memory_order_release);
    }
}

bool OutputPath::permitsWrite() const
{
    // Relaxed: each word is a self-contained switch read once per block; nothing is published through it.
    if (!active.load(std::memory_order_relaxed))
        return false;
    if ((emergency && emergency->load(std::memory_order_relaxed)) || (hostEmergency && *hostEmergency))
        return false;
    if (!runSafety)
        return true;
    if (!lease)
        return false;
    const std::uint64_t run = runSafety->load();
    const std::uint32_t word = lease->state.load();
    // No run flag, leased without a fault, and leased under the gate token in force.
    return (run & 0xFF) == 0 && (word & 0x1F) == 1 && (word >> 8) == std::uint32_t(run >> 8 & 0xFFFFFF);
}

} // namespace parv::engine::private_audio
