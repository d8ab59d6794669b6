#pragma once

// Helpers every per-frame effect processor shares: the accepted sample rates, the 8 ms glide and the
// safe-sample rule. Pure; any thread.

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace parv::effects {

// Constructors call this before allocating anything.
inline void requireEffectRate(int sampleRate)
{
    if (sampleRate < 8000 || sampleRate > 96000)
        throw std::invalid_argument("effect sample rate must be 8000..96000");
}

// One-pole coefficient of the 8 ms glide, computed in double and kept as float.
inline float glideCoefficient(int sampleRate)
{
    return float(1.0 - std::exp(-1.0 / (0.008 * double(sampleRate))));
}

// A non-finite sample counts as silence; anything else is held within +-64.
inline float safeSample(float x)
{
    return std::isfinite(x) ? std::clamp(x, -64.0f, 64.0f) : 0.0f;
}

// +0, -0 or a finite positive value no larger than high (NaN and negatives fail).
inline bool withinZeroTo(float x, float high)
{
    return std::isfinite(x) && x >= 0.0f && x <= high;
}

inline bool finiteWithin(float x, float low, float high)
{
    return std::isfinite(x) && x >= low && x <= high;
}

} // namespace parv::effects
