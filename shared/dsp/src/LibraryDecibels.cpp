// The forms of a row of libraryDecibels: the baseline build and, where the processor runs it, an AVX2 form of
// the same split with fused multiply-adds.

#include "parv/dsp/LibraryDecibels.h"

#include <parv/CpuFeatures.h>

#include <bit>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#include <parv/dsp/LogSplitAvx2.h>
#endif

namespace parv::dsp {

namespace {

void rowPlain(const double *x, float *out, int count, double scale)
{
    libraryDecibels(x, out, count, scale);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PARV_DECIBELS_WIDE 1

__attribute__((target("avx2,fma"), always_inline)) inline __m256d all(double v)
{
    return _mm256_set1_pd(v);
}

// Four values of libraryDecibels' split, in two stages: the split up to t (the division's long wait), and the
// rest. The row starts the next four's split before it finishes these, so that the finishing work, all ready,
// runs while the division waits (about a fifth faster than one stage after the other).
struct FourSplit {
    __m256d x, e, t;
};
__attribute__((target("avx2,fma"), always_inline)) inline FourSplit fourSplit(__m256d x)
{
    const LogSplit split = logSplit(x);
    return {x, split.e, split.t};
}

// The decibels of a split, with the series to t^12 only: it leaves under 1.3e-12 of the logarithm (the rest
// 1.9e-11 / 15 at |t| <= 0.1716), so the interval to check is widened to 4e-12 of the value instead; the few more
// values left to the library (about one in ten thousand) cost less than the terms saved. The lanes that must ask
// the library come back as bits of `slow`.
struct FourDecibels {
    __m128 value;
    int slow;
};
__attribute__((target("avx2,fma"), always_inline)) inline FourDecibels fourDecibels(const FourSplit &split,
                                                                                    __m256d scale)
{
    const __m256d t = split.t;
    const __m256d t2 = _mm256_mul_pd(t, t);
    const __m256d t4 = _mm256_mul_pd(t2, t2);
    const __m256d first = _mm256_fmadd_pd(t4, _mm256_fmadd_pd(t2, all(1.0 / 7), all(1.0 / 5)),
                                          _mm256_fmadd_pd(t2, all(1.0 / 3), all(1.0)));
    const __m256d second = _mm256_fmadd_pd(t4, all(1.0 / 13), _mm256_fmadd_pd(t2, all(1.0 / 11), all(1.0 / 9)));
    const __m256d series = _mm256_fmadd_pd(_mm256_mul_pd(t4, t4), second, first);
    const __m256d fraction = _mm256_mul_pd(_mm256_mul_pd(t, all(0.86858896380650366)), series);
    const __m256d v = _mm256_mul_pd(scale, _mm256_fmadd_pd(split.e, all(0.30102999566398120), fraction));
    const __m256d size = _mm256_andnot_pd(all(-0.0), v);
    const __m128 below = _mm256_cvtpd_ps(_mm256_fnmadd_pd(size, all(4e-12), v));
    const __m128 above = _mm256_cvtpd_ps(_mm256_fmadd_pd(size, all(4e-12), v));
    const __m256d normal = _mm256_and_pd(_mm256_cmp_pd(split.x, all(DBL_MIN), _CMP_GE_OQ),
                                         _mm256_cmp_pd(split.x, all(DBL_MAX), _CMP_LE_OQ));
    const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(below), _mm_castps_si128(above));
    return {below, (_mm256_movemask_pd(normal) & _mm_movemask_ps(_mm_castsi128_ps(same))) ^ 15};
}

// The lanes of a last, short step: a mask of the first `count` (1 to 3) in 32-bit lanes.
__attribute__((target("avx2,fma"), always_inline)) inline __m128i firstLanes(int count)
{
    return _mm_cmpgt_epi32(_mm_set1_epi32(count), _mm_setr_epi32(0, 1, 2, 3));
}

// Four values of the row from `at`; past its end (a short last step) the lanes read 1.
__attribute__((target("avx2,fma"), always_inline)) inline __m256d fourValues(const double *x, int at, int count)
{
    if (at + 4 <= count)
        return _mm256_loadu_pd(x + at);
    const __m128i lanes = firstLanes(count - at);
    const __m256d wideLanes =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_castsi128_pd(_mm_unpacklo_epi32(lanes, lanes))),
                             _mm_castsi128_pd(_mm_unpackhi_epi32(lanes, lanes)), 1);
    return _mm256_blendv_pd(all(1.0), _mm256_maskload_pd(x + at, _mm256_castpd_si256(wideLanes)), wideLanes);
}

// Four values a step, the last one to three under a mask, so that a short row pays no scalar rest. The fused
// steps round once where the bound above counts two roundings, so it holds for them too; they leave the row
// about an eighth shorter than separate products and sums (AVX alone takes the plain row).
__attribute__((target("avx2,fma"))) void rowWide(const double *x, float *out, int count, double scale)
{
    if (count <= 0)
        return;
    const __m256d scales = all(scale);
    FourSplit next = fourSplit(fourValues(x, 0, count));
    for (int at = 0; at < count; at += 4) {
        const FourSplit now = next;
        if (at + 4 < count)
            next = fourSplit(fourValues(x, at + 4, count));
        const FourDecibels d = fourDecibels(now, scales);
        int slow = d.slow;
        if (at + 4 <= count) {
            _mm_storeu_ps(out + at, d.value);
        } else {
            _mm_maskstore_ps(out + at, firstLanes(count - at), d.value);
            slow &= (1 << (count - at)) - 1;
        }
        for (; slow != 0; slow &= slow - 1) [[unlikely]] {
            const int i = at + std::countr_zero(unsigned(slow));
            out[i] = float(scale * std::log10(x[i]));
        }
    }
}
#endif

} // namespace

DecibelRow libraryDecibelRow(bool wide)
{
#if defined(PARV_DECIBELS_WIDE)
    if (wide && parv::cpuHasAvx2() && parv::cpuHasFma())
        return rowWide;
#endif
    return rowPlain;
}

} // namespace parv::dsp
