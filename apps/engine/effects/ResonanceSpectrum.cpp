// The resonance suppressor's per-sample and per-bin analysis rows, in a plain form and an AVX one. Every
// lane computes exactly the scalar expression (no fused multiply-add), and the energy keeps one order of
// summation in both, so the two forms give the same bits.

#include "effects/ResonanceSpectrum.h"

#include <parv/CpuFeatures.h>
#include <parv/dsp/DoublePair.h>


#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PARV_SPECTRUM_WIDE 1
#include <immintrin.h>
#endif

namespace parv::effects {

namespace {

using parv::dsp::DoublePair;

// One ring run of count samples (or, for the mid, the half sums of two) times the window into frame, two
// samples a step, the squares added in RingEnergy's order: alternate samples into the two running sums, an
// odd last one apart.
template <bool Mid>
[[gnu::always_inline]] inline void windowRunPlain(const double *x, const double *y, int count, const double *window,
                                                  double *frame, RingEnergy &energy)
{
    DoublePair sums = DoublePair::of(energy.even, energy.odd);
    int i = 0;
    for (; i + 1 < count; i += 2) {
        const DoublePair v = Mid ? DoublePair::all(0.5) * (DoublePair::load(x + i) + DoublePair::load(y + i))
                                 : DoublePair::load(x + i);
        sums = sums + v * v;
        (v * DoublePair::load(window + i)).store(frame + i);
    }
    if (i < count) {
        const double v = Mid ? 0.5 * (x[i] + y[i]) : x[i];
        energy.rest += v * v;
        frame[i] = v * window[i];
    }
    energy.even = sums.lane0();
    energy.odd = sums.lane1();
}

// The channel's ring from its oldest sample (its end, then its start), run by run.
template <typename Run>
[[gnu::always_inline]] inline void windowRing(Run run, const double *left, const double *right, RingChannel channel,
                                              int writeIndex, int size, const double *window, double *frame,
                                              RingEnergy &energy)
{
    const int first = size - writeIndex;
    const double *source = channel == RingChannel::Right ? right : left;
    run(source + writeIndex, right + writeIndex, first, window, frame, energy);
    run(source, right, writeIndex, window + first, frame + first, energy);
}

// Whether one ring run of the right holds the left's samples, or their negations, with the right's squares
// summed as windowRunPlain sums them: two samples a step, stopping at the first block of 64 that settles
// that it holds neither.
[[gnu::always_inline]] inline bool sameSourceRunPlain(const double *left, const double *right, int count,
                                                      RingEnergy &energy, int &kinds)
{
    const DoublePair zero = DoublePair::all(0.0);
    DoublePair sums = DoublePair::of(energy.even, energy.odd);
    int i = 0;
    while (i + 1 < count) {
        int same = 3, opposite = 3; // a bit per lane
        for (const int end = i + 64 < count ? i + 64 : count; i + 1 < end; i += 2) {
            const DoublePair v = DoublePair::load(right + i), l = DoublePair::load(left + i);
            sums = sums + v * v;
            same &= equalMask(l, v);
            opposite &= equalMask(l, zero - v);
        }
        kinds &= (same == 3 ? 1 : 0) | (opposite == 3 ? 2 : 0);
        if (kinds == 0)
            return false;
    }
    if (i < count) {
        energy.rest += right[i] * right[i];
        kinds &= (left[i] == right[i] ? 1 : 0) | (left[i] == -right[i] ? 2 : 0);
    }
    energy.even = sums.lane0();
    energy.odd = sums.lane1();
    return kinds != 0;
}

// Both runs of the rings; the energy is kept only when the right is the left's source.
template <typename Run>
[[gnu::always_inline]] inline bool sameSource(Run run, const double *left, const double *right, int writeIndex,
                                              int size, RingEnergy &energy)
{
    RingEnergy added = energy;
    int kinds = 3; // bit 0 the same, bit 1 the opposite, so far
    if (!run(left + writeIndex, right + writeIndex, size - writeIndex, added, kinds)
        || !run(left, right, writeIndex, added, kinds))
        return false;
    energy = added;
    return true;
}

void windowPlain(const double *left, const double *right, RingChannel channel, int writeIndex, int size,
                 const double *window, double *frame, RingEnergy &energy)
{
    if (channel == RingChannel::Mid)
        windowRing(windowRunPlain<true>, left, right, channel, writeIndex, size, window, frame, energy);
    else
        windowRing(windowRunPlain<false>, left, right, channel, writeIndex, size, window, frame, energy);
}

bool sameSourcePlain(const double *left, const double *right, int writeIndex, int size, RingEnergy &energy)
{
    return sameSource(sameSourceRunPlain, left, right, writeIndex, size, energy);
}

// sqrt of the squares: the bins are finite, so hypot's overflow care only costs time.
void magnitudesPlain(const std::complex<double> *spectrum, double *magnitude, int bins, double scale)
{
    const auto *p = reinterpret_cast<const double *>(spectrum);
    const DoublePair scales = DoublePair::all(scale);
    int k = 1;
    for (; k + 1 < bins; k += 2) {
        DoublePair re, im;
        DoublePair::deinterleave(p + 2 * k, re, im);
        const DoublePair m = sqrt(re * re + im * im) * scales;
        max(m, DoublePair::load(magnitude + k)).store(magnitude + k);
    }
    for (; k < bins; ++k) {
        const double re = p[2 * k], im = p[2 * k + 1];
        const double m = std::sqrt(re * re + im * im) * scale;
        magnitude[k] = magnitude[k] < m ? m : magnitude[k];
    }
}

#if defined(PARV_SPECTRUM_WIDE)
// Four samples a step: the squares of the first two, then of the last two, go to the two running sums, so
// they are added in the plain form's order.
template <bool Mid>
__attribute__((target("avx"))) void windowRunWide(const double *x, const double *y, int count, const double *window,
                                                  double *frame, RingEnergy &energy)
{
    __m128d sums = _mm_set_pd(energy.odd, energy.even);
    const __m256d half = _mm256_set1_pd(0.5);
    int i = 0;
    for (; i + 3 < count; i += 4) {
        const __m256d v = Mid ? _mm256_mul_pd(half, _mm256_add_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)))
                              : _mm256_loadu_pd(x + i);
        const __m256d squares = _mm256_mul_pd(v, v);
        sums = _mm_add_pd(sums, _mm256_castpd256_pd128(squares));
        sums = _mm_add_pd(sums, _mm256_extractf128_pd(squares, 1));
        _mm256_storeu_pd(frame + i, _mm256_mul_pd(v, _mm256_loadu_pd(window + i)));
    }
    energy.even = _mm_cvtsd_f64(sums);
    energy.odd = _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums));
    windowRunPlain<Mid>(x + i, y + i, count - i, window + i, frame + i, energy);
}

__attribute__((target("avx"))) void windowWide(const double *left, const double *right, RingChannel channel,
                                               int writeIndex, int size, const double *window, double *frame,
                                               RingEnergy &energy)
{
    if (channel == RingChannel::Mid)
        windowRing(windowRunWide<true>, left, right, channel, writeIndex, size, window, frame, energy);
    else
        windowRing(windowRunWide<false>, left, right, channel, writeIndex, size, window, frame, energy);
}

// Four samples a step, the squares of the first two then of the last two added, as in the plain form.
__attribute__((target("avx"))) bool sameSourceRunWide(const double *left, const double *right, int count,
                                                      RingEnergy &energy, int &kinds)
{
    const __m256d zero = _mm256_setzero_pd();
    __m128d sums = _mm_set_pd(energy.odd, energy.even);
    int i = 0;
    while (i + 3 < count) {
        __m256d same = _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), opposite = same;
        for (const int end = i + 64 < count ? i + 64 : count; i + 3 < end; i += 4) {
            const __m256d v = _mm256_loadu_pd(right + i), l = _mm256_loadu_pd(left + i);
            const __m256d squares = _mm256_mul_pd(v, v);
            sums = _mm_add_pd(sums, _mm256_castpd256_pd128(squares));
            sums = _mm_add_pd(sums, _mm256_extractf128_pd(squares, 1));
            same = _mm256_and_pd(same, _mm256_cmp_pd(l, v, _CMP_EQ_OQ));
            opposite = _mm256_and_pd(opposite, _mm256_cmp_pd(l, _mm256_sub_pd(zero, v), _CMP_EQ_OQ));
        }
        kinds &= (_mm256_movemask_pd(same) == 15 ? 1 : 0) | (_mm256_movemask_pd(opposite) == 15 ? 2 : 0);
        if (kinds == 0)
            return false;
    }
    energy.even = _mm_cvtsd_f64(sums);
    energy.odd = _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums));
    return sameSourceRunPlain(left + i, right + i, count - i, energy, kinds);
}

__attribute__((target("avx"))) bool sameSourceWide(const double *left, const double *right, int writeIndex, int size,
                                                   RingEnergy &energy)
{
    return sameSource(sameSourceRunWide, left, right, writeIndex, size, energy);
}

// Four bins a step: two loads hold their real and imaginary parts interleaved; the lanes are put in bin
// order before the arithmetic.
__attribute__((target("avx"))) void magnitudesWide(const std::complex<double> *spectrum, double *magnitude,
                                                   int bins, double scale)
{
    const auto *p = reinterpret_cast<const double *>(spectrum);
    const __m256d scales = _mm256_set1_pd(scale);
    int k = 1;
    for (; k + 3 < bins; k += 4) {
        const __m256d a = _mm256_loadu_pd(p + 2 * k), b = _mm256_loadu_pd(p + 2 * k + 4);
        const __m256d low = _mm256_permute2f128_pd(a, b, 0x20), high = _mm256_permute2f128_pd(a, b, 0x31);
        const __m256d re = _mm256_unpacklo_pd(low, high), im = _mm256_unpackhi_pd(low, high);
        const __m256d m = _mm256_mul_pd(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im))),
                                        scales);
        _mm256_storeu_pd(magnitude + k, _mm256_max_pd(m, _mm256_loadu_pd(magnitude + k)));
    }
    for (; k < bins; ++k) {
        const double re = p[2 * k], im = p[2 * k + 1];
        const double m = std::sqrt(re * re + im * im) * scale;
        magnitude[k] = magnitude[k] < m ? m : magnitude[k];
    }
}
#endif

} // namespace

ResonanceSpectrumRows resonanceSpectrumRows(bool wide)
{
#if defined(PARV_SPECTRUM_WIDE)
    if (wide && parv::cpuHasAvx())
        return {windowWide, magnitudesWide, sameSourceWide};
#endif
    return {windowPlain, magnitudesPlain, sameSourcePlain};
}

} // namespace parv::effects
