#pragma once

// Sample rules every pro unit shares. Pure, any thread.

#include <cmath>

namespace parv::pro {

// Largest magnitude a pro unit lets through; anything beyond it is clamped (or, at the processor's
// boundaries, a fault).
inline constexpr float kSampleLimit = 64.0f;

// Non-finite becomes 0; a finite value is clamped to ±64.
inline float guardSample(float x)
{
    if (!std::isfinite(x))
        return 0.0f;
    return x > kSampleLimit ? kSampleLimit : (x < -kSampleLimit ? -kSampleLimit : x);
}

// Filter outputs below 1e-30 become 0, so decaying states never reach denormals in the next stage.
inline double flushTiny(double y)
{
    return std::fabs(y) < 1e-30 ? 0.0 : y;
}

inline bool within(float x, float low, float high)
{
    return std::isfinite(x) && x >= low && x <= high;
}

} // namespace parv::pro
