#pragma once

// Element-wise passes over a block of samples, written plainly so that the compiler vectorises
// them. Header-only, allocation-free.

#include <algorithm>
#include <cmath>
#include <cstddef>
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

// y[i] = max(y[i], |x[i]|) (y kept where x is not a number).
inline void raiseToMagnitude(float* y, const float* x, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const float v = std::fabs(x[i]);
        y[i] = v > y[i] ? v : y[i];
    }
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

// The limiter's sidechain level per frame: |sample| x gain, raised by each of the frame's `factor`
// interpolated points in order (std::max, so a not-a-number point never wins one).
inline void framePeaks(const float* sample, float gain, const float* points, uint32_t factor, float* out,
                       uint32_t frames)
{
    uint32_t i = 0;
#ifdef PARV_DSP_HAVE_SSE
    if (factor == 1 || factor == 2 || factor == 4 || factor == 8) {
        // Four frames side by side, their points transposed so each lane takes its own in order. maxps
        // (point, m) answers m unless point > m, as std::max(m, point) does, not-a-number included.
        const __m128 sign = _mm_set1_ps(-0.0f);
        const __m128 g = _mm_set1_ps(gain);
        const auto raise = [sign](__m128 m, __m128 p) { return _mm_max_ps(_mm_andnot_ps(sign, p), m); };
        for (; i + 4 <= frames; i += 4) {
            __m128 m = _mm_mul_ps(_mm_andnot_ps(sign, _mm_loadu_ps(sample + i)), g);
            const float* at = points + size_t(i) * factor;
            if (factor == 1)
                m = raise(m, _mm_loadu_ps(at));
            else if (factor == 2) {
                const __m128 a = _mm_loadu_ps(at), b = _mm_loadu_ps(at + 4);
                m = raise(m, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                m = raise(m, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            } else {
                for (uint32_t k = 0; k < factor; k += 4) {
                    __m128 p0 = _mm_loadu_ps(at + k), p1 = _mm_loadu_ps(at + factor + k);
                    __m128 p2 = _mm_loadu_ps(at + 2 * factor + k), p3 = _mm_loadu_ps(at + 3 * factor + k);
                    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
                    m = raise(raise(raise(raise(m, p0), p1), p2), p3);
                }
            }
            _mm_storeu_ps(out + i, m);
        }
    }
#endif
    for (; i < frames; ++i) {
        float m = std::fabs(sample[i]) * gain;
        for (uint32_t k = 0; k < factor; ++k)
            m = std::max(m, std::fabs(points[size_t(i) * factor + k]));
        out[i] = m;
    }
}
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
