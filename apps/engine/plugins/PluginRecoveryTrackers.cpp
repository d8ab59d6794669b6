/*
 * Decides from periodic polls whether plug-in audio has run without trouble for long enough. Both
 * trackers keep the last counters and two times, the start of the quiet stretch and the last
 * progress; a new miss, a late block, a counter running backwards or a stall restarts the stretch.
 */
#include "plugins/PluginRecoveryTrackers.h"

namespace parv::engine {

namespace {

constexpr std::int64_t kProgressWindowMs = 351; // a step older than this is no progress
constexpr std::int64_t kSettledMs = 3000;

} // namespace

bool PluginRecoveryProgress::observe(std::int64_t nowMs, std::uint64_t frame, bool valid, std::uint64_t missed,
                                     std::uint64_t late)
{
    const bool steady = frame != 0 && valid && frame >= lastFrame && missed == lastMissedCallbacks && late == lastLateBlocks;
    // Uses the time of the previous frame change, before it is updated below, so the first frame
    // after a stall restarts the stretch. With frames advancing every 100 ms from 1000, the answer
    // turns true at 4000.
    const bool reset = !steady || frameChangedAtMs == 0 || nowMs - frameChangedAtMs >= kProgressWindowMs;
    if (reset)
        stableSinceMs = nowMs;
    if (frame != lastFrame) {
        frameChangedAtMs = nowMs;
        lastFrame = frame;
    }
    lastMissedCallbacks = missed;
    lastLateBlocks = late;
    if (frame != 0 && valid && frameChangedAtMs != 0 && nowMs - frameChangedAtMs < kProgressWindowMs)
        return nowMs - stableSinceMs >= kSettledMs;
    return false;
}

void PluginAutomaticRecovery::observeHealthy(std::int64_t nowMs, std::uint64_t generation, std::uint64_t processed,
                                             std::uint64_t missed, std::uint64_t late, bool healthy)
{
    if (!healthy || (!softRecovered && !inactivePrepared)) {
        healthySinceMs = 0;
        progressAtMs = 0;
        return;
    }
    // Until the block count first changes, progressAtMs stays 0 and each poll restarts the
    // stretch.
    const bool reset = healthySinceMs == 0 || generation != streamGeneration || processed < processedBlocks
                       || missed != missedCallbacks || late != lateBlocks || progressAtMs == 0
                       || nowMs - progressAtMs >= kProgressWindowMs;
    if (reset)
        healthySinceMs = nowMs;
    if (processed != processedBlocks)
        progressAtMs = nowMs;
    streamGeneration = generation;
    processedBlocks = processed;
    missedCallbacks = missed;
    lateBlocks = late;
    if (progressAtMs != 0 && nowMs - progressAtMs < kProgressWindowMs && nowMs - healthySinceMs >= kSettledMs) {
        // Only a soft recovery gets its attempts back; an instance that was merely prepared while
        // inactive keeps its count.
        if (softRecovered) {
            attempts = 0;
            nextAttemptMs = 0;
            softRecovered = false;
        }
        inactivePrepared = false;
        healthySinceMs = 0;
        progressAtMs = 0;
    }
}

} // namespace parv::engine
