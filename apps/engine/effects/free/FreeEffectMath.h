#pragma once

// Small rules every free effect processor shares: the rates they are built for, the 8 ms smoothing
// coefficient and the way a double result becomes a finite float sample. Pure, any thread.

#include <cmath>
#include <limits>
#include <stdexcept>

namespace parv::freefx {

inline constexpr const char *kRateError = "free effects require 44.1/48/96 kHz";

// Throws std::invalid_argument with kRateError for any other rate; construction is the only place.
inline void requireFreeRate(int sampleRate)
{
    if (sampleRate != 44100 && sampleRate != 48000 && sampleRate != 96000)
        throw std::invalid_argument(kRateError);
}

// Per-frame one-pole coefficient of an 8 ms time constant.
inline double smoothingCoefficient(int sampleRate)
{
    return 1.0 - std::exp(-1.0 / (0.008 * sampleRate));
}

// Non-finite becomes 0; anything else is clamped into float's range before rounding, so it stays finite.
inline float toSample(double y)
{
    if (!std::isfinite(y))
        return 0.0f;
    constexpr double kMax = std::numeric_limits<float>::max();
    return static_cast<float>(y > kMax ? kMax : (y < -kMax ? -kMax : y));
}

inline float finiteOrZero(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}

} // namespace parv::freefx
