#pragma once

// Small pure helpers shared by the voice-chain stages (audio thread; no allocation).

#include "effects/DecibelMath.h"

#include <algorithm>
#include <cmath>

namespace parv::voice {

// One-pole retention for a time of ms milliseconds: exp(-1 / (ms * 0.001 * fs)).
inline float timeCoefficient(float ms, float fs)
{
    return std::exp(-1.0f / (ms * 0.001f * fs));
}

// One-pole cut coefficient for a frequency of hz: 1 - exp(-2 pi hz / fs).
inline float cutCoefficient(float hz, float fs)
{
    return 1.0f - std::exp(-6.2831855f * hz / fs);
}

// x follows t with retention c.
template <class T, class C>
inline T follow(T x, T t, C c)
{
    return (x - t) * T(c) + t;
}

inline float levelDb(float amplitude)
{
    return 20.0f * log10Fast(std::max(amplitude, 1e-9f));
}

// A gain blended in by a stage position, floored where the reduction stops counting (1e-9, NaN too).
inline float blendedGain(float gain, float position)
{
    return std::max(1e-9f, (gain - 1.0f) * position + 1.0f);
}

// Gain reduction in dB of a blended gain.
inline float blendedReductionDb(float g)
{
    return g == 1.0f ? 0.0f : -20.0f * log10Fast(g);
}

// Gain reduction in dB of a gain blended in by a stage position.
inline float reductionDb(float gain, float position)
{
    return blendedReductionDb(blendedGain(gain, position));
}

// The reduction a block's meter shows for the lowest blended gain of its frames: the largest reduction
// among them, as log10Fast never decreases, without a logarithm per frame.
inline float deepestReductionDb(float lowestBlendedGain)
{
    return std::max(0.0f, reductionDb(lowestBlendedGain, 1.0f));
}

// A setting: not finite gives the default; then below low gives low, otherwise at most high.
inline float clampSetting(float value, float fallback, float low, float high)
{
    if (!std::isfinite(value))
        value = fallback;
    if (value < low)
        return low;
    return std::min(value, high);
}

inline float sanitise(float x, float limit)
{
    return std::isfinite(x) ? std::clamp(x, -limit, limit) : 0.0f;
}

} // namespace parv::voice
