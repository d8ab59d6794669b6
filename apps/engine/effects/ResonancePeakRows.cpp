// The resonance suppressor's per-peak rows: the neighbour medians two lanes at a time, the harmonic score in
// a plain form (two lanes) and an AVX one (four lanes). Each lane does exactly the scalar operations (min,
// max, multiply, add, truncation and comparisons, no fused forms), so the forms give the same bits.

#include "effects/ResonancePeakRows.h"
#include "effects/ResonanceMedian.h"

#include <parv/CpuFeatures.h>
#include <parv/dsp/DoublePair.h>

#if defined(__x86_64__) && defined(__clang__)
#define PARV_PEAK_ROWS_WIDE 1
#include <immintrin.h>
#endif

namespace parv::effects {

using parv::dsp::DoublePair;

// Two bins a step. (Four a step on AVX is no faster: gathering the neighbours into the lanes costs what the
// wider network saves.)
void neighbourMedians(const double *padded, const std::uint8_t *neighbours, const int *bins, int count, double *medians)
{
    for (int c = 0; c < count; c += 2) {
        const int a = bins[c], b = bins[c + 1 < count ? c + 1 : c];
        DoublePair v[12];
        for (std::size_t j = 0; j < kNeighbourOffsets.size(); ++j) {
            v[2 * j] = DoublePair::of(padded[a - kNeighbourOffsets[j]], padded[b - kNeighbourOffsets[j]]);
            v[2 * j + 1] = DoublePair::of(padded[a + kNeighbourOffsets[j]], padded[b + kNeighbourOffsets[j]]);
        }
        const int counts[2] = {neighbours[a], neighbours[b]};
        const DoublePair median = medianPairOfTwelve(v, counts);
        medians[c] = counts[0] > 0 ? median.lane0() : 0.0;
        if (c + 1 < count)
            medians[c + 1] = counts[1] > 0 ? median.lane1() : 0.0;
    }
}

namespace {

// Two at a time. The quotient f/f0 is taken as a product with 1/f0, a few units in the last place from the
// division: the harmonic number it truncates to is then the division's unless f/f0 + 0.5 lies within 1e-9
// of an integer, and those rare pairs are divided. n is integral: 1 ≤ n ≤ 20 exactly when 0.5 < n < 20.5.
int harmonicScorePlain(const double *frequencies, int count, double f0, double tolerance, int beat)
{
    const DoublePair base = DoublePair::all(f0), inverse = DoublePair::all(1.0 / f0);
    const DoublePair half = DoublePair::all(0.5), limit = DoublePair::all(tolerance);
    const DoublePair below = DoublePair::all(0.5), above = DoublePair::all(20.5), margin = DoublePair::all(1e-9);
    const DoublePair one = DoublePair::all(1.0);
    int score = 0;
    for (int k = 0; k < count; k += 2) {
        const DoublePair f = DoublePair::load(frequencies + k);
        const DoublePair t = f * inverse + half;
        DoublePair n = truncated(t);
        const DoublePair fraction = t - n;
        if (lessMask(fraction, margin) | lessMask(one - fraction, margin)) [[unlikely]]
            n = truncated(f / base + half);
        const int mask = lessMask(below, n) & lessMask(n, above) & lessMask(abs(f - n * base), limit);
        score += (mask & 1) + (mask >> 1);
        if (score + (count - k - 2) <= beat)
            break;
    }
    return score;
}

#if defined(PARV_PEAK_ROWS_WIDE)
// Four at a time, as harmonicScorePlain.
__attribute__((target("avx"))) int harmonicScoreWide(const double *frequencies, int count, double f0,
                                                     double tolerance, int beat)
{
    const __m256d base = _mm256_set1_pd(f0), inverse = _mm256_set1_pd(1.0 / f0);
    const __m256d half = _mm256_set1_pd(0.5), limit = _mm256_set1_pd(tolerance);
    const __m256d above = _mm256_set1_pd(20.5), margin = _mm256_set1_pd(1e-9), one = _mm256_set1_pd(1.0);
    const __m256d sign = _mm256_set1_pd(-0.0);
    int score = 0;
    for (int k = 0; k < count; k += 4) {
        const __m256d f = _mm256_loadu_pd(frequencies + k);
        const __m256d t = _mm256_add_pd(_mm256_mul_pd(f, inverse), half);
        __m256d n = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(t));
        const __m256d fraction = _mm256_sub_pd(t, n);
        const __m256d near = _mm256_or_pd(_mm256_cmp_pd(fraction, margin, _CMP_LT_OQ),
                                          _mm256_cmp_pd(_mm256_sub_pd(one, fraction), margin, _CMP_LT_OQ));
        if (_mm256_movemask_pd(near) != 0) [[unlikely]]
            n = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(_mm256_add_pd(_mm256_div_pd(f, base), half)));
        const __m256d distance = _mm256_andnot_pd(sign, _mm256_sub_pd(f, _mm256_mul_pd(n, base)));
        const __m256d hit = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(half, n, _CMP_LT_OQ), _mm256_cmp_pd(n, above, _CMP_LT_OQ)),
            _mm256_cmp_pd(distance, limit, _CMP_LT_OQ));
        score += __builtin_popcount(unsigned(_mm256_movemask_pd(hit)));
        if (score + (count - k - 4) <= beat)
            break;
    }
    return score;
}
#endif

} // namespace

ResonancePeakRows resonancePeakRows(bool wide)
{
#if defined(PARV_PEAK_ROWS_WIDE)
    if (wide && parv::cpuHasAvx())
        return {harmonicScoreWide};
#endif
    return {harmonicScorePlain};
}

} // namespace parv::effects
