#pragma once

// What automatic plug-in recovery remembers between polls: whether the running audio is progressing and quiet
// (meter frames advancing, no new missed callbacks or late blocks for 3000 ms), and per instance its attempts,
// schedule and whether a restored instance has stayed healthy for 3000 ms. Pure: the caller gives the time,
// in milliseconds of a steady clock. Main thread.

#include <cstdint>

namespace parv::engine {

struct PluginRecoveryProgress
{
    std::uint64_t lastFrame = 0;
    std::uint64_t lastMissedCallbacks = 0;
    std::uint64_t lastLateBlocks = 0;
    std::int64_t stableSinceMs = 0;
    std::int64_t frameChangedAtMs = 0;

    // True when frames advanced within the last 350 ms and no missed callback or late block was added for 3000 ms.
    bool observe(std::int64_t nowMs, std::uint64_t frame, bool valid, std::uint64_t missed, std::uint64_t late);
    void reset() { *this = {}; }
};

struct PluginAutomaticRecovery
{
    std::uint32_t attempts = 0; // a candidate needs fewer than 2
    std::int64_t nextAttemptMs = 0;
    bool inFlight = false;
    bool revalidationAllowed = false;
    bool revalidationAttempted = false;
    bool softRecovered = false;
    bool inactivePrepared = false;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t routingRevision = 0;
    std::uint64_t sessionRevision = 0;
    std::uint64_t streamGeneration = 0;
    std::uint64_t processedBlocks = 0;
    std::uint64_t missedCallbacks = 0;
    std::uint64_t lateBlocks = 0;
    std::int64_t healthySinceMs = 0;
    std::int64_t progressAtMs = 0;

    // A restored instance that processed blocks without a new miss for 3000 ms is trusted again.
    void observeHealthy(std::int64_t nowMs, std::uint64_t generation, std::uint64_t processed, std::uint64_t missed,
                        std::uint64_t late, bool healthy);
};

} // namespace parv::engine
