// Monitor thread: judges lateness and unacknowledged holds from counters and clock readings only.

#include "plugins/isolated/DeadlinePolicy.h"

#include <algorithm>

namespace parv::plugins {

// True when two observations can be compared: same stream generation, 1 to 30 ms apart, and no
// counter running backwards. The first observation fails because nothing is primed yet.
bool DeadlinePolicy::consistentWith(DeadlineObservation const &o, std::int64_t nowMs) const
{
    std::int64_t const gap = nowMs - lastTime_;
    return primed_ && o.generation == previous_.generation && gap >= 1 && gap <= 30
        && o.dueBlocks >= previous_.dueBlocks && o.lateBlocks >= previous_.lateBlocks
        && o.missedCallbacks >= previous_.missedCallbacks && o.callbackCount >= previous_.callbackCount;
}

int DeadlinePolicy::observe(DeadlineObservation const &o, std::int64_t nowMs)
{
    bool const consistent = consistentWith(o, nowMs);
    if (!consistent) {
        armed_ = false;
        holding_ = false;
        strikes_ = 0;
        lastProgress_ = nowMs;
    }
    DeadlineObservation const before = previous_;
    std::int64_t const beforeTime = lastTime_;
    previous_ = o;
    lastTime_ = nowMs;
    primed_ = true;

    if (o.inactive) {
        armed_ = false;
        holding_ = false;
        return kNothing;
    }
    // The hold clock starts at the first observation that shows the unacknowledged hold, not at
    // the request itself; 2000 ms later it is reported.
    if (o.status == PluginStatus::TransportHeld && o.holdRequested && !o.holdAcknowledged) {
        armed_ = false;
        if (holding_)
            return nowMs - holdStart_ >= 2000 ? kHoldNotAcknowledged : kNothing;
        holding_ = true;
        holdStart_ = nowMs;
        return kNothing;
    }
    holding_ = false;

    if (o.status != PluginStatus::Ready || !o.renderEnabled || o.sampleRate == 0 || o.quantumFrames == 0) {
        armed_ = false;
        return kNothing;
    }
    // Callback length in milliseconds, rounded up: 1024 frames at 48000 Hz give 22.
    std::int64_t const q = (std::int64_t(o.maxBlockFrames) * 1000 + o.sampleRate - 1) / o.sampleRate;
    bool const progress = consistent && o.callbackCount > before.callbackCount;
    bool const newLate = consistent && o.missedCallbacks > before.missedCallbacks;
    if (nowMs - lastProgress_ > q + 30)
        armed_ = false;
    if (!progress)
        return kNothing;
    lastProgress_ = nowMs;

    // For a q of 22 the formula gives 156, so the floor of 200 ms applies.
    std::int64_t const window = std::max<std::int64_t>(3 * q + 90, 200);
    if (armed_ && (nowMs - windowStart_ > window || (!o.lastCallbackGap && nowMs - lastStrike_ > 99)))
        armed_ = false;
    if (!newLate)
        return kNothing;
    if (!armed_) {
        armed_ = true;
        // The window starts at the previous observation because the new miss happened after it;
        // its block counters come from there too.
        windowStart_ = beforeTime;
        windowDue_ = before.dueBlocks;
        windowLate_ = before.lateBlocks;
        strikes_ = 1;
    } else {
        strikes_ = std::min(strikes_ + 1, 3);
    }
    lastStrike_ = nowMs;

    if (!o.lastCallbackGap)
        return kNothing;
    std::uint64_t const due = o.dueBlocks - windowDue_;
    std::uint64_t const late = o.lateBlocks - windowLate_;
    // Blocks that fill 100 ms, rounded up: 48000 Hz with 256 frames gives 19. With 19 due, at
    // least 10 must be late, besides three strikes.
    std::uint64_t const needed = (std::uint64_t(o.sampleRate) * 100 + std::uint64_t(o.quantumFrames) * 1000 - 1)
        / (std::uint64_t(o.quantumFrames) * 1000);
    bool const overload = nowMs - windowStart_ >= 100 && due >= needed && strikes_ == 3 && late >= (due + 1) / 2;
    return overload ? kOverload : kNothing;
}

} // namespace parv::plugins
