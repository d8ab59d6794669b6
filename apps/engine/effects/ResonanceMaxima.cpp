// The maxima that may stand out, in two forms. The plain one finds the maxima two bins a step and keeps those
// with more than half their neighbours below magnitude / 1.57; the wide one weighs every bin eight a step on
// floats (its maxima, level and neighbours together, without a branch on the data) and checks on the doubles
// only the few kept that float ties leave in doubt. Either keeps every maximum that could stand out by a ratio of 1.58, which is what the
// analysis needs; their lists may differ only by maxima that the medians refuse afterwards.

#include "effects/ResonanceMaxima.h"
#include "effects/ResonancePeakRows.h"

#include <parv/CpuFeatures.h>
#include <parv/dsp/DoublePair.h>

#include <algorithm>
#include <array>
#include <bit>

#if defined(__x86_64__) && defined(__clang__)
#define PARV_MAXIMA_WIDE 1
#include <immintrin.h>
#endif

namespace parv::effects {

namespace {

using parv::dsp::DoublePair;

constexpr double kAudible = 3.16e-4; // a shade below -70 dB, which the levels then settle

int readEnd(const MaximaRows &rows, int high)
{
    return maximaReadEnd(rows.half, high);
}

int prominentMaximaPlain(const MaximaRows &rows, int low, int high, int *bins)
{
    const double *magnitude = rows.padded;
    if (!rows.copied)
        std::copy(rows.magnitude + 1, rows.magnitude + readEnd(rows, high), rows.padded + 1);
    // Two bins at a time; both written, each kept only when it is a maximum: no branch on data a spectrum
    // makes random.
    int count = 0;
    const DoublePair audible = DoublePair::all(kAudible);
    int i = low;
    for (; i < high; i += 2) {
        const DoublePair here = DoublePair::load(magnitude + i);
        // Magnitudes are never NaN, so here >= next is !(here < next).
        const int maxima = lessMask(DoublePair::load(magnitude + i - 1), here)
            & ~lessMask(here, DoublePair::load(magnitude + i + 1)) & ~lessMask(here, audible);
        bins[count] = i;
        count += maxima & 1;
        bins[count] = i + 1;
        count += maxima >> 1;
    }
    if (i == high) {
        const double here = magnitude[i];
        if (here > magnitude[i - 1] && here >= magnitude[i + 1] && !(here < kAudible))
            bins[count++] = i;
    }
    // A ratio of 1.58 or more puts the median, and so more than half the neighbours, below magnitude/1.57
    // whatever the rounding: maxima with fewer that low are dropped before their medians are taken.
    int possible = 0;
    for (int c = 0; c < count; ++c) {
        const int bin = bins[c];
        const double bar = magnitude[bin] * (1.0 / 1.57); // an ulp from the quotient: far inside the margin
        int below = 0;
        for (int offset : kNeighbourOffsets)
            below += (magnitude[bin - offset] < bar ? 1 : 0) + (magnitude[bin + offset] < bar ? 1 : 0);
        const int neighbours = rows.neighbours[bin];
        bins[possible] = bin;
        possible += int(below > neighbours / 2) | int(neighbours == 0);
    }
    return possible;
}

#if defined(PARV_MAXIMA_WIDE)
// Each 8-bit mask's set places, packed a byte each from the lowest.
constexpr std::array<std::uint64_t, 256> kSetPlaces = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask)
        for (unsigned place = 0, n = 0; place < 8; ++place)
            if ((mask >> place) & 1u)
                table[mask] |= std::uint64_t(place) << (8 * n++);
    return table;
}();

// Rounding to float keeps order, so a maximum of the doubles is one of the floats with >= on both sides, and
// one at 3.16e-4 is at float(3.16e-4) or more. A neighbour at or below magnitude / 1.58 is below the float
// magnitude / 1.56 whatever the three roundings (each within 2^-24; 1.58 / 1.56 is 1.013), or too small for
// float and so 0 or subnormal, still below that bar, which is 2e-4 or more. (Magnitudes lie far inside
// float's range.) So the floats keep every maximum the contract asks for; the doubles then drop the floats'
// maxima that are not the doubles' (ties that rounding may have made, the only doubtful ones).
__attribute__((target("avx2"))) int prominentMaximaWide(const MaximaRows &rows, int low, int high, int *bins)
{
    // Both copies in one pass (the rows' places in locals, which the stores cannot move).
    const double *magnitude = rows.magnitude;
    double *padded = rows.padded;
    float *floats = rows.floats;
    const int half = rows.half;
    const std::int32_t *fewerRow = rows.fewer;
    const std::uint8_t *neighbours = rows.neighbours;
    const int end = readEnd(rows, high);
    int b = rows.copied ? end : 1;
    for (; b + 4 <= end; b += 4) {
        const __m256d values = _mm256_loadu_pd(magnitude + b);
        _mm256_storeu_pd(padded + b, values);
        _mm_storeu_ps(floats + b, _mm256_cvtpd_ps(values));
    }
    for (; b < end; ++b) {
        padded[b] = magnitude[b];
        floats[b] = float(magnitude[b]);
    }

    const __m256 audible = _mm256_set1_ps(float(kAudible));
    const __m256 share = _mm256_set1_ps(1.0f / 1.56f);
    const __m256i six = _mm256_set1_epi32(6);
    int count = 0;
    for (int i = low; i <= high; i += 8) {
        const __m256 here = _mm256_loadu_ps(floats + i);
        const __m256 before = _mm256_loadu_ps(floats + i - 1), after = _mm256_loadu_ps(floats + i + 1);
        const __m256 maximum = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(here, before, _CMP_GE_OQ), _mm256_cmp_ps(here, after, _CMP_GE_OQ)),
            _mm256_cmp_ps(here, audible, _CMP_GE_OQ));
        // Strictly above both float neighbours and the float level, a bin is above them in double too (rounding
        // keeps order): only the rest, ties that rounding may have made, are settled on the doubles below.
        const __m256 sure = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(here, before, _CMP_GT_OQ), _mm256_cmp_ps(here, after, _CMP_GT_OQ)),
            _mm256_cmp_ps(here, audible, _CMP_GT_OQ));
        const __m256 bar = _mm256_mul_ps(here, share);
        // Four running counts, so the additions overlap: a true comparison is -1 as an integer. Padding is
        // infinity, never below. The magnitudes are +0 or positive, whose bits as integers keep their order, so
        // each neighbour is weighed by an integer comparison, its load folded into it.
        const __m256i barBits = _mm256_castps_si256(bar);
        __m256i counts[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
        for (std::size_t j = 0; j < kNeighbourOffsets.size(); ++j) {
            const int offset = kNeighbourOffsets[j];
            const __m256i before
                = _mm256_cmpgt_epi32(barBits, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(floats + i - offset)));
            const __m256i after
                = _mm256_cmpgt_epi32(barBits, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(floats + i + offset)));
            counts[(2 * j) % 4] = _mm256_sub_epi32(counts[(2 * j) % 4], before);
            counts[(2 * j + 1) % 4] = _mm256_sub_epi32(counts[(2 * j + 1) % 4], after);
        }
        const __m256i below
            = _mm256_add_epi32(_mm256_add_epi32(counts[0], counts[1]), _mm256_add_epi32(counts[2], counts[3]));
        // More than half the neighbours: 7 of 12 inside the spectrum, else counted bin by bin (none needs 0); as
        // more than one fewer.
        __m256i fewer = six;
        if (fewerRow != nullptr) {
            fewer = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(fewerRow + i));
        } else if (i < 1 + kNeighbourOffsets.back() || i + 7 + kNeighbourOffsets.back() >= half) {
            alignas(32) std::int32_t least[8];
            for (int l = 0; l < 8; ++l)
                least[l] = fewestBelowOf(neighbours[i + l < half ? i + l : half - 1]);
            fewer = _mm256_load_si256(reinterpret_cast<const __m256i *>(least));
        }
        // Places past high are not searched.
        const __m256 stands = _mm256_and_ps(maximum, _mm256_castsi256_ps(_mm256_cmpgt_epi32(below, fewer)));
        unsigned mask = unsigned(_mm256_movemask_ps(stands)) & (0xffu >> std::max(0, i + 7 - high));
        for (unsigned unsure = mask & ~unsigned(_mm256_movemask_ps(sure)); unsure != 0; unsure &= unsure - 1) {
            const int place = std::countr_zero(unsure), bin = i + place;
            const double value = padded[bin];
            if (!(value > padded[bin - 1] && value >= padded[bin + 1] && !(value < kAudible)))
                mask &= ~(1u << place);
        }
        // Eight entries written, the kept places first; only those are counted.
        const __m128i base = _mm_set1_epi32(i), places = _mm_cvtsi64_si128(std::int64_t(kSetPlaces[mask]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bins + count), _mm_add_epi32(base, _mm_cvtepu8_epi32(places)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bins + count + 4),
                         _mm_add_epi32(base, _mm_cvtepu8_epi32(_mm_srli_si128(places, 4))));
        count += __builtin_popcount(mask);
    }
    return count;
}
#endif

} // namespace

// Up to the farthest neighbour of a step of eight from high.
int maximaReadEnd(int half, int high)
{
    return half < high + 25 ? half : high + 25;
}

ProminentMaxima prominentMaxima(bool wide)
{
#if defined(PARV_MAXIMA_WIDE)
    if (wide && parv::cpuHasAvx2())
        return prominentMaximaWide;
#endif
    return prominentMaximaPlain;
}

} // namespace parv::effects
