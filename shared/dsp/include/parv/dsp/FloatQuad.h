#pragma once

// Four floats in one register (four bins, or four samples), with the few operations the per-bin and
// per-sample loops need. Lane by lane every operation is the scalar one (IEEE mul, add and sub are
// correctly rounded, no fused forms), so a loop on quads gives bit-identical results to its scalar
// form. SSE on x86-64, NEON on 64-bit Arm, elsewhere a plain struct.

#include <parv/dsp/DoublePair.h>

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace parv::dsp {

#if defined(__SSE2__)
struct FloatQuad {
    __m128 v;

    static FloatQuad all(float value) { return {_mm_set1_ps(value)}; }
    static FloatQuad load(const float *p) { return {_mm_loadu_ps(p)}; }
    void store(float *p) const { _mm_storeu_ps(p, v); }
    // p[0], p[2], p[4], p[6] into even and the odd ones into odd (the real and imaginary parts of four
    // complex values).
    static void deinterleave(const float *p, FloatQuad &even, FloatQuad &odd)
    {
        const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
        even = {_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))};
        odd = {_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
    }
    // The inverse: a0 b0 a1 b1 into low, a2 b2 a3 b3 into high.
    static void interleave(FloatQuad a, FloatQuad b, FloatQuad &low, FloatQuad &high)
    {
        low = {_mm_unpacklo_ps(a.v, b.v)};
        high = {_mm_unpackhi_ps(a.v, b.v)};
    }

    friend FloatQuad operator+(FloatQuad a, FloatQuad b) { return {_mm_add_ps(a.v, b.v)}; }
    friend FloatQuad operator-(FloatQuad a, FloatQuad b) { return {_mm_sub_ps(a.v, b.v)}; }
    friend FloatQuad operator*(FloatQuad a, FloatQuad b) { return {_mm_mul_ps(a.v, b.v)}; }
    // As std::max(a, b): a unless a < b (so a not-a-number b leaves a).
    friend FloatQuad max(FloatQuad a, FloatQuad b) { return {_mm_max_ps(b.v, a.v)}; }
    friend FloatQuad abs(FloatQuad a) { return {_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)}; }
    // a < b ? x : y per lane (y for not-a-number), as the scalar comparison.
    friend FloatQuad chooseLess(FloatQuad a, FloatQuad b, FloatQuad x, FloatQuad y)
    {
        const __m128 less = _mm_cmplt_ps(a.v, b.v);
        return {_mm_or_ps(_mm_and_ps(less, x.v), _mm_andnot_ps(less, y.v))};
    }
    // Lanes 0 and 1 widened into low, 2 and 3 into high (exact).
    void widen(DoublePair &low, DoublePair &high) const
    {
        low = {_mm_cvtps_pd(v)};
        high = {_mm_cvtps_pd(_mm_movehl_ps(v, v))};
    }
    // True when a lane of a and the same lane of b differ in a bit.
    friend bool differs(FloatQuad a, FloatQuad b)
    {
        return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_castps_si128(a.v), _mm_castps_si128(b.v))) != 0xFFFF;
    }
    // The largest lane, as std::max over lanes 0 to 3 in turn.
    float largest() const
    {
        float lanes[4];
        _mm_storeu_ps(lanes, v);
        float m = lanes[0];
        for (int i = 1; i < 4; ++i)
            m = m < lanes[i] ? lanes[i] : m;
        return m;
    }
};
#elif defined(__aarch64__) && defined(__ARM_NEON)
struct FloatQuad {
    float32x4_t v;

    static FloatQuad all(float value) { return {vdupq_n_f32(value)}; }
    static FloatQuad load(const float *p) { return {vld1q_f32(p)}; }
    void store(float *p) const { vst1q_f32(p, v); }
    static void deinterleave(const float *p, FloatQuad &even, FloatQuad &odd)
    {
        const float32x4x2_t both = vld2q_f32(p);
        even = {both.val[0]};
        odd = {both.val[1]};
    }
    static void interleave(FloatQuad a, FloatQuad b, FloatQuad &low, FloatQuad &high)
    {
        low = {vzip1q_f32(a.v, b.v)};
        high = {vzip2q_f32(a.v, b.v)};
    }

    friend FloatQuad operator+(FloatQuad a, FloatQuad b) { return {vaddq_f32(a.v, b.v)}; }
    friend FloatQuad operator-(FloatQuad a, FloatQuad b) { return {vsubq_f32(a.v, b.v)}; }
    friend FloatQuad operator*(FloatQuad a, FloatQuad b) { return {vmulq_f32(a.v, b.v)}; }
    // By comparison, not NEON's max, which gives not-a-number for one in either lane.
    friend FloatQuad max(FloatQuad a, FloatQuad b) { return {vbslq_f32(vcltq_f32(a.v, b.v), b.v, a.v)}; }
    friend FloatQuad abs(FloatQuad a) { return {vabsq_f32(a.v)}; }
    friend FloatQuad chooseLess(FloatQuad a, FloatQuad b, FloatQuad x, FloatQuad y)
    {
        return {vbslq_f32(vcltq_f32(a.v, b.v), x.v, y.v)};
    }
    void widen(DoublePair &low, DoublePair &high) const
    {
        low = {vcvt_f64_f32(vget_low_f32(v))};
        high = {vcvt_high_f64_f32(v)};
    }
    friend bool differs(FloatQuad a, FloatQuad b)
    {
        return vminvq_u32(vceqq_u32(vreinterpretq_u32_f32(a.v), vreinterpretq_u32_f32(b.v))) != ~0u;
    }
    float largest() const
    {
        float lanes[4];
        vst1q_f32(lanes, v);
        float m = lanes[0];
        for (int i = 1; i < 4; ++i)
            m = m < lanes[i] ? lanes[i] : m;
        return m;
    }
};
#else
struct FloatQuad {
    float v[4];

    static FloatQuad all(float value) { return {{value, value, value, value}}; }
    static FloatQuad load(const float *p) { return {{p[0], p[1], p[2], p[3]}}; }
    void store(float *p) const { p[0] = v[0], p[1] = v[1], p[2] = v[2], p[3] = v[3]; }
    static void deinterleave(const float *p, FloatQuad &even, FloatQuad &odd)
    {
        even = {{p[0], p[2], p[4], p[6]}};
        odd = {{p[1], p[3], p[5], p[7]}};
    }
    static void interleave(FloatQuad a, FloatQuad b, FloatQuad &low, FloatQuad &high)
    {
        low = {{a.v[0], b.v[0], a.v[1], b.v[1]}};
        high = {{a.v[2], b.v[2], a.v[3], b.v[3]}};
    }

    template <class F>
    static FloatQuad each(FloatQuad a, FloatQuad b, F f)
    {
        return {{f(a.v[0], b.v[0]), f(a.v[1], b.v[1]), f(a.v[2], b.v[2]), f(a.v[3], b.v[3])}};
    }
    friend FloatQuad operator+(FloatQuad a, FloatQuad b) { return each(a, b, [](float x, float y) { return x + y; }); }
    friend FloatQuad operator-(FloatQuad a, FloatQuad b) { return each(a, b, [](float x, float y) { return x - y; }); }
    friend FloatQuad operator*(FloatQuad a, FloatQuad b) { return each(a, b, [](float x, float y) { return x * y; }); }
    friend FloatQuad max(FloatQuad a, FloatQuad b) { return each(a, b, [](float x, float y) { return x < y ? y : x; }); }
    friend FloatQuad abs(FloatQuad a) { return each(a, a, [](float x, float) { return std::fabs(x); }); }
    friend FloatQuad chooseLess(FloatQuad a, FloatQuad b, FloatQuad x, FloatQuad y)
    {
        FloatQuad r;
        for (int i = 0; i < 4; ++i)
            r.v[i] = a.v[i] < b.v[i] ? x.v[i] : y.v[i];
        return r;
    }
    void widen(DoublePair &low, DoublePair &high) const
    {
        low = DoublePair::of(v[0], v[1]);
        high = DoublePair::of(v[2], v[3]);
    }
    friend bool differs(FloatQuad a, FloatQuad b) { return std::memcmp(a.v, b.v, sizeof a.v) != 0; }
    float largest() const
    {
        float m = v[0];
        for (int i = 1; i < 4; ++i)
            m = m < v[i] ? v[i] : m;
        return m;
    }
};
#endif

} // namespace parv::dsp
