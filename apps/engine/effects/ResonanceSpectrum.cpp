// The resonance suppressor's per-sample and per-bin analysis rows, in a plain form and an AVX one. Every
// lane computes exactly the scalar expression (no fused multiply-add), and the energy keeps one order of
// summation in both, so the two forms give the same bits.

#include "effects/ResonanceSpectrum.h"

#include <parv/CpuFeatures.h>
#include <parv/dsp/DoublePair.h>

#include <cstring>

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

// The channel's ring from its oldest sample into frame, then its energy run by run, then the window.
[[gnu::always_inline]] inline void windowRingRows(const double *left, const double *right, RingChannel channel,
                                                  int writeIndex, int size, const double *window, double *frame,
                                                  RingEnergy &energy)
{
    const int first = size - writeIndex;
    if (channel == RingChannel::Mid) {
        for (int i = 0; i < first; ++i)
            frame[i] = 0.5 * (left[writeIndex + i] + right[writeIndex + i]);
        for (int i = 0; i < writeIndex; ++i)
            frame[first + i] = 0.5 * (left[i] + right[i]);
    } else {
        const double *source = channel == RingChannel::Right ? right : left;
        std::memcpy(frame, source + writeIndex, std::size_t(first) * sizeof(double));
        std::memcpy(frame + first, source, std::size_t(writeIndex) * sizeof(double));
    }
    addSquares(frame, first, energy);
    addSquares(frame + first, writeIndex, energy);
    for (int i = 0; i < size; ++i)
        frame[i] *= window[i];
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
    windowRingRows(left, right, channel, writeIndex, size, window, frame, energy);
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
__attribute__((target("avx"))) void windowWide(const double *left, const double *right, RingChannel channel,
                                               int writeIndex, int size, const double *window, double *frame,
                                               RingEnergy &energy)
{
    windowRingRows(left, right, channel, writeIndex, size, window, frame, energy);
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
