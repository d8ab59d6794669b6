#pragma once

// 20·log10(x) in float for a display row, within 1e-4 dB of the exact value for any positive x: far cheaper
// than the exact row, for readings that only draw a curve (never for a decision or for the sound). Pure
// arithmetic without branches, which the compiler runs on vectors; NaN stays NaN, +infinity reads high.

#include <bit>
#include <cstdint>

namespace parv::effects {

// From doubles or floats alike (each rounded to float first); from floats the compiler runs twice the lanes.
template <typename Value>
[[gnu::always_inline]] inline void displayDecibels(const Value *x, float *out, int count)
{
    constexpr std::uint32_t kHalfRoot = 0x3f3504f3u; // sqrt(1/2) in float
    for (int i = 0; i < count; ++i) {
        const float v = float(x[i]);
        // v = 2^e · m with m in [sqrt(1/2), sqrt(2)); ln m = 2·atanh t, |t| <= 0.1716, whose series to t^9
        // leaves 2e-9 of it.
        const std::uint32_t offset = std::bit_cast<std::uint32_t>(v) - kHalfRoot;
        const float e = float(std::int32_t(offset) >> 23);
        const float m = std::bit_cast<float>((offset & 0x007fffffu) + kHalfRoot);
        const float t = (m - 1.0f) / (m + 1.0f);
        const float t2 = t * t;
        const float series = 1.0f + t2 * (1.0f / 3 + t2 * (1.0f / 5 + t2 * (1.0f / 7 + t2 * (1.0f / 9))));
        // 20·log10(2) and 40/ln(10).
        const float db = e * 6.02059991f + t * series * 17.3717793f;
        out[i] = v == v ? db : v;
    }
}

} // namespace parv::effects
