// The trace's sequence lock in its standard form. A release read-modify-write would not keep the field
// stores after it (arm64 moves them ahead of the odd count), so the odd count is followed by a release
// fence, and the reader's acquire fence keeps its field loads ahead of its second look at the count.

#include "audio/realtime/BlockTrace.h"

#include <atomic>

namespace parv::engine::private_audio {

void publishTrace(BlockTiming &timing, const BlockTrace &trace) noexcept
{
    // Relaxed: the fence below orders it before the fields; this thread is the only writer.
    timing.traceSequence.fetch_add(1, std::memory_order_relaxed);
    // Release fence: a reader that sees any field stored below sees the odd count on its second look.
    std::atomic_thread_fence(std::memory_order_release);
    timing.traceWallUs.store(trace.wallUs, std::memory_order_relaxed);
    timing.traceCpuUs.store(trace.cpuUs, std::memory_order_relaxed);
    timing.traceFrames.store(trace.frames, std::memory_order_relaxed);
    timing.tracePosition.store(trace.position, std::memory_order_relaxed);
    for (std::size_t s = 0; s < timing.traceStages.size(); ++s) {
        timing.traceStages[s].wallUs.store(trace.stageWallUs[s], std::memory_order_relaxed);
        timing.traceStages[s].cpuUs.store(trace.stageCpuUs[s], std::memory_order_relaxed);
    }
    // Release: a reader that acquires the even count sees every field above.
    timing.traceSequence.fetch_add(1, std::memory_order_release);
}

bool readTrace(const BlockTiming &timing, BlockTrace &trace) noexcept
{
    // Acquire: pairs with the producer's release of the closing (even) count.
    const std::uint64_t before = timing.traceSequence.load(std::memory_order_acquire);
    if (before & 1u)
        return false;
    trace.wallUs = timing.traceWallUs.load(std::memory_order_relaxed);
    trace.cpuUs = timing.traceCpuUs.load(std::memory_order_relaxed);
    trace.frames = timing.traceFrames.load(std::memory_order_relaxed);
    trace.position = timing.tracePosition.load(std::memory_order_relaxed);
    for (std::size_t s = 0; s < timing.traceStages.size(); ++s) {
        trace.stageWallUs[s] = timing.traceStages[s].wallUs.load(std::memory_order_relaxed);
        trace.stageCpuUs[s] = timing.traceStages[s].cpuUs.load(std::memory_order_relaxed);
    }
    // Acquire fence: a field from a later write makes its odd count visible to the load below.
    std::atomic_thread_fence(std::memory_order_acquire);
    return timing.traceSequence.load(std::memory_order_relaxed) == before;
}

} // namespace parv::engine::private_audio
