#pragma once
// Preparing thread: the bound on delay-line memory a graph may allocate. Pure.

#include <cstdint>

namespace parv::session {

constexpr std::uint64_t kMaxDelayLineFrames = 8388608;
constexpr std::uint64_t kDelayBudgetBytes = 67108864; // 64 MiB of stereo float frames, all lines together

// Charges a stereo delay line of frames to usedBytes when it fits both the per-line and the total bound;
// false (nothing charged) when it does not.
inline bool chargeDelayLine(std::uint64_t &usedBytes, std::uint64_t frames)
{
    if (frames > kMaxDelayLineFrames || usedBytes > kDelayBudgetBytes || 8 * frames > kDelayBudgetBytes - usedBytes)
        return false;
    usedBytes += 8 * frames;
    return true;
}

} // namespace parv::session
