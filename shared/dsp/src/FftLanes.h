#pragma once

// Lanes of interleaved complex values (re, im, re, im, ...) for the FFT passes, one small struct per
// register kind. Each offers the same operations (and conj, scale, reverse and scatter for the real
// transform's split and join), so a pass written once runs on any of them, and a
// new kind is one more struct. Every struct does the same arithmetic in the same order per value, so all
// of them give bit-identical results (where the processor has fused multiply-adds, the build keeps the
// compiler from fusing the scalar forms' products and sums).
//
// Included only by the kernel files, each compiled for its own instruction set: everything here has
// internal linkage, so no copy built for one set can stand in for another at link time.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX__)
#include <immintrin.h>
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace parv::dsp {
namespace {

// One complex value in two scalars: the plain path, and the tail of every vector path.
template <typename T>
struct ScalarLanes {
    using Real = T;
    static constexpr std::size_t kLanes = 1;
    struct Reg {
        T re, im;
    };
    static Reg load(const T* p) { return {p[0], p[1]}; }
    static void store(T* p, Reg v)
    {
        p[0] = v.re;
        p[1] = v.im;
    }
    static Reg add(Reg a, Reg b) { return {a.re + b.re, a.im + b.im}; }
    static Reg sub(Reg a, Reg b) { return {a.re - b.re, a.im - b.im}; }
    // a·w, or a·conj(w) for Conj.
    template <bool Conj>
    static Reg mul(Reg a, Reg w)
    {
        if constexpr (Conj)
            return {a.re * w.re + a.im * w.im, a.im * w.re - a.re * w.im};
        else
            return {a.re * w.re - a.im * w.im, a.im * w.re + a.re * w.im};
    }
    // mul with w's parts at re[0] and im[1]: the spread twiddles' layout, each real part twice and each
    // imaginary part as -im, im, so that vector lanes add (forward) or subtract (inverse) the cross
    // products with no sign to flip.
    template <bool Conj>
    static Reg mulSpread(Reg a, const T* re, const T* im)
    {
        return mul<Conj>(a, Reg{re[0], im[1]});
    }
    // a·(-i) forward, a·(+i) inverse.
    template <bool Inverse>
    static Reg rotate(Reg a)
    {
        if constexpr (Inverse)
            return {-a.im, a.re};
        else
            return {a.im, -a.re};
    }
    static Reg conj(Reg a) { return {a.re, -a.im}; }
    static Reg scale(Reg a, T h) { return {a.re * h, a.im * h}; }
    // The values in reverse order.
    static Reg reverse(Reg a) { return a; }
    // Value l to base + 2·at[l].
    static void scatter(T* base, const std::uint32_t* at, Reg v) { store(base + 2 * at[0], v); }
};

#if defined(__SSE2__)
// Two complex floats. SSE2 has no add-subtract, so the sign is flipped by a mask, which is exact.
struct Sse2Float {
    using Real = float;
    static constexpr std::size_t kLanes = 2;
    using Reg = __m128;
    static Reg load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, Reg v) { _mm_storeu_ps(p, v); }
    static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
    static Reg sub(Reg a, Reg b) { return _mm_sub_ps(a, b); }
    static Reg evenSigns() { return _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN)); }
    static Reg oddSigns() { return _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0)); }
    static Reg swapped(Reg a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }
    template <bool Conj>
    static Reg mul(Reg a, Reg w)
    {
        const Reg wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
        Reg wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
        if constexpr (Conj)
            wi = _mm_xor_ps(wi, _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN)));
        const Reg t = _mm_mul_ps(a, wr);
        const Reg u = _mm_mul_ps(swapped(a), wi);
        return _mm_add_ps(t, _mm_xor_ps(u, evenSigns()));
    }
    // mul with the parts of w spread over lanes (ScalarLanes::mulSpread).
    template <bool Conj>
    static Reg mulSpread(Reg a, const float* re, const float* im)
    {
        const Reg t = _mm_mul_ps(a, _mm_loadu_ps(re));
        const Reg u = _mm_mul_ps(swapped(a), _mm_loadu_ps(im));
        return Conj ? _mm_sub_ps(t, u) : _mm_add_ps(t, u);
    }
    template <bool Inverse>
    static Reg rotate(Reg a)
    {
        return _mm_xor_ps(swapped(a), Inverse ? evenSigns() : oddSigns());
    }
    static Reg conj(Reg a) { return _mm_xor_ps(a, oddSigns()); }
    static Reg scale(Reg a, float h) { return _mm_mul_ps(a, _mm_set1_ps(h)); }
    static Reg reverse(Reg a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)); }
    static void scatter(float* base, const std::uint32_t* at, Reg v)
    {
        _mm_storel_pi(reinterpret_cast<__m64*>(base + 2 * at[0]), v);
        _mm_storeh_pi(reinterpret_cast<__m64*>(base + 2 * at[1]), v);
    }
    // Lane l of a, b, c and d, in that order, to to[l][0..7] (four registers transposed).
    static void storeTransposed(float* const* to, Reg a, Reg b, Reg c, Reg d)
    {
        _mm_storeu_ps(to[0], _mm_movelh_ps(a, b));
        _mm_storeu_ps(to[1], _mm_movehl_ps(b, a));
        _mm_storeu_ps(to[0] + 4, _mm_movelh_ps(c, d));
        _mm_storeu_ps(to[1] + 4, _mm_movehl_ps(d, c));
    }
    // The converse: a, b, c and d's lane l from from[l][0..7].
    static void loadTransposed(const float* const* from, Reg& a, Reg& b, Reg& c, Reg& d)
    {
        const Reg x0 = _mm_loadu_ps(from[0]), y0 = _mm_loadu_ps(from[1]);
        const Reg x1 = _mm_loadu_ps(from[0] + 4), y1 = _mm_loadu_ps(from[1] + 4);
        a = _mm_movelh_ps(x0, y0);
        b = _mm_movehl_ps(y0, x0);
        c = _mm_movelh_ps(x1, y1);
        d = _mm_movehl_ps(y1, x1);
    }
};

// One complex double.
struct Sse2Double {
    using Real = double;
    static constexpr std::size_t kLanes = 1;
    using Reg = __m128d;
    static Reg load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, Reg v) { _mm_storeu_pd(p, v); }
    static Reg add(Reg a, Reg b) { return _mm_add_pd(a, b); }
    static Reg sub(Reg a, Reg b) { return _mm_sub_pd(a, b); }
    static Reg evenSigns() { return _mm_castsi128_pd(_mm_set_epi64x(0, INT64_MIN)); }
    static Reg oddSigns() { return _mm_castsi128_pd(_mm_set_epi64x(INT64_MIN, 0)); }
    static Reg swapped(Reg a) { return _mm_shuffle_pd(a, a, 1); }
    template <bool Conj>
    static Reg mul(Reg a, Reg w)
    {
        const Reg wr = _mm_unpacklo_pd(w, w);
        Reg wi = _mm_unpackhi_pd(w, w);
        if constexpr (Conj)
            wi = _mm_xor_pd(wi, _mm_castsi128_pd(_mm_set1_epi64x(INT64_MIN)));
        const Reg t = _mm_mul_pd(a, wr);
        const Reg u = _mm_mul_pd(swapped(a), wi);
        return _mm_add_pd(t, _mm_xor_pd(u, evenSigns()));
    }
    template <bool Inverse>
    static Reg rotate(Reg a)
    {
        return _mm_xor_pd(swapped(a), Inverse ? evenSigns() : oddSigns());
    }
    static Reg conj(Reg a) { return _mm_xor_pd(a, oddSigns()); }
    static Reg scale(Reg a, double h) { return _mm_mul_pd(a, _mm_set1_pd(h)); }
    static Reg reverse(Reg a) { return a; }
    static void scatter(double* base, const std::uint32_t* at, Reg v) { _mm_storeu_pd(base + 2 * at[0], v); }
};
#endif

#if defined(__AVX__)
// Four complex floats; add-subtract does the sign of the product's real part.
struct AvxFloat {
    using Real = float;
    static constexpr std::size_t kLanes = 4;
    using Reg = __m256;
    static Reg load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
    static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
    static Reg sub(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
    static Reg signs(bool even)
    {
        const float s = -0.0f;
        return even ? _mm256_setr_ps(s, 0, s, 0, s, 0, s, 0) : _mm256_setr_ps(0, s, 0, s, 0, s, 0, s);
    }
    template <bool Conj>
    static Reg mul(Reg a, Reg w)
    {
        const Reg wr = _mm256_moveldup_ps(w);
        Reg wi = _mm256_movehdup_ps(w);
        if constexpr (Conj)
            wi = _mm256_xor_ps(wi, _mm256_set1_ps(-0.0f));
        return _mm256_addsub_ps(_mm256_mul_ps(a, wr), _mm256_mul_ps(_mm256_permute_ps(a, 0xB1), wi));
    }
    // mul with the parts of w spread over lanes (ScalarLanes::mulSpread).
    template <bool Conj>
    static Reg mulSpread(Reg a, const float* re, const float* im)
    {
        return products<Conj>(a, _mm256_loadu_ps(re), _mm256_loadu_ps(im));
    }
    // The same with one twiddle in every lane, its parts at re[0] and im[0..1].
    template <bool Conj>
    static Reg mulOne(Reg a, const float* re, const float* im)
    {
        double pair; // -im, im
        std::memcpy(&pair, im, sizeof pair);
        return products<Conj>(a, _mm256_broadcast_ss(re), _mm256_castpd_ps(_mm256_set1_pd(pair)));
    }
    template <bool Conj>
    static Reg products(Reg a, Reg wr, Reg wi)
    {
        const Reg t = _mm256_mul_ps(a, wr), u = _mm256_mul_ps(_mm256_permute_ps(a, 0xB1), wi);
        return Conj ? _mm256_sub_ps(t, u) : _mm256_add_ps(t, u);
    }
    template <bool Inverse>
    static Reg rotate(Reg a)
    {
        return _mm256_xor_ps(_mm256_permute_ps(a, 0xB1), signs(Inverse));
    }
    static Reg conj(Reg a) { return _mm256_xor_ps(a, signs(false)); }
    static Reg scale(Reg a, float h) { return _mm256_mul_ps(a, _mm256_set1_ps(h)); }
    static Reg reverse(Reg a)
    {
        const Reg halves = _mm256_permute2f128_ps(a, a, 1);
        return _mm256_shuffle_ps(halves, halves, _MM_SHUFFLE(1, 0, 3, 2));
    }
    static void scatter(float* base, const std::uint32_t* at, Reg v)
    {
        const __m128 low = _mm256_castps256_ps128(v), high = _mm256_extractf128_ps(v, 1);
        _mm_storel_pi(reinterpret_cast<__m64*>(base + 2 * at[0]), low);
        _mm_storeh_pi(reinterpret_cast<__m64*>(base + 2 * at[1]), low);
        _mm_storel_pi(reinterpret_cast<__m64*>(base + 2 * at[2]), high);
        _mm_storeh_pi(reinterpret_cast<__m64*>(base + 2 * at[3]), high);
    }
    // Lane l of a, b, c and d, in that order, to to[l][0..7] (four registers transposed).
    static void storeTransposed(float* const* to, Reg a, Reg b, Reg c, Reg d)
    {
        const __m256d ab0 = _mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)); // a0 b0 | a2 b2
        const __m256d ab1 = _mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)); // a1 b1 | a3 b3
        const __m256d cd0 = _mm256_unpacklo_pd(_mm256_castps_pd(c), _mm256_castps_pd(d));
        const __m256d cd1 = _mm256_unpackhi_pd(_mm256_castps_pd(c), _mm256_castps_pd(d));
        _mm256_storeu_pd(reinterpret_cast<double*>(to[0]), _mm256_permute2f128_pd(ab0, cd0, 0x20));
        _mm256_storeu_pd(reinterpret_cast<double*>(to[1]), _mm256_permute2f128_pd(ab1, cd1, 0x20));
        _mm256_storeu_pd(reinterpret_cast<double*>(to[2]), _mm256_permute2f128_pd(ab0, cd0, 0x31));
        _mm256_storeu_pd(reinterpret_cast<double*>(to[3]), _mm256_permute2f128_pd(ab1, cd1, 0x31));
    }
    // The converse: a, b, c and d's lane l from from[l][0..7].
    static void loadTransposed(const float* const* from, Reg& a, Reg& b, Reg& c, Reg& d)
    {
        auto row = [&](std::size_t l) { return _mm256_loadu_pd(reinterpret_cast<const double*>(from[l])); };
        const __m256d r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
        const __m256d ac01 = _mm256_unpacklo_pd(r0, r1), bd01 = _mm256_unpackhi_pd(r0, r1); // a0 a1 | c0 c1
        const __m256d ac23 = _mm256_unpacklo_pd(r2, r3), bd23 = _mm256_unpackhi_pd(r2, r3);
        a = _mm256_castpd_ps(_mm256_permute2f128_pd(ac01, ac23, 0x20));
        b = _mm256_castpd_ps(_mm256_permute2f128_pd(bd01, bd23, 0x20));
        c = _mm256_castpd_ps(_mm256_permute2f128_pd(ac01, ac23, 0x31));
        d = _mm256_castpd_ps(_mm256_permute2f128_pd(bd01, bd23, 0x31));
    }
};

// Two complex doubles.
struct AvxDouble {
    using Real = double;
    static constexpr std::size_t kLanes = 2;
    using Reg = __m256d;
    static Reg load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, Reg v) { _mm256_storeu_pd(p, v); }
    static Reg add(Reg a, Reg b) { return _mm256_add_pd(a, b); }
    static Reg sub(Reg a, Reg b) { return _mm256_sub_pd(a, b); }
    static Reg signs(bool even)
    {
        const double s = -0.0;
        return even ? _mm256_setr_pd(s, 0, s, 0) : _mm256_setr_pd(0, s, 0, s);
    }
    template <bool Conj>
    static Reg mul(Reg a, Reg w)
    {
        const Reg wr = _mm256_movedup_pd(w);
        Reg wi = _mm256_permute_pd(w, 0xF);
        if constexpr (Conj)
            wi = _mm256_xor_pd(wi, _mm256_set1_pd(-0.0));
        return _mm256_addsub_pd(_mm256_mul_pd(a, wr), _mm256_mul_pd(_mm256_permute_pd(a, 0x5), wi));
    }
    template <bool Inverse>
    static Reg rotate(Reg a)
    {
        return _mm256_xor_pd(_mm256_permute_pd(a, 0x5), signs(Inverse));
    }
    static Reg conj(Reg a) { return _mm256_xor_pd(a, signs(false)); }
    static Reg scale(Reg a, double h) { return _mm256_mul_pd(a, _mm256_set1_pd(h)); }
    static Reg reverse(Reg a) { return _mm256_permute2f128_pd(a, a, 1); }
    static void scatter(double* base, const std::uint32_t* at, Reg v)
    {
        _mm_storeu_pd(base + 2 * at[0], _mm256_castpd256_pd128(v));
        _mm_storeu_pd(base + 2 * at[1], _mm256_extractf128_pd(v, 1));
    }
    // Lane l of a, b, c and d, in that order, to to[l][0..7] (four registers transposed).
    static void storeTransposed(double* const* to, Reg a, Reg b, Reg c, Reg d)
    {
        _mm256_storeu_pd(to[0], _mm256_permute2f128_pd(a, b, 0x20));
        _mm256_storeu_pd(to[0] + 4, _mm256_permute2f128_pd(c, d, 0x20));
        _mm256_storeu_pd(to[1], _mm256_permute2f128_pd(a, b, 0x31));
        _mm256_storeu_pd(to[1] + 4, _mm256_permute2f128_pd(c, d, 0x31));
    }
    // The converse: a, b, c and d's lane l from from[l][0..7].
    static void loadTransposed(const double* const* from, Reg& a, Reg& b, Reg& c, Reg& d)
    {
        const Reg x0 = _mm256_loadu_pd(from[0]), y0 = _mm256_loadu_pd(from[1]);
        const Reg x1 = _mm256_loadu_pd(from[0] + 4), y1 = _mm256_loadu_pd(from[1] + 4);
        a = _mm256_permute2f128_pd(x0, y0, 0x20);
        b = _mm256_permute2f128_pd(x0, y0, 0x31);
        c = _mm256_permute2f128_pd(x1, y1, 0x20);
        d = _mm256_permute2f128_pd(x1, y1, 0x31);
    }
};
#endif

#if defined(__aarch64__) && defined(__ARM_NEON)
// Two complex floats on Arm's 128-bit vectors. The product's real parts take the difference and its
// imaginary parts the sum of the same two products, picked lane by lane: the scalar subtraction itself,
// so even a not-a-number keeps the plain path's sign.
struct NeonFloat {
    using Real = float;
    static constexpr std::size_t kLanes = 2;
    using Reg = float32x4_t;
    static Reg load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, Reg v) { vst1q_f32(p, v); }
    static Reg add(Reg a, Reg b) { return vaddq_f32(a, b); }
    static Reg sub(Reg a, Reg b) { return vsubq_f32(a, b); }
    static uint32x4_t realLanes() { return uint32x4_t{~0u, 0u, ~0u, 0u}; }
    static Reg flip(Reg a, uint32x4_t signs)
    {
        return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(a), signs));
    }
    static uint32x4_t evenSigns() { return uint32x4_t{0x80000000u, 0u, 0x80000000u, 0u}; }
    static uint32x4_t oddSigns() { return uint32x4_t{0u, 0x80000000u, 0u, 0x80000000u}; }
    template <bool Conj>
    static Reg mul(Reg a, Reg w)
    {
        const Reg t = vmulq_f32(a, vtrn1q_f32(w, w));
        const Reg u = vmulq_f32(vrev64q_f32(a), vtrn2q_f32(w, w));
        if constexpr (Conj)
            return vbslq_f32(realLanes(), vaddq_f32(t, u), vsubq_f32(t, u));
        else
            return vbslq_f32(realLanes(), vsubq_f32(t, u), vaddq_f32(t, u));
    }
    // mul with the parts of w spread over lanes (ScalarLanes::mulSpread).
    template <bool Conj>
    static Reg mulSpread(Reg a, const float* re, const float* im)
    {
        const Reg t = vmulq_f32(a, vld1q_f32(re));
        const Reg u = vmulq_f32(vrev64q_f32(a), vld1q_f32(im));
        return Conj ? vsubq_f32(t, u) : vaddq_f32(t, u);
    }
    template <bool Inverse>
    static Reg rotate(Reg a)
    {
        return flip(vrev64q_f32(a), Inverse ? evenSigns() : oddSigns());
    }
    static Reg conj(Reg a) { return flip(a, oddSigns()); }
    static Reg scale(Reg a, float h) { return vmulq_n_f32(a, h); }
    static Reg reverse(Reg a) { return vextq_f32(a, a, 2); }
    static void scatter(float* base, const std::uint32_t* at, Reg v)
    {
        vst1_f32(base + 2 * at[0], vget_low_f32(v));
        vst1_f32(base + 2 * at[1], vget_high_f32(v));
    }
    // Lane l of a, b, c and d, in that order, to to[l][0..7] (four registers transposed).
    static void storeTransposed(float* const* to, Reg a, Reg b, Reg c, Reg d)
    {
        vst1q_f32(to[0], vcombine_f32(vget_low_f32(a), vget_low_f32(b)));
        vst1q_f32(to[1], vcombine_f32(vget_high_f32(a), vget_high_f32(b)));
        vst1q_f32(to[0] + 4, vcombine_f32(vget_low_f32(c), vget_low_f32(d)));
        vst1q_f32(to[1] + 4, vcombine_f32(vget_high_f32(c), vget_high_f32(d)));
    }
    // The converse: a, b, c and d's lane l from from[l][0..7].
    static void loadTransposed(const float* const* from, Reg& a, Reg& b, Reg& c, Reg& d)
    {
        const Reg x0 = vld1q_f32(from[0]), y0 = vld1q_f32(from[1]);
        const Reg x1 = vld1q_f32(from[0] + 4), y1 = vld1q_f32(from[1] + 4);
        a = vcombine_f32(vget_low_f32(x0), vget_low_f32(y0));
        b = vcombine_f32(vget_high_f32(x0), vget_high_f32(y0));
        c = vcombine_f32(vget_low_f32(x1), vget_low_f32(y1));
        d = vcombine_f32(vget_high_f32(x1), vget_high_f32(y1));
    }
};

// One complex double.
struct NeonDouble {
    using Real = double;
    static constexpr std::size_t kLanes = 1;
    using Reg = float64x2_t;
    static Reg load(const double* p) { return vld1q_f64(p); }
    static void store(double* p, Reg v) { vst1q_f64(p, v); }
    static Reg add(Reg a, Reg b) { return vaddq_f64(a, b); }
    static Reg sub(Reg a, Reg b) { return vsubq_f64(a, b); }
    static Reg flip(Reg a, std::uint64_t re, std::uint64_t im)
    {
        return vreinterpretq_f64_u64(veorq_u64(vreinterpretq_u64_f64(a), uint64x2_t{re, im}));
    }
    static constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    template <bool Conj>
    static Reg mul(Reg a, Reg w)
    {
        const Reg t = vmulq_laneq_f64(a, w, 0);
        const Reg u = vmulq_laneq_f64(vextq_f64(a, a, 1), w, 1);
        // Lane 0 of the first into the second: the difference's real part beside the sum's imaginary one.
        if constexpr (Conj)
            return vcopyq_laneq_f64(vsubq_f64(t, u), 0, vaddq_f64(t, u), 0);
        else
            return vcopyq_laneq_f64(vaddq_f64(t, u), 0, vsubq_f64(t, u), 0);
    }
    template <bool Inverse>
    static Reg rotate(Reg a)
    {
        return Inverse ? flip(vextq_f64(a, a, 1), kSign, 0) : flip(vextq_f64(a, a, 1), 0, kSign);
    }
    static Reg conj(Reg a) { return flip(a, 0, kSign); }
    static Reg scale(Reg a, double h) { return vmulq_n_f64(a, h); }
    static Reg reverse(Reg a) { return a; }
    static void scatter(double* base, const std::uint32_t* at, Reg v) { vst1q_f64(base + 2 * at[0], v); }
};
#endif

} // namespace
} // namespace parv::dsp
