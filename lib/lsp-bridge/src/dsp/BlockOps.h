#pragma once

// Element-wise passes over a block of samples, written plainly so that the compiler vectorises
// them. Header-only, allocation-free.

#include <cmath>
#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define PARV_DSP_HAVE_SSE 1
#endif

namespace parv::lsp::dsp {

inline void scale(const float* x, float gain, float* out, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        out[i] = x[i] * gain;
}

inline void multiply(const float* x, const float* gain, float* out, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        out[i] = x[i] * gain[i];
}

inline void magnitude(float* x, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        x[i] = std::fabs(x[i]);
}

// Reductions over four lanes at a time where SSE is there (compilers do not vectorise a float
// minimum or maximum on their own without relaxing NaN rules).
enum class Reduce { Min, Max, MaxMagnitude };

template <Reduce kind>
inline float reduce(const float* x, uint32_t n, float from)
{
    auto pick = [](float v, float m) {
        if constexpr (kind == Reduce::Min)
            return v < m ? v : m;
        else if constexpr (kind == Reduce::Max)
            return v > m ? v : m;
        else {
            v = std::fabs(v);
            return v > m ? v : m;
        }
    };
    uint32_t i = 0;
#ifdef PARV_DSP_HAVE_SSE
    if (n >= 8) {
        __m128 a = _mm_set1_ps(from), b = a;
        const __m128 sign = _mm_set1_ps(-0.0f);
        for (; i + 8 <= n; i += 8) {
            __m128 u = _mm_loadu_ps(x + i), w = _mm_loadu_ps(x + i + 4);
            if constexpr (kind == Reduce::MaxMagnitude) {
                u = _mm_andnot_ps(sign, u);
                w = _mm_andnot_ps(sign, w);
            }
            if constexpr (kind == Reduce::Min) {
                a = _mm_min_ps(u, a);
                b = _mm_min_ps(w, b);
            } else {
                a = _mm_max_ps(u, a);
                b = _mm_max_ps(w, b);
            }
        }
        alignas(16) float lanes[8];
        _mm_store_ps(lanes, a);
        _mm_store_ps(lanes + 4, b);
        for (float v : lanes)
            from = kind == Reduce::Min ? (v < from ? v : from) : (v > from ? v : from);
    }
#endif
    for (; i < n; ++i)
        from = pick(x[i], from);
    return from;
}

// Largest magnitude (0 for an empty block).
inline float peak(const float* x, uint32_t n) { return reduce<Reduce::MaxMagnitude>(x, n, 0.0f); }
inline float minimum(const float* x, uint32_t n, float from) { return reduce<Reduce::Min>(x, n, from); }
inline float maximum(const float* x, uint32_t n, float from) { return reduce<Reduce::Max>(x, n, from); }

// y moves toward other by the amount: y += (other - y) * amount.
inline void crossfade(float* y, const float* other, float amount, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        y[i] += (other[i] - y[i]) * amount;
}

inline void crossfade(float* y, const float* other, const float* amount, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        y[i] += (other[i] - y[i]) * amount[i];
}

} // namespace parv::lsp::dsp
