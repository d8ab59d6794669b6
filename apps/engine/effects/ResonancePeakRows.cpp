// The resonance suppressor's per-peak rows: the neighbour medians two lanes at a time, the harmonic score of one
// candidate and of many in a plain form (two lanes) and an AVX one (four double lanes; eight float lanes for
// many, with the doubles where floats may not decide). Each double lane does exactly the scalar operations (min,
// max, multiply, add, truncation and comparisons, no fused forms), so the forms give the same counts.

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

namespace {

// Two bins a step. (Four a step on AVX is no faster: gathering the neighbours into the lanes costs what the
// wider network saves.)
[[gnu::always_inline]] inline void neighbourMediansIn(const double *padded, const std::uint8_t *neighbours,
                                                      const int *bins, int count, double *medians)
{
    for (int c = 0; c < count; c += 2) {
        const int a = bins[c], b = bins[c + 1 < count ? c + 1 : c];
        DoublePair v[12];
        for (std::size_t j = 0; j < kNeighbourOffsets.size(); ++j) {
            v[2 * j] = DoublePair::of(padded[a - kNeighbourOffsets[j]], padded[b - kNeighbourOffsets[j]]);
            v[2 * j + 1] = DoublePair::of(padded[a + kNeighbourOffsets[j]], padded[b + kNeighbourOffsets[j]]);
        }
        const int counts[2] = {neighbours[a], neighbours[b]};
        if (counts[0] == 12 && counts[1] == 12) {
            // Both inside the spectrum, as nearly all are: the median's place is known, so the values stay in
            // registers and only the comparators that decide it run.
            sortLowSeven(v);
            medians[c] = v[6].lane0();
            if (c + 1 < count)
                medians[c + 1] = v[6].lane1();
            continue;
        }
        const DoublePair median = medianPairOfTwelve(v, counts);
        medians[c] = counts[0] > 0 ? median.lane0() : 0.0;
        if (c + 1 < count)
            medians[c + 1] = counts[1] > 0 ? median.lane1() : 0.0;
    }
}

#if defined(PARV_PEAK_ROWS_WIDE)
// The same two lanes in AVX's three-operand encoding, which spares the copies the network otherwise needs.
__attribute__((target("avx"))) void neighbourMediansWide(const double *padded, const std::uint8_t *neighbours,
                                                         const int *bins, int count, double *medians)
{
    neighbourMediansIn(padded, neighbours, bins, count, medians);
}
#endif

} // namespace

void neighbourMedians(const double *padded, const std::uint8_t *neighbours, const int *bins, int count, double *medians)
{
    neighbourMediansIn(padded, neighbours, bins, count, medians);
}

NeighbourMedians neighbourMedianRow(bool wide)
{
#if defined(PARV_PEAK_ROWS_WIDE)
    if (wide && parv::cpuHasAvx())
        return neighbourMediansWide;
#endif
    return neighbourMedians;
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

// The frequencies a group of candidates can count, [from, to) of the ascending row: a frequency outside
// every candidate's f0 - tolerance to 20·f0 + tolerance, widened by 1e-9 of itself for rounding, is off
// every harmonic.
void groupRange(const double *frequencies, int count, const double *f0s, const double *tolerances, int lanes,
                int &from, int &to)
{
    double low = f0s[0] - tolerances[0], high = 20.0 * f0s[0] + tolerances[0];
    for (int l = 1; l < lanes; ++l) {
        low = low < f0s[l] - tolerances[l] ? low : f0s[l] - tolerances[l];
        high = high > 20.0 * f0s[l] + tolerances[l] ? high : 20.0 * f0s[l] + tolerances[l];
    }
    low *= 1.0 - 1e-9;
    high *= 1.0 + 1e-9;
    from = 0;
    while (from < count && frequencies[from] < low)
        ++from;
    to = from;
    while (to < count && frequencies[to] < high)
        ++to;
}

// Two candidates at a time, in the lanes, each frequency of their range against both with
// harmonicScorePlain's operations.
void harmonicScoresPlain(const double *frequencies, int count, const double *f0s, const double *tolerances,
                         int candidates, int *scores)
{
    const DoublePair half = DoublePair::all(0.5), above = DoublePair::all(20.5), margin = DoublePair::all(1e-9);
    const DoublePair one = DoublePair::all(1.0);
    for (int c = 0; c < candidates; c += 2) {
        const int lanes = c + 1 < candidates ? 2 : 1, d = c + lanes - 1;
        const DoublePair base = DoublePair::of(f0s[c], f0s[d]), limit = DoublePair::of(tolerances[c], tolerances[d]);
        const DoublePair inverse = one / base;
        int from, to;
        groupRange(frequencies, count, f0s + c, tolerances + c, lanes, from, to);
        int first = 0, second = 0;
        for (int k = from; k < to; ++k) {
            const DoublePair f = DoublePair::all(frequencies[k]);
            const DoublePair t = f * inverse + half;
            DoublePair n = truncated(t);
            const DoublePair fraction = t - n;
            if (lessMask(fraction, margin) | lessMask(one - fraction, margin)) [[unlikely]]
                n = truncated(f / base + half);
            const int mask = lessMask(half, n) & lessMask(n, above) & lessMask(abs(f - n * base), limit);
            first += mask & 1;
            second += mask >> 1;
        }
        scores[c] = first;
        if (lanes == 2)
            scores[c + 1] = second;
    }
}

// The lowest so far kept in a register, so that each step waits on a comparison and not on a load.
int quietestPlacePlain(const float *levels)
{
    int place = 0;
    float lowest = levels[0];
    for (int j = 1; j < 64; ++j) {
        const bool lower = levels[j] < lowest;
        lowest = lower ? levels[j] : lowest;
        place = lower ? j : place;
    }
    return place;
}

#if defined(PARV_PEAK_ROWS_WIDE)
// The lowest of all (min is exact, and with no NaN its operand order does not matter), then the first place
// equal to it: the first of equals, as the plain scan's strict comparison finds it (-0 equals +0 either way).
__attribute__((target("avx"))) int quietestPlaceWide(const float *levels)
{
    __m256 rows[8];
    for (int r = 0; r < 8; ++r)
        rows[r] = _mm256_load_ps(levels + 8 * r);
    __m256 lowest = _mm256_min_ps(_mm256_min_ps(_mm256_min_ps(rows[0], rows[1]), _mm256_min_ps(rows[2], rows[3])),
                                  _mm256_min_ps(_mm256_min_ps(rows[4], rows[5]), _mm256_min_ps(rows[6], rows[7])));
    lowest = _mm256_min_ps(lowest, _mm256_permute2f128_ps(lowest, lowest, 1));
    lowest = _mm256_min_ps(lowest, _mm256_permute_ps(lowest, 0x4e));
    lowest = _mm256_min_ps(lowest, _mm256_permute_ps(lowest, 0xb1));
    std::uint64_t equal = 0;
    for (int r = 0; r < 8; ++r)
        equal |= std::uint64_t(unsigned(_mm256_movemask_ps(_mm256_cmp_ps(rows[r], lowest, _CMP_EQ_OQ)))) << (8 * r);
    return __builtin_ctzll(equal);
}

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

// One group's counts over frequencies [from, to), in the lanes as doubles (exact). The harmonic number is
// truncated from the product with 1/f0 (floor is truncation here, all being positive), and `near` gathers
// the lanes where that might not be the division's; Divide takes the division itself.
template <bool Divide>
__attribute__((target("avx"))) __m256d groupScores(const double *frequencies, int from, int to, __m256d base,
                                                   __m256d limit, bool &near)
{
    const __m256d half = _mm256_set1_pd(0.5), above = _mm256_set1_pd(20.5), edge = _mm256_set1_pd(0.5 - 1e-9);
    const __m256d one = _mm256_set1_pd(1.0), sign = _mm256_set1_pd(-0.0), inverse = _mm256_div_pd(one, base);
    __m256d score = _mm256_setzero_pd(), nearLanes = _mm256_setzero_pd();
    for (int k = from; k < to; ++k) {
        const __m256d f = _mm256_broadcast_sd(frequencies + k);
        const __m256d t = _mm256_add_pd(Divide ? _mm256_div_pd(f, base) : _mm256_mul_pd(f, inverse), half);
        const __m256d n = _mm256_round_pd(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        if (!Divide) { // within 1e-9 of an integer: |t - n - 1/2| above 1/2 - 1e-9
            const __m256d offCentre = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_sub_pd(t, n), half));
            nearLanes = _mm256_or_pd(nearLanes, _mm256_cmp_pd(offCentre, edge, _CMP_GT_OQ));
        }
        const __m256d distance = _mm256_andnot_pd(sign, _mm256_sub_pd(f, _mm256_mul_pd(n, base)));
        const __m256d hit = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(half, n, _CMP_LT_OQ), _mm256_cmp_pd(n, above, _CMP_LT_OQ)),
            _mm256_cmp_pd(distance, limit, _CMP_LT_OQ));
        score = _mm256_add_pd(score, _mm256_and_pd(hit, one));
    }
    near = _mm256_movemask_pd(nearLanes) != 0;
    return score;
}

// Up to four candidates from c in double lanes, as harmonicScoresPlain; a group with a lane near an integer is
// counted again with the division.
__attribute__((target("avx"))) void doubleGroup(const double *frequencies, int count, const double *f0s,
                                                const double *tolerances, int c, int lanes, int *scores)
{
    double f0Lanes[4], toleranceLanes[4];
    for (int l = 0; l < 4; ++l) {
        f0Lanes[l] = f0s[c + (l < lanes ? l : lanes - 1)];
        toleranceLanes[l] = tolerances[c + (l < lanes ? l : lanes - 1)];
    }
    const __m256d base = _mm256_loadu_pd(f0Lanes), limit = _mm256_loadu_pd(toleranceLanes);
    int from, to;
    groupRange(frequencies, count, f0Lanes, toleranceLanes, lanes, from, to);
    bool near = false;
    __m256d score = groupScores<false>(frequencies, from, to, base, limit, near);
    if (near) [[unlikely]]
        score = groupScores<true>(frequencies, from, to, base, limit, near);
    int counted[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counted), _mm256_cvttpd_epi32(score));
    for (int l = 0; l < lanes; ++l)
        scores[c + l] = counted[l];
}

// What one group of candidates keeps through its steps: the lanes' fundamentals, their inverses, tolerances and
// a millionth of those.
struct FloatGroup {
    __m256 base, inverse, limit, limitMargin;
};

// A group's running values over the peaks it steps through: a count, doubts, and (Narrow) the least
// |distance - tolerance|. Each is exact whatever the order of the steps.
struct FloatGroupRun {
    __m256 score, doubtful, closest;
};

// One peak against a group's eight candidates.
template <bool Narrow>
[[gnu::always_inline]] inline __attribute__((target("avx"))) void floatGroupStep(const float *frequencies,
                                                                                const float *margins, int k,
                                                                                const FloatGroup &g,
                                                                                FloatGroupRun &run)
{
    const __m256 base = g.base, inverse = g.inverse, limit = g.limit, limitMargin = g.limitMargin;
    const __m256 half = _mm256_set1_ps(0.5f), above = _mm256_set1_ps(20.5f), one = _mm256_set1_ps(1.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f), relative = _mm256_set1_ps(1e-6f), twenty = _mm256_set1_ps(20.0f);
    const __m256 f = _mm256_broadcast_ss(frequencies + k);
    if constexpr (Narrow) {
        // A harmonic number outside 1 to 20 is taken as the nearer end: f then lies half a fundamental or
        // more from that harmonic (less the floats' strays), above every narrow tolerance by 0.01·f0, far
        // beyond doubt, and is not counted, as the rule has it. So the distance alone decides, the sign of
        // distance - tolerance giving the hit. The quotient is rounded to nearest: that is the truncation
        // of f/f0 + 1/2 except where the quotient lies within the floats' strays of a half integer, where
        // either harmonic lies farther than any narrow tolerance beyond doubt, so neither counts nor doubts.
        // A lane is doubted when its closest |distance - tolerance| is within the group's margin, which is
        // the same for every step.
        const __m256 n = _mm256_min_ps(
            _mm256_max_ps(_mm256_round_ps(_mm256_mul_ps(f, inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                          one),
            twenty);
        const __m256 distance = _mm256_andnot_ps(sign, _mm256_sub_ps(f, _mm256_mul_ps(n, base)));
        const __m256 beyond = _mm256_sub_ps(distance, limit);
        run.closest = _mm256_min_ps(_mm256_andnot_ps(sign, beyond), run.closest);
        run.score = _mm256_add_ps(run.score, _mm256_blendv_ps(_mm256_setzero_ps(), one, beyond));
        return;
    }
    const __m256 t = _mm256_add_ps(_mm256_mul_ps(f, inverse), half);
    const __m256 n = _mm256_round_ps(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256 distance = _mm256_andnot_ps(sign, _mm256_sub_ps(f, _mm256_mul_ps(n, base)));
    const __m256 edge = _mm256_andnot_ps(sign, _mm256_sub_ps(distance, limit));
    const __m256 fraction = _mm256_sub_ps(t, n), nearness = _mm256_mul_ps(t, relative);
    run.doubtful = _mm256_or_ps(run.doubtful,
        _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(fraction, nearness, _CMP_LE_OQ),
                                  _mm256_cmp_ps(_mm256_sub_ps(one, fraction), nearness, _CMP_LE_OQ)),
                     _mm256_cmp_ps(edge, _mm256_add_ps(_mm256_broadcast_ss(margins + k), limitMargin),
                                   _CMP_LE_OQ)));
    const __m256 hit = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(half, n, _CMP_LT_OQ), _mm256_cmp_ps(n, above, _CMP_LT_OQ)),
        _mm256_cmp_ps(distance, limit, _CMP_LT_OQ));
    run.score = _mm256_add_ps(run.score, _mm256_and_ps(hit, one));
}

// Eight candidates in float lanes. Each float step strays from the exact value by a few units in the last
// place (2^-24 of its size): the quotient t = f/f0 + 1/2 by at most 3e-7·t, the distance |f - n·f0| by at
// most 3.6e-7·f. A lane whose t lies within 1e-6·t of an integer, or whose distance lies within 1e-6·(f +
// tolerance) of the tolerance, could decide otherwise than the doubles: `unsure` gathers those, and their
// group is counted in doubles instead. Elsewhere the floats decide exactly what the doubles decide.
// Where every lane's tolerance is at most 0.49·f0 (Narrow), t near an integer puts f within 2e-4·f0 of a
// half harmonic (t is below 202), at least 0.4998·f0 from either harmonic the rounding could give: no hit in
// floats or doubles, so only the distance is doubted there. `margin` is 1e-6 of the group's highest
// frequency, at least each frequency's own.
template <bool Narrow>
__attribute__((target("avx"))) __m256 floatGroupScores(const float *frequencies, const float *margins, int from,
                                                       int to, __m256 base, __m256 limit, bool &unsure)
{
    const __m256 inverse = _mm256_div_ps(_mm256_set1_ps(1.0f), base);
    const __m256 limitMargin = _mm256_mul_ps(limit, _mm256_set1_ps(1e-6f));
    // An empty range counts nothing and doubts nothing (no margin is written for a row of no frequencies).
    const __m256 groupMargin = _mm256_add_ps(_mm256_set1_ps(to > from ? margins[to - 1] : 0.0f), limitMargin);
    // Two peaks a step, each into running values of its own, so that the two chains of additions do not wait on
    // each other.
    const FloatGroup group{base, inverse, limit, limitMargin};
    FloatGroupRun runs[2];
    for (FloatGroupRun &run : runs)
        run = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_set1_ps(__builtin_inff())};
    int k = from;
    for (; k + 1 < to; k += 2) {
        floatGroupStep<Narrow>(frequencies, margins, k, group, runs[0]);
        floatGroupStep<Narrow>(frequencies, margins, k + 1, group, runs[1]);
    }
    if (k < to)
        floatGroupStep<Narrow>(frequencies, margins, k, group, runs[0]);
    const __m256 score = _mm256_add_ps(runs[0].score, runs[1].score);
    const __m256 closest = _mm256_min_ps(runs[0].closest, runs[1].closest);
    __m256 doubtful = _mm256_or_ps(runs[0].doubtful, runs[1].doubtful);
    if constexpr (Narrow)
        doubtful = _mm256_cmp_ps(closest, groupMargin, _CMP_LE_OQ);
    unsure = _mm256_movemask_ps(doubtful) != 0;
    return score;
}

// The smallest and the largest of a row's eight lanes.
__attribute__((target("avx"))) double lowestLane(__m256d a, __m256d b)
{
    const __m256d both = _mm256_min_pd(a, b);
    const __m128d half = _mm_min_pd(_mm256_castpd256_pd128(both), _mm256_extractf128_pd(both, 1));
    return _mm_cvtsd_f64(_mm_min_sd(half, _mm_unpackhi_pd(half, half)));
}

__attribute__((target("avx"))) double highestLane(__m256d a, __m256d b)
{
    const __m256d both = _mm256_max_pd(a, b);
    const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(both), _mm256_extractf128_pd(both, 1));
    return _mm_cvtsd_f64(_mm_max_sd(half, _mm_unpackhi_pd(half, half)));
}

// Eight candidates at a time in float lanes, a group that the floats may not decide in doubles. A group's
// range is groupRange's: the frequencies being ascending, the first it counts is the number below its low
// end and the last the number below its high end, each counted four at a time over the row padded with
// infinity, without a branch on the data.
__attribute__((target("avx"))) void harmonicScoresWide(const double *frequencies, int count, const double *f0s,
                                                       const double *tolerances, int candidates, int *scores)
{
    const int kept = count < 64 ? count : 64, steps = (kept + 3) / 4;
    alignas(32) float single[64], margins[64];
    alignas(32) double row[64];
    // Four at a time, the lanes past the count read nothing (a masked load) and take infinity: no scalar rest.
    const __m256d places = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0), infinity = _mm256_set1_pd(__builtin_inf());
    const __m128 millionth = _mm_set1_ps(1e-6f);
    for (int k = 0; k < 4 * steps; k += 4) {
        const __m256d inside = _mm256_cmp_pd(places, _mm256_set1_pd(double(kept - k)), _CMP_LT_OQ);
        const __m256d f = _mm256_blendv_pd(infinity, _mm256_maskload_pd(frequencies + k, _mm256_castpd_si256(inside)),
                                           inside);
        _mm256_store_pd(row + k, f);
        const __m128 narrowed = _mm256_cvtpd_ps(f);
        _mm_store_ps(single + k, narrowed);
        _mm_store_ps(margins + k, _mm_mul_ps(narrowed, millionth));
    }
    const __m256d twenty = _mm256_set1_pd(20.0), narrowing = _mm256_set1_pd(0.49);
    const __m256d lanePlaces = _mm256_setr_pd(4.0, 5.0, 6.0, 7.0);
    for (int c = 0; c < candidates; c += 8) {
        const int lanes = c + 8 < candidates ? 8 : candidates - c;
        if (count > 64) [[unlikely]] {
            doubleGroup(frequencies, count, f0s, tolerances, c, lanes < 4 ? lanes : 4, scores);
            if (lanes > 4)
                doubleGroup(frequencies, count, f0s, tolerances, c + 4, lanes - 4, scores);
            continue;
        }
        // A short last group repeats its last candidate in the lanes left, taken by masked loads (which read
        // nothing past the candidates) in registers, not through a row that the loads would wait on.
        __m256d f0Low, f0High, toleranceLow, toleranceHigh;
        if (lanes == 8) {
            f0Low = _mm256_loadu_pd(f0s + c);
            f0High = _mm256_loadu_pd(f0s + c + 4);
            toleranceLow = _mm256_loadu_pd(tolerances + c);
            toleranceHigh = _mm256_loadu_pd(tolerances + c + 4);
        } else {
            const __m256d filled = _mm256_set1_pd(double(lanes));
            const __m256d lowInside = _mm256_cmp_pd(places, filled, _CMP_LT_OQ);
            const __m256d highInside = _mm256_cmp_pd(lanePlaces, filled, _CMP_LT_OQ);
            const __m256i lowMask = _mm256_castpd_si256(lowInside), highMask = _mm256_castpd_si256(highInside);
            const __m256d lastF0 = _mm256_broadcast_sd(f0s + c + lanes - 1);
            const __m256d lastTolerance = _mm256_broadcast_sd(tolerances + c + lanes - 1);
            f0Low = _mm256_blendv_pd(lastF0, _mm256_maskload_pd(f0s + c, lowMask), lowInside);
            f0High = _mm256_blendv_pd(lastF0, _mm256_maskload_pd(f0s + c + 4, highMask), highInside);
            toleranceLow = _mm256_blendv_pd(lastTolerance, _mm256_maskload_pd(tolerances + c, lowMask), lowInside);
            toleranceHigh = _mm256_blendv_pd(lastTolerance, _mm256_maskload_pd(tolerances + c + 4, highMask),
                                             highInside);
        }
        const double low = lowestLane(_mm256_sub_pd(f0Low, toleranceLow), _mm256_sub_pd(f0High, toleranceHigh))
                           * (1.0 - 1e-9);
        const double high = highestLane(_mm256_add_pd(_mm256_mul_pd(twenty, f0Low), toleranceLow),
                                        _mm256_add_pd(_mm256_mul_pd(twenty, f0High), toleranceHigh))
                            * (1.0 + 1e-9);
        const __m256d lowLanes = _mm256_set1_pd(low), highLanes = _mm256_set1_pd(high);
        int from = 0, to = 0;
        for (int k = 0; k < steps; ++k) {
            const __m256d f = _mm256_load_pd(row + 4 * k);
            from += __builtin_popcount(unsigned(_mm256_movemask_pd(_mm256_cmp_pd(f, lowLanes, _CMP_LT_OQ))));
            to += __builtin_popcount(unsigned(_mm256_movemask_pd(_mm256_cmp_pd(f, highLanes, _CMP_LT_OQ))));
        }
        const bool narrow = _mm256_movemask_pd(_mm256_and_pd(
                                _mm256_cmp_pd(toleranceLow, _mm256_mul_pd(narrowing, f0Low), _CMP_LE_OQ),
                                _mm256_cmp_pd(toleranceHigh, _mm256_mul_pd(narrowing, f0High), _CMP_LE_OQ)))
                            == 15;
        const __m256 base = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(f0Low)),
                                                 _mm256_cvtpd_ps(f0High), 1);
        const __m256 limit = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(toleranceLow)),
                                                  _mm256_cvtpd_ps(toleranceHigh), 1);
        bool unsure = false;
        const __m256 score = narrow ? floatGroupScores<true>(single, margins, from, to, base, limit, unsure)
                                    : floatGroupScores<false>(single, margins, from, to, base, limit, unsure);
        if (unsure) [[unlikely]] {
            doubleGroup(frequencies, count, f0s, tolerances, c, lanes < 4 ? lanes : 4, scores);
            if (lanes > 4)
                doubleGroup(frequencies, count, f0s, tolerances, c + 4, lanes - 4, scores);
            continue;
        }
        const __m256i counted = _mm256_cvttps_epi32(score);
        if (lanes == 8) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(scores + c), counted);
            continue;
        }
        // The lanes past the last candidate hold its count again, so each writes it at its place: eight
        // stores whatever the count, with no call and no branch on it.
        alignas(32) int laneCounts[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(laneCounts), counted);
        for (int l = 0; l < 8; ++l)
            scores[c + (l < lanes ? l : lanes - 1)] = laneCounts[l];
    }
}
#endif

} // namespace

ResonancePeakRows resonancePeakRows(bool wide)
{
#if defined(PARV_PEAK_ROWS_WIDE)
    if (wide && parv::cpuHasAvx())
        return {harmonicScoreWide, harmonicScoresWide, quietestPlaceWide};
#endif
    return {harmonicScorePlain, harmonicScoresPlain, quietestPlacePlain};
}

} // namespace parv::effects
