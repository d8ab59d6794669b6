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

// The squares of one ring run: alternate samples into the two running sums, an odd last one apart.
[[gnu::always_inline]] inline void addSquares(const double *x, int count, RingEnergy &energy)
{
    DoublePair sums = DoublePair::of(energy.even, energy.odd);
    int i = 0;
    for (; i + 1 < count; i += 2) {
        const DoublePair v = DoublePair::load(x + i);
        sums = sums + v * v;
    }
    if (i < count)
        energy.rest += x[i] * x[i];
    energy.even = sums.lane0();
    energy.odd = sums.lane1();
}

// One ring run of count samples (or, for the mid, the half sums of two) times the window into frame, two
// samples a step, the squares added as addSquares adds them.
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

[[gnu::always_inline]] inline bool sameOrOppositeRows(const double *a, const double *b, int count)
{
    // Blocks of sixteen, each one branch-free run the compiler puts on vectors, so that a pair that differs
    // is found within a block.
    constexpr int kBlock = 16;
    bool same = true, opposite = true;
    int i = 0;
    for (; i + kBlock <= count && (same || opposite); i += kBlock) {
        unsigned differs = 0, notOpposite = 0;
        for (int j = 0; j < kBlock; ++j) {
            differs |= a[i + j] != b[i + j] ? 1u : 0u;
            notOpposite |= a[i + j] != -b[i + j] ? 1u : 0u;
        }
        same &= differs == 0;
        opposite &= notOpposite == 0;
    }
    for (; i < count; ++i) {
        same &= a[i] == b[i];
        opposite &= a[i] == -b[i];
    }
    return same || opposite;
}

void windowPlain(const double *left, const double *right, RingChannel channel, int writeIndex, int size,
                 const double *window, double *frame, RingEnergy &energy)
{
    if (channel == RingChannel::Mid)
        windowRing(windowRunPlain<true>, left, right, channel, writeIndex, size, window, frame, energy);
    else
        windowRing(windowRunPlain<false>, left, right, channel, writeIndex, size, window, frame, energy);
}

bool samePlain(const double *a, const double *b, int count)
{
    return sameOrOppositeRows(a, b, count);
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

__attribute__((target("avx"))) bool sameWide(const double *a, const double *b, int count)
{
    return sameOrOppositeRows(a, b, count);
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

void addRingEnergy(const double *ring, int writeIndex, int size, RingEnergy &energy)
{
    addSquares(ring + writeIndex, size - writeIndex, energy);
    addSquares(ring, writeIndex, energy);
}

ResonanceSpectrumRows resonanceSpectrumRows(bool wide)
{
#if defined(PARV_SPECTRUM_WIDE)
    if (wide && parv::cpuHasAvx())
        return {windowWide, magnitudesWide, sameWide};
#endif
    return {windowPlain, magnitudesPlain, samePlain};
}

} // namespace parv::effects
