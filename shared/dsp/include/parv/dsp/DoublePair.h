#pragma once

// Two doubles in one register (a stereo frame, or two bins), with the few operations the per-frame and
// per-bin loops need. Lane by lane every operation is the scalar one (IEEE mul, add, div and sqrt are
// correctly rounded), so a loop on pairs gives bit-identical results to its scalar form. SSE2 on x86-64,
// NEON on 64-bit Arm, elsewhere a plain struct.

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace parv::dsp {

#if defined(__SSE2__)
struct DoublePair {
    __m128d v;

    static DoublePair of(double lane0, double lane1) { return {_mm_set_pd(lane1, lane0)}; }
    static DoublePair all(double value) { return {_mm_set1_pd(value)}; }
    static DoublePair load(const double *p) { return {_mm_loadu_pd(p)}; }
    void store(double *p) const { _mm_storeu_pd(p, v); }
    // p[0], p[2] into even and p[1], p[3] into odd (the real and imaginary parts of two complex values).
    static void deinterleave(const double *p, DoublePair &even, DoublePair &odd)
    {
        const __m128d a = _mm_loadu_pd(p), b = _mm_loadu_pd(p + 2);
        even = {_mm_unpacklo_pd(a, b)};
        odd = {_mm_unpackhi_pd(a, b)};
    }
    // The inverse: even to p[0], p[2] and odd to p[1], p[3].
    static void interleave(double *p, DoublePair even, DoublePair odd)
    {
        _mm_storeu_pd(p, _mm_unpacklo_pd(even.v, odd.v));
        _mm_storeu_pd(p + 2, _mm_unpackhi_pd(even.v, odd.v));
    }
    double lane0() const { return _mm_cvtsd_f64(v); }
    double lane1() const { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
    // Lane 0 (or 1) in both lanes.
    DoublePair lane0s() const { return {_mm_unpacklo_pd(v, v)}; }
    DoublePair lane1s() const { return {_mm_unpackhi_pd(v, v)}; }

    friend DoublePair operator+(DoublePair a, DoublePair b) { return {_mm_add_pd(a.v, b.v)}; }
    friend DoublePair operator-(DoublePair a, DoublePair b) { return {_mm_sub_pd(a.v, b.v)}; }
    friend DoublePair operator*(DoublePair a, DoublePair b) { return {_mm_mul_pd(a.v, b.v)}; }
    friend DoublePair operator/(DoublePair a, DoublePair b) { return {_mm_div_pd(a.v, b.v)}; }
    friend DoublePair max(DoublePair a, DoublePair b) { return {_mm_max_pd(a.v, b.v)}; }
    friend DoublePair min(DoublePair a, DoublePair b) { return {_mm_min_pd(a.v, b.v)}; }
    friend DoublePair sqrt(DoublePair a) { return {_mm_sqrt_pd(a.v)}; }
    friend DoublePair abs(DoublePair a) { return {_mm_andnot_pd(_mm_set1_pd(-0.0), a.v)}; }
    // Toward zero, as double(std::int64_t(x)), for |x| below 2^31.
    friend DoublePair truncated(DoublePair a) { return {_mm_cvtepi32_pd(_mm_cvttpd_epi32(a.v))}; }
    // 0 in each lane whose magnitude is below the limit, as |x| < limit ? 0 : x.
    friend DoublePair flushed(DoublePair a, double limit)
    {
        return {_mm_andnot_pd(_mm_cmplt_pd(abs(a).v, _mm_set1_pd(limit)), a.v)};
    }
    // Bit l set when lane l holds a < b (false for not-a-number), as the scalar comparison.
    friend int lessMask(DoublePair a, DoublePair b) { return _mm_movemask_pd(_mm_cmplt_pd(a.v, b.v)); }
    // Bit l set when lane l holds a == b (false for not-a-number; zeros of either sign equal).
    friend int equalMask(DoublePair a, DoublePair b) { return _mm_movemask_pd(_mm_cmpeq_pd(a.v, b.v)); }
    // Bit l set when lane l is finite.
    friend int finiteMask(DoublePair a)
    {
        const __m128d probe = _mm_mul_pd(a.v, _mm_setzero_pd()); // not-a-number exactly for inf and nan
        return _mm_movemask_pd(_mm_cmpord_pd(probe, probe));
    }
    // Each lane rounded to float precision, as double(float(x)).
    friend DoublePair roundedToFloat(DoublePair a) { return {_mm_cvtps_pd(_mm_cvtpd_ps(a.v))}; }
};
#elif defined(__aarch64__) && defined(__ARM_NEON)
struct DoublePair {
    float64x2_t v;

    static DoublePair of(double lane0, double lane1) { return {vcombine_f64(vdup_n_f64(lane0), vdup_n_f64(lane1))}; }
    static DoublePair all(double value) { return {vdupq_n_f64(value)}; }
    static DoublePair load(const double *p) { return {vld1q_f64(p)}; }
    void store(double *p) const { vst1q_f64(p, v); }
    static void deinterleave(const double *p, DoublePair &even, DoublePair &odd)
    {
        const float64x2x2_t both = vld2q_f64(p);
        even = {both.val[0]};
        odd = {both.val[1]};
    }
    static void interleave(double *p, DoublePair even, DoublePair odd) { vst2q_f64(p, (float64x2x2_t{{even.v, odd.v}})); }
    double lane0() const { return vgetq_lane_f64(v, 0); }
    double lane1() const { return vgetq_lane_f64(v, 1); }
    DoublePair lane0s() const { return {vdupq_laneq_f64(v, 0)}; }
    DoublePair lane1s() const { return {vdupq_laneq_f64(v, 1)}; }

    friend DoublePair operator+(DoublePair a, DoublePair b) { return {vaddq_f64(a.v, b.v)}; }
    friend DoublePair operator-(DoublePair a, DoublePair b) { return {vsubq_f64(a.v, b.v)}; }
    friend DoublePair operator*(DoublePair a, DoublePair b) { return {vmulq_f64(a.v, b.v)}; }
    friend DoublePair operator/(DoublePair a, DoublePair b) { return {vdivq_f64(a.v, b.v)}; }
    // NEON's own max and min give not-a-number for one in either lane; these keep maxpd's and minpd's choice.
    friend DoublePair max(DoublePair a, DoublePair b) { return {vbslq_f64(vcgtq_f64(a.v, b.v), a.v, b.v)}; }
    friend DoublePair min(DoublePair a, DoublePair b) { return {vbslq_f64(vcltq_f64(a.v, b.v), a.v, b.v)}; }
    friend DoublePair sqrt(DoublePair a) { return {vsqrtq_f64(a.v)}; }
    friend DoublePair abs(DoublePair a) { return {vabsq_f64(a.v)}; }
    friend DoublePair truncated(DoublePair a) { return {vcvtq_f64_s64(vcvtq_s64_f64(a.v))}; }
    friend DoublePair flushed(DoublePair a, double limit)
    {
        const uint64x2_t small = vcltq_f64(vabsq_f64(a.v), vdupq_n_f64(limit));
        return {vreinterpretq_f64_u64(vbicq_u64(vreinterpretq_u64_f64(a.v), small))};
    }
    friend int lessMask(DoublePair a, DoublePair b) { return laneBits(vcltq_f64(a.v, b.v)); }
    friend int equalMask(DoublePair a, DoublePair b) { return laneBits(vceqq_f64(a.v, b.v)); }
    friend int finiteMask(DoublePair a)
    {
        const float64x2_t probe = vmulq_f64(a.v, vdupq_n_f64(0.0)); // not-a-number exactly for inf and nan
        return laneBits(vceqq_f64(probe, probe));
    }
    friend DoublePair roundedToFloat(DoublePair a) { return {vcvt_f64_f32(vcvt_f32_f64(a.v))}; }

    // Bit l set when lane l of a comparison's result is all ones.
    static int laneBits(uint64x2_t m) { return int(vgetq_lane_u64(m, 0) & 1) | int(vgetq_lane_u64(m, 1) & 2); }
};
#else
struct DoublePair {
    double v[2];

    static DoublePair of(double lane0, double lane1) { return {{lane0, lane1}}; }
    static DoublePair all(double value) { return {{value, value}}; }
    static DoublePair load(const double *p) { return {{p[0], p[1]}}; }
    void store(double *p) const { p[0] = v[0], p[1] = v[1]; }
    static void deinterleave(const double *p, DoublePair &even, DoublePair &odd)
    {
        even = {{p[0], p[2]}};
        odd = {{p[1], p[3]}};
    }
    static void interleave(double *p, DoublePair even, DoublePair odd)
    {
        p[0] = even.v[0], p[1] = odd.v[0], p[2] = even.v[1], p[3] = odd.v[1];
    }
    double lane0() const { return v[0]; }
    double lane1() const { return v[1]; }
    DoublePair lane0s() const { return {{v[0], v[0]}}; }
    DoublePair lane1s() const { return {{v[1], v[1]}}; }

    friend DoublePair operator+(DoublePair a, DoublePair b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
    friend DoublePair operator-(DoublePair a, DoublePair b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
    friend DoublePair operator*(DoublePair a, DoublePair b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
    friend DoublePair operator/(DoublePair a, DoublePair b) { return {{a.v[0] / b.v[0], a.v[1] / b.v[1]}}; }
    // As maxpd: the second operand unless the first is larger.
    friend DoublePair max(DoublePair a, DoublePair b)
    {
        return {{a.v[0] > b.v[0] ? a.v[0] : b.v[0], a.v[1] > b.v[1] ? a.v[1] : b.v[1]}};
    }
    // As minpd: the second operand unless the first is smaller.
    friend DoublePair min(DoublePair a, DoublePair b)
    {
        return {{a.v[0] < b.v[0] ? a.v[0] : b.v[0], a.v[1] < b.v[1] ? a.v[1] : b.v[1]}};
    }
    friend DoublePair sqrt(DoublePair a) { return {{std::sqrt(a.v[0]), std::sqrt(a.v[1])}}; }
    friend DoublePair abs(DoublePair a) { return {{std::fabs(a.v[0]), std::fabs(a.v[1])}}; }
    friend DoublePair truncated(DoublePair a) { return {{double(std::int64_t(a.v[0])), double(std::int64_t(a.v[1]))}}; }
    friend DoublePair flushed(DoublePair a, double limit)
    {
        return {{std::fabs(a.v[0]) < limit ? 0.0 : a.v[0], std::fabs(a.v[1]) < limit ? 0.0 : a.v[1]}};
    }
    friend int lessMask(DoublePair a, DoublePair b) { return (a.v[0] < b.v[0] ? 1 : 0) | (a.v[1] < b.v[1] ? 2 : 0); }
    friend int equalMask(DoublePair a, DoublePair b) { return (a.v[0] == b.v[0] ? 1 : 0) | (a.v[1] == b.v[1] ? 2 : 0); }
    friend int finiteMask(DoublePair a) { return (std::isfinite(a.v[0]) ? 1 : 0) | (std::isfinite(a.v[1]) ? 2 : 0); }
    friend DoublePair roundedToFloat(DoublePair a) { return {{double(float(a.v[0])), double(float(a.v[1]))}}; }
};
#endif

} // namespace parv::dsp
