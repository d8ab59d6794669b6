#pragma once

// The stall and overload detector of an isolated plug-in: a pure function of the observations it is given
// and of the clock readings that come with them. The monitor thread owns two (one for the audio stream, one
// for suspensions); nothing here reads a clock or the instance.

#include "plugins/IsolatedPlugin.h"

#include <cstdint>

namespace parv::plugins {

struct DeadlineObservation {
    PluginStatus status = PluginStatus::Starting; // TransportHeld for a hold being watched
    std::uint64_t generation = 0;
    std::uint64_t dueBlocks = 0;
    std::uint64_t lateBlocks = 0;
    std::uint64_t missedCallbacks = 0;
    std::uint64_t callbackCount = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t quantumFrames = 0;
    std::uint32_t maxBlockFrames = 1024;
    bool lastCallbackGap = false;
    bool renderEnabled = false;
    bool inactive = false;
    bool holdRequested = false;
    bool holdAcknowledged = false;
};

class DeadlinePolicy {
public:
    static constexpr int kNothing = 0;
    static constexpr int kOverload = 1;
    static constexpr int kHoldNotAcknowledged = 2;

    // `nowMs` is steady-clock milliseconds.
    int observe(DeadlineObservation const &observation, std::int64_t nowMs);
    void reset() { *this = DeadlinePolicy{}; }

private:
    bool consistentWith(DeadlineObservation const &o, std::int64_t nowMs) const;

    bool primed_ = false;
    bool armed_ = false;
    bool holding_ = false;
    DeadlineObservation previous_{};
    std::int64_t lastTime_ = 0;
    std::int64_t lastProgress_ = 0;
    std::int64_t windowStart_ = 0;
    std::uint64_t windowDue_ = 0;
    std::uint64_t windowLate_ = 0;
    std::int64_t lastStrike_ = 0;
    std::int64_t holdStart_ = 0;
    int strikes_ = 0;
};

} // namespace parv::plugins
