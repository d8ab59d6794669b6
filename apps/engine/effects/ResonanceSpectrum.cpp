// The resonance suppressor's per-sample and per-bin analysis rows, in a plain form and an AVX one. Every
// lane computes exactly the scalar expression (no fused multiply-add), and the energy keeps one order of
// summation in both, so the two forms give the same bits.

#include "effects/ResonanceSpectrum.h"
#include "effects/DisplayDecibels.h"

#include <parv/CpuFeatures.h>
#include <parv/dsp/DoublePair.h>
#include <parv/dsp/LibraryDecibels.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PARV_SPECTRUM_WIDE 1
#include <immintrin.h>
#include <parv/dsp/LogSplitAvx2.h>
#endif

namespace parv::effects {

namespace {

using parv::dsp::DoublePair;

// A sample a frame takes: a ring sample or, for the mid, the half sum of two, in double for a double frame and
// in float for a float one. Either is exact in double, where its square is taken.
template <bool Mid, bool Float>
[[gnu::always_inline]] inline double sampleAt(const float *x, const float *y, int i)
{
    if constexpr (!Mid)
        return x[i];
    else if constexpr (Float)
        return 0.5f * (x[i] + y[i]);
    else
        return 0.5 * (double(x[i]) + double(y[i]));
}

template <bool Mid, bool Float>
[[gnu::always_inline]] inline DoublePair samplePair(const float *x, const float *y, int i)
{
    return DoublePair::of(sampleAt<Mid, Float>(x, y, i), sampleAt<Mid, Float>(x, y, i + 1));
}

// Two samples times the window into the frame: in double, or in float for a float window.
[[gnu::always_inline]] inline void storeProducts(DoublePair v, const double *window, double *frame)
{
    (v * DoublePair::load(window)).store(frame);
}

[[gnu::always_inline]] inline void storeProducts(DoublePair v, const float *window, float *frame)
{
    frame[0] = float(v.lane0()) * window[0];
    frame[1] = float(v.lane1()) * window[1];
}

// The real or the imaginary parts of a complex float frame (two channels in one transform), as a frame of their
// own.
template <int Part>
struct PartOut {
    std::complex<float> *pair;
    PartOut operator+(int n) const { return {pair + n}; }
};

template <int Part>
[[gnu::always_inline]] inline void storeProducts(DoublePair v, const float *window, PartOut<Part> out)
{
    reinterpret_cast<float *>(out.pair)[Part] = float(v.lane0()) * window[0];
    reinterpret_cast<float *>(out.pair + 1)[Part] = float(v.lane1()) * window[1];
}

[[gnu::always_inline]] inline void storeProduct(double v, const double *window, double *frame)
{
    *frame = v * *window;
}

[[gnu::always_inline]] inline void storeProduct(double v, const float *window, float *frame)
{
    *frame = float(v) * *window;
}

template <int Part>
[[gnu::always_inline]] inline void storeProduct(double v, const float *window, PartOut<Part> out)
{
    reinterpret_cast<float *>(out.pair)[Part] = float(v) * *window;
}

// One ring run of count samples (or, for the mid, the half sums of two) times the window into frame, the
// squares added in RingEnergy's order: eight samples a step into four running pair sums (the first starting
// from the energy's two), which end as (first + third) + (second + fourth); then two samples a step into
// that pair, an odd last one apart. Four sums, not one, so the additions do not wait on each other.
template <bool Mid, typename Out, typename Window>
[[gnu::always_inline]] inline void windowRunPlain(const float *x, const float *y, int count, const Window *window,
                                                  Out frame, RingEnergy &energy)
{
    constexpr bool Float = std::is_same_v<Window, float>;
    DoublePair sums = DoublePair::of(energy.even, energy.odd);
    int i = 0;
    if (count >= 8) {
        DoublePair second = DoublePair::all(0.0), third = second, fourth = second;
        for (; i + 7 < count; i += 8) {
            const DoublePair a = samplePair<Mid, Float>(x, y, i), b = samplePair<Mid, Float>(x, y, i + 2);
            const DoublePair c = samplePair<Mid, Float>(x, y, i + 4), d = samplePair<Mid, Float>(x, y, i + 6);
            sums = sums + a * a;
            second = second + b * b;
            third = third + c * c;
            fourth = fourth + d * d;
            storeProducts(a, window + i, frame + i);
            storeProducts(b, window + i + 2, frame + i + 2);
            storeProducts(c, window + i + 4, frame + i + 4);
            storeProducts(d, window + i + 6, frame + i + 6);
        }
        sums = (sums + third) + (second + fourth);
    }
    for (; i + 1 < count; i += 2) {
        const DoublePair v = samplePair<Mid, Float>(x, y, i);
        sums = sums + v * v;
        storeProducts(v, window + i, frame + i);
    }
    if (i < count) {
        const double v = sampleAt<Mid, Float>(x, y, i);
        energy.rest += v * v;
        storeProduct(v, window + i, frame + i);
    }
    energy.even = sums.lane0();
    energy.odd = sums.lane1();
}

// The channel's ring from its oldest sample (its end, then its start), run by run.
template <typename Run, typename Window, typename Out>
[[gnu::always_inline]] inline void windowRing(Run run, const float *left, const float *right, RingChannel channel,
                                              int writeIndex, int size, const Window *window, Out frame,
                                              RingEnergy &energy)
{
    const int first = size - writeIndex;
    const float *source = channel == RingChannel::Right ? right : left;
    run(source + writeIndex, right + writeIndex, first, window, frame, energy);
    run(source, right, writeIndex, window + first, frame + first, energy);
}

// Whether one ring run of the right holds the left's samples, or their negations, with the right's squares
// summed as windowRunPlain sums them: eight samples a step, stopping at the first block of 64 that settles
// that it holds neither, then two a step.
[[gnu::always_inline]] inline bool sameSourceRunPlain(const float *left, const float *right, int count,
                                                      RingEnergy &energy, int &kinds)
{
    const DoublePair zero = DoublePair::all(0.0);
    DoublePair sums = DoublePair::of(energy.even, energy.odd);
    int i = 0;
    int same = 3, opposite = 3; // a bit per lane
    if (count >= 8) {
        DoublePair second = zero, third = zero, fourth = zero;
        while (i + 7 < count) {
            for (const int end = i + 64 < count ? i + 64 : count; i + 7 < end; i += 8) {
                DoublePair v[4];
                for (int k = 0; k < 4; ++k) {
                    v[k] = samplePair<false, true>(right, right, i + 2 * k);
                    const DoublePair l = samplePair<false, true>(left, left, i + 2 * k);
                    same &= equalMask(l, v[k]);
                    opposite &= equalMask(l, zero - v[k]);
                }
                sums = sums + v[0] * v[0];
                second = second + v[1] * v[1];
                third = third + v[2] * v[2];
                fourth = fourth + v[3] * v[3];
            }
            kinds &= (same == 3 ? 1 : 0) | (opposite == 3 ? 2 : 0);
            if (kinds == 0)
                return false;
        }
        sums = (sums + third) + (second + fourth);
    }
    for (; i + 1 < count; i += 2) {
        const DoublePair v = samplePair<false, true>(right, right, i), l = samplePair<false, true>(left, left, i);
        sums = sums + v * v;
        same &= equalMask(l, v);
        opposite &= equalMask(l, zero - v);
    }
    kinds &= (same == 3 ? 1 : 0) | (opposite == 3 ? 2 : 0);
    if (i < count) {
        energy.rest += double(right[i]) * double(right[i]);
        kinds &= (left[i] == right[i] ? 1 : 0) | (left[i] == -right[i] ? 2 : 0);
    }
    energy.even = sums.lane0();
    energy.odd = sums.lane1();
    return kinds != 0;
}

// Both runs of the rings; the energy is kept only when the right is the left's source.
template <typename Run>
[[gnu::always_inline]] inline bool sameSource(Run run, const float *left, const float *right, int writeIndex,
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

template <typename Window, typename Frame>
void windowPlain(const float *left, const float *right, RingChannel channel, int writeIndex, int size,
                 const Window *window, Frame *frame, RingEnergy &energy)
{
    if (channel == RingChannel::Mid)
        windowRing(windowRunPlain<true, Frame *, Window>, left, right, channel, writeIndex, size, window, frame,
                   energy);
    else
        windowRing(windowRunPlain<false, Frame *, Window>, left, right, channel, writeIndex, size, window, frame,
                   energy);
}

// Both channels' rings from their oldest samples into the pair frame, run by run (`run` windows one run of both).
// The left's squares go on from the energy's sums, the right's into sums of their own from zero, each in
// RingEnergy's order; the two are added at the end.
template <typename Run>
[[gnu::always_inline]] inline void pairWindowRing(Run run, const float *left, const float *right, int writeIndex,
                                                  int size, const float *window, std::complex<float> *pair,
                                                  RingEnergy &energy)
{
    RingEnergy rightEnergy;
    const int first = size - writeIndex;
    run(left + writeIndex, right + writeIndex, first, window, pair, energy, rightEnergy);
    run(left, right, writeIndex, window + first, pair + first, energy, rightEnergy);
    energy = {energy.even + rightEnergy.even, energy.odd + rightEnergy.odd, energy.rest + rightEnergy.rest};
}

[[gnu::always_inline]] inline void pairWindowRunPlain(const float *x, const float *y, int count, const float *window,
                                                      std::complex<float> *pair, RingEnergy &leftEnergy,
                                                      RingEnergy &rightEnergy)
{
    windowRunPlain<false>(x, x, count, window, PartOut<0>{pair}, leftEnergy);
    windowRunPlain<false>(y, y, count, window, PartOut<1>{pair}, rightEnergy);
}

void floatPairWindowPlain(const float *left, const float *right, int writeIndex, int size, const float *window,
                          std::complex<float> *pair, RingEnergy &energy)
{
    pairWindowRing(pairWindowRunPlain, left, right, writeIndex, size, window, pair, energy);
}

bool sameSourcePlain(const float *left, const float *right, int writeIndex, int size, RingEnergy &energy)
{
    return sameSource(sameSourceRunPlain, left, right, writeIndex, size, energy);
}

// What a magnitude row writes: the larger of |X|·scale and the magnitude held there, |X|·scale alone, the power
// |X|² alone, or sqrt(larger of |X|² and the power held)·scale (the larger magnitude's bits: sqrt and a positive
// scale keep order, so they commute with the larger).
enum class MagnitudeKind { Larger, Written, Powers, LargerPower };

// Bins k to bins - 1 one at a time, as the rows' vector steps take them.
template <MagnitudeKind Kind, bool Copied>
[[gnu::always_inline]] inline void magnitudeRest(const double *p, const double *held, double *out, float *floats, int k,
                                                 int bins, double scale)
{
    for (; k < bins; ++k) {
        const double re = p[2 * k], im = p[2 * k + 1];
        double v = re * re + im * im;
        if constexpr (Kind == MagnitudeKind::LargerPower)
            v = held[k] < v ? v : held[k];
        if constexpr (Kind != MagnitudeKind::Powers)
            v = std::sqrt(v) * scale;
        if constexpr (Kind == MagnitudeKind::Larger)
            v = held[k] < v ? v : held[k];
        out[k] = v;
        if constexpr (Copied)
            floats[k] = float(v);
    }
}

// sqrt of the squares: the bins are finite, so hypot's overflow care only costs time. Copied also writes each bin's
// value rounded to float.
template <MagnitudeKind Kind, bool Copied>
[[gnu::always_inline]] inline void magnitudesPlainIn(const std::complex<double> *spectrum, const double *held,
                                                     double *out, float *floats, int bins, double scale)
{
    const auto *p = reinterpret_cast<const double *>(spectrum);
    const DoublePair scales = DoublePair::all(scale);
    int k = 1;
    for (; k + 1 < bins; k += 2) {
        DoublePair re, im;
        DoublePair::deinterleave(p + 2 * k, re, im);
        DoublePair v = re * re + im * im;
        if constexpr (Kind == MagnitudeKind::LargerPower)
            v = max(v, DoublePair::load(held + k));
        if constexpr (Kind != MagnitudeKind::Powers)
            v = sqrt(v) * scales;
        if constexpr (Kind == MagnitudeKind::Larger)
            v = max(v, DoublePair::load(held + k));
        v.store(out + k);
        if constexpr (Copied) {
            floats[k] = float(v.lane0());
            floats[k + 1] = float(v.lane1());
        }
    }
    magnitudeRest<Kind, Copied>(p, held, out, floats, k, bins, scale);
}

template <bool Held>
void magnitudesPlain(const std::complex<double> *spectrum, double *magnitude, int bins, double scale)
{
    constexpr MagnitudeKind kind = Held ? MagnitudeKind::Larger : MagnitudeKind::Written;
    magnitudesPlainIn<kind, false>(spectrum, magnitude, magnitude, nullptr, bins, scale);
}

void firstMagnitudesCopiedPlain(const std::complex<double> *spectrum, double *magnitude, float *floats, int bins,
                                double scale)
{
    magnitudesPlainIn<MagnitudeKind::Written, true>(spectrum, nullptr, magnitude, floats, bins, scale);
}

void powersPlain(const std::complex<double> *spectrum, double *power, int bins)
{
    magnitudesPlainIn<MagnitudeKind::Powers, false>(spectrum, nullptr, power, nullptr, bins, 1.0);
}

void largerMagnitudesPlain(const std::complex<double> *spectrum, const double *power, double *magnitude,
                           float *floats, int bins, double scale)
{
    magnitudesPlainIn<MagnitudeKind::LargerPower, true>(spectrum, power, magnitude, floats, bins, scale);
}

// A float spectrum's rows take its magnitudes in float, the transform's own precision: the power re² + im², its
// root times the scale, each rounded to float, then widened for the double row (Written or Larger as above).
template <MagnitudeKind Kind, bool Copied>
[[gnu::always_inline]] inline void floatMagnitudeStep(const float *p, double *out, float *floats, int k, float scale)
{
    const float re = p[2 * k], im = p[2 * k + 1];
    const float v = std::sqrt(re * re + im * im) * scale;
    if constexpr (Copied)
        floats[k] = v;
    double wide = v;
    if constexpr (Kind == MagnitudeKind::Larger)
        wide = out[k] < wide ? wide : out[k];
    out[k] = wide;
}

template <MagnitudeKind Kind, bool Copied>
void floatMagnitudesPlainIn(const std::complex<float> *spectrum, double *out, float *floats, int bins, double scale)
{
    const auto *p = reinterpret_cast<const float *>(spectrum);
    for (int k = 1; k < bins; ++k)
        floatMagnitudeStep<Kind, Copied>(p, out, floats, k, float(scale));
}

template <bool Held>
void floatMagnitudesPlain(const std::complex<float> *spectrum, double *magnitude, int bins, double scale)
{
    constexpr MagnitudeKind kind = Held ? MagnitudeKind::Larger : MagnitudeKind::Written;
    floatMagnitudesPlainIn<kind, false>(spectrum, magnitude, nullptr, bins, scale);
}

void firstFloatMagnitudesCopiedPlain(const std::complex<float> *spectrum, double *magnitude, float *floats, int bins,
                                     double scale)
{
    floatMagnitudesPlainIn<MagnitudeKind::Written, true>(spectrum, magnitude, floats, bins, scale);
}

// From the transform z of left + i·right: with a = z[k] and b = conj(z[size - k]) the channels' spectra are
// (a + b)/2 and (a - b)/2i, so four times the larger power is |a|² + |b|² + 2·|Re(a·conj b)|, taken in float in
// this order; its root times scale/2, rounded to float, is the larger magnitude.
[[gnu::always_inline]] inline float pairLargerMagnitude(const float *p, int k, int size, float half)
{
    const float a = p[2 * k], b = p[2 * k + 1], c = p[2 * (size - k)], d = p[2 * (size - k) + 1];
    const float cross = std::fabs(a * c - b * d);
    return std::sqrt(((a * a + b * b) + (c * c + d * d)) + (cross + cross)) * half;
}

// The bins from `from` up to `bins` (not included), each written to both rows.
[[gnu::always_inline]] inline void pairMagnitudesFrom(const float *p, int size, double *magnitude, float *floats,
                                                      int from, int bins, float half)
{
    for (int k = from; k < bins; ++k) {
        const float v = pairLargerMagnitude(p, k, size, half);
        floats[k] = v;
        magnitude[k] = v;
    }
}

void floatPairMagnitudesPlain(const std::complex<float> *transform, int size, double *magnitude, float *floats,
                              int bins, double scale)
{
    pairMagnitudesFrom(reinterpret_cast<const float *>(transform), size, magnitude, floats, 1, bins,
                       float(0.5 * scale));
}

// 2^e·m split as the decibels split it, ln m = 2·t·series. Branch-free, so the compiler runs it on vectors (as
// wide as the form's target), each lane the same operations.
[[gnu::always_inline]] inline void naturalLogRow(const double *x, double *out, int count)
{
    for (int i = 0; i < count; ++i) {
        const auto [e, t, series] = parv::dsp::logParts(x[i]);
        out[i] = e * 0.69314718055994531 + 2.0 * t * series;
    }
}

void naturalLogsPlain(const double *x, double *out, int count)
{
    naturalLogRow(x, out, count);
}

// Each bin the axis reads once (at low frequencies many points share one), rounded to float as it is gathered
// so the logarithms run in float lanes, then spread to the points; then one straight loop over the points.
[[gnu::always_inline]] inline void displayRow(const double *magnitude, const int *axisBins, int axisBinCount,
                                              const std::uint8_t *axisBinOf, float toAverage, float fall,
                                              float *__restrict spectrumDb, float *__restrict averageDb,
                                              float *__restrict peakDb)
{
    float binValues[128], binDecibels[128], decibels[128];
    for (int d = 0; d < axisBinCount; ++d)
        binValues[d] = float(std::max(1e-12, magnitude[axisBins[d]]));
    displayDecibels(binValues, binDecibels, axisBinCount);
    for (int k = 0; k < 128; ++k)
        decibels[k] = binDecibels[axisBinOf[k]];
    for (int k = 0; k < 128; ++k) {
        const float db = std::clamp(decibels[k], -120.0f, 12.0f);
        spectrumDb[k] = db;
        averageDb[k] += toAverage * (db - averageDb[k]);
        peakDb[k] = std::max(db, peakDb[k] - fall);
    }
}

void displayPlain(const double *magnitude, const int *axisBins, int axisBinCount, const std::uint8_t *axisBinOf,
                  float toAverage, float fall, float *spectrumDb, float *averageDb, float *peakDb)
{
    displayRow(magnitude, axisBins, axisBinCount, axisBinOf, toAverage, fall, spectrumDb, averageDb, peakDb);
}

#if defined(PARV_SPECTRUM_WIDE)
// Eight points' decibels from the bins' row: where the points read at most eight neighbouring entries in order
// (the axis steps by none or one), one load and a permutation; else one by one.
__attribute__((target("avx2"), always_inline)) inline __m256 pointDecibels(const float *binDecibels,
                                                                           const std::uint8_t *axisBinOf)
{
    std::uint64_t eight;
    std::memcpy(&eight, axisBinOf, 8);
    const int first = axisBinOf[0];
    const __m256i steps = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(std::int64_t(eight))),
                                           _mm256_set1_epi32(first));
    if (_mm256_testz_si256(steps, _mm256_set1_epi32(~7))) [[likely]]
        return _mm256_permutevar8x32_ps(_mm256_loadu_ps(binDecibels + first), steps);
    return _mm256_setr_ps(binDecibels[axisBinOf[0]], binDecibels[axisBinOf[1]], binDecibels[axisBinOf[2]],
                          binDecibels[axisBinOf[3]], binDecibels[axisBinOf[4]], binDecibels[axisBinOf[5]],
                          binDecibels[axisBinOf[6]], binDecibels[axisBinOf[7]]);
}

// displayDecibels of eight floats in two stages, the same operations (so the same bits): the split up to t (the
// division's long wait), and the rest.
struct DecibelSplit {
    __m256 v, e, t;
};
__attribute__((target("avx2"), always_inline)) inline DecibelSplit decibelSplit(__m256 v)
{
    const __m256i halfRoot = _mm256_set1_epi32(0x3f3504f3); // sqrt(1/2) in float
    const __m256i offset = _mm256_sub_epi32(_mm256_castps_si256(v), halfRoot);
    const __m256 m = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_and_si256(offset, _mm256_set1_epi32(0x007fffff)), halfRoot));
    const __m256 one = _mm256_set1_ps(1.0f);
    return {v, _mm256_cvtepi32_ps(_mm256_srai_epi32(offset, 23)), _mm256_div_ps(_mm256_sub_ps(m, one), _mm256_add_ps(m, one))};
}

__attribute__((target("avx2"), always_inline)) inline __m256 splitDecibels(const DecibelSplit &split)
{
    const __m256 t = split.t;
    const __m256 t2 = _mm256_mul_ps(t, t);
    __m256 series = _mm256_add_ps(_mm256_set1_ps(1.0f / 7), _mm256_mul_ps(t2, _mm256_set1_ps(1.0f / 9)));
    series = _mm256_add_ps(_mm256_set1_ps(1.0f / 5), _mm256_mul_ps(t2, series));
    series = _mm256_add_ps(_mm256_set1_ps(1.0f / 3), _mm256_mul_ps(t2, series));
    series = _mm256_add_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(t2, series));
    const __m256 db = _mm256_add_ps(_mm256_mul_ps(split.e, _mm256_set1_ps(6.02059991f)),
                                    _mm256_mul_ps(_mm256_mul_ps(t, series), _mm256_set1_ps(17.3717793f)));
    // NaN stays NaN.
    return _mm256_blendv_ps(split.v, db, _mm256_cmp_ps(split.v, split.v, _CMP_ORD_Q));
}

// The plain row's arithmetic in eight float lanes (no fused operations, so the same bits): the bins' values four
// a step, their rest padded with 1 so the logarithms run in whole vectors, then the points eight a step. AVX2, for
// the eight-lane integer split and permutation.
__attribute__((target("avx2"))) void displayWide(const double *magnitude, const int *axisBins, int axisBinCount,
                                                const std::uint8_t *axisBinOf, float toAverage, float fall,
                                                float *spectrumDb, float *averageDb, float *peakDb)
{
    // Room past the last bin for a block of eight and for the eight a point's load reads.
    alignas(32) float binValues[136], binDecibels[136];
    const __m256d floor = _mm256_set1_pd(1e-12);
    int d = 0;
    for (; d + 4 <= axisBinCount; d += 4) {
        const __m256d m = _mm256_setr_pd(magnitude[axisBins[d]], magnitude[axisBins[d + 1]],
                                         magnitude[axisBins[d + 2]], magnitude[axisBins[d + 3]]);
        _mm_store_ps(binValues + d, _mm256_cvtpd_ps(_mm256_max_pd(m, floor)));
    }
    for (; d < axisBinCount; ++d)
        binValues[d] = float(std::max(1e-12, magnitude[axisBins[d]]));
    const int padded = (axisBinCount + 7) & ~7;
    for (; d < padded; ++d)
        binValues[d] = 1.0f;
    // The next eight's split started before these are finished, so that the finishing work runs while the
    // division waits.
    DecibelSplit next = decibelSplit(_mm256_load_ps(binValues));
    for (int at = 0; at < padded; at += 8) {
        const DecibelSplit now = next;
        if (at + 8 < padded)
            next = decibelSplit(_mm256_load_ps(binValues + at + 8));
        _mm256_store_ps(binDecibels + at, splitDecibels(now));
    }
    // Past the bins, what a point's load reads but never takes.
    _mm256_store_ps(binDecibels + padded, _mm256_setzero_ps());

    const __m256 low = _mm256_set1_ps(-120.0f), high = _mm256_set1_ps(12.0f);
    const __m256 toAverages = _mm256_set1_ps(toAverage), falls = _mm256_set1_ps(fall);
    for (int k = 0; k < 128; k += 8) {
        const __m256 decibels = pointDecibels(binDecibels, axisBinOf + k);
        // std::clamp's order: the larger with the floor, then the smaller with the ceiling.
        const __m256 db = _mm256_min_ps(high, _mm256_max_ps(low, decibels));
        _mm256_storeu_ps(spectrumDb + k, db);
        const __m256 average = _mm256_loadu_ps(averageDb + k);
        _mm256_storeu_ps(averageDb + k, _mm256_add_ps(average, _mm256_mul_ps(toAverages, _mm256_sub_ps(db, average))));
        _mm256_storeu_ps(peakDb + k, _mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(peakDb + k), falls), db));
    }
}

using parv::dsp::LogSplit;
using parv::dsp::logSplit;

// The rest of naturalLogRow from the split, in its order.
__attribute__((target("avx2"), always_inline)) inline __m256d naturalLogs(const LogSplit &split)
{
    const auto all = [](double v) __attribute__((target("avx2"))) { return _mm256_set1_pd(v); };
    const __m256d t = split.t;
    const __m256d t2 = _mm256_mul_pd(t, t);
    const __m256d t4 = _mm256_mul_pd(t2, t2);
    const __m256d t8 = _mm256_mul_pd(t4, t4);
    const __m256d low = _mm256_add_pd(_mm256_add_pd(all(1.0), _mm256_mul_pd(t2, all(1.0 / 3))),
                                      _mm256_mul_pd(t4, _mm256_add_pd(all(1.0 / 5), _mm256_mul_pd(t2, all(1.0 / 7)))));
    const __m256d middle =
        _mm256_add_pd(_mm256_add_pd(all(1.0 / 9), _mm256_mul_pd(t2, all(1.0 / 11))),
                      _mm256_mul_pd(t4, _mm256_add_pd(all(1.0 / 13), _mm256_mul_pd(t2, all(1.0 / 15)))));
    const __m256d high = _mm256_add_pd(all(1.0 / 17), _mm256_mul_pd(t2, all(1.0 / 19)));
    const __m256d series = _mm256_add_pd(low, _mm256_mul_pd(t8, _mm256_add_pd(middle, _mm256_mul_pd(t8, high))));
    return _mm256_add_pd(_mm256_mul_pd(split.e, all(0.69314718055994531)),
                         _mm256_mul_pd(_mm256_mul_pd(all(2.0), t), series));
}

// Four values a step, the next four's split started before these are finished, so that the finishing work runs
// while the division waits; the last one to three under a mask (the lanes past the row read 1), so that a short
// row pays no scalar rest.
__attribute__((target("avx2"))) void naturalLogsWide(const double *x, double *out, int count)
{
    const auto lanesFrom = [count](int at) __attribute__((target("avx2"))) {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count - at), _mm256_setr_epi64x(0, 1, 2, 3));
    };
    const auto fourValues = [&](int at) __attribute__((target("avx2"))) {
        if (at + 4 <= count)
            return _mm256_loadu_pd(x + at);
        const __m256i lanes = lanesFrom(at);
        return _mm256_blendv_pd(_mm256_set1_pd(1.0), _mm256_maskload_pd(x + at, lanes), _mm256_castsi256_pd(lanes));
    };
    if (count <= 0)
        return;
    LogSplit next = logSplit(fourValues(0));
    for (int at = 0; at < count; at += 4) {
        const LogSplit now = next;
        if (at + 4 < count)
            next = logSplit(fourValues(at + 4));
        const __m256d logs = naturalLogs(now);
        if (at + 4 <= count)
            _mm256_storeu_pd(out + at, logs);
        else
            _mm256_maskstore_pd(out + at, lanesFrom(at), logs);
    }
}

// Four ring samples widened to double, from a float ring.
[[gnu::always_inline]] inline __attribute__((target("avx"))) __m256d widened(const float *x)
{
    return _mm256_cvtps_pd(_mm_loadu_ps(x));
}

// The running pair sums of the squares in the lanes of the wide runs: the even and odd sums in the low one's
// first two lanes, every other lane from zero; folded back as the plain form folds its four pair sums.
[[gnu::always_inline]] inline __attribute__((target("avx"))) __m256d energyLanes(const RingEnergy &energy)
{
    return _mm256_set_pd(0.0, 0.0, energy.odd, energy.even);
}

[[gnu::always_inline]] inline __attribute__((target("avx"))) void foldEnergy(__m256d low, __m256d high,
                                                                              RingEnergy &energy)
{
    const __m256d pairs = _mm256_add_pd(low, high);
    const __m128d sums = _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
    energy.even = _mm_cvtsd_f64(sums);
    energy.odd = _mm_cvtsd_f64(_mm_unpackhi_pd(sums, sums));
}

// Eight float samples' squares, in double, onto the two running sums.
[[gnu::always_inline]] inline __attribute__((target("avx"))) void addSquares(__m256 v, __m256d &low, __m256d &high)
{
    const __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(v)), b = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    low = _mm256_add_pd(low, _mm256_mul_pd(a, a));
    high = _mm256_add_pd(high, _mm256_mul_pd(b, b));
}

// Eight samples a step in two vectors, whose four lane pairs are the plain form's four pair sums, folded
// as it folds them; the rest of the run in the plain form.
template <bool Mid>
__attribute__((target("avx"))) void windowRunWide(const float *x, const float *y, int count, const double *window,
                                                  double *frame, RingEnergy &energy)
{
    const __m256d half = _mm256_set1_pd(0.5);
    int i = 0;
    if (count >= 8) {
        __m256d low = energyLanes(energy), high = _mm256_setzero_pd();
        for (; i + 7 < count; i += 8) {
            const __m256d a = Mid ? _mm256_mul_pd(half, _mm256_add_pd(widened(x + i), widened(y + i))) : widened(x + i);
            const __m256d b = Mid ? _mm256_mul_pd(half, _mm256_add_pd(widened(x + i + 4), widened(y + i + 4)))
                                  : widened(x + i + 4);
            low = _mm256_add_pd(low, _mm256_mul_pd(a, a));
            high = _mm256_add_pd(high, _mm256_mul_pd(b, b));
            _mm256_storeu_pd(frame + i, _mm256_mul_pd(a, _mm256_loadu_pd(window + i)));
            _mm256_storeu_pd(frame + i + 4, _mm256_mul_pd(b, _mm256_loadu_pd(window + i + 4)));
        }
        foldEnergy(low, high, energy);
    }
    windowRunPlain<Mid>(x + i, y + i, count - i, window + i, frame + i, energy);
}

// The same in float for a float frame: the products of eight samples in one float vector.
template <bool Mid>
__attribute__((target("avx"))) void floatWindowRunWide(const float *x, const float *y, int count, const float *window,
                                                       float *frame, RingEnergy &energy)
{
    const __m256 half = _mm256_set1_ps(0.5f);
    int i = 0;
    if (count >= 8) {
        __m256d low = energyLanes(energy), high = _mm256_setzero_pd();
        for (; i + 7 < count; i += 8) {
            const __m256 v = Mid ? _mm256_mul_ps(half, _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)))
                                 : _mm256_loadu_ps(x + i);
            addSquares(v, low, high);
            _mm256_storeu_ps(frame + i, _mm256_mul_ps(v, _mm256_loadu_ps(window + i)));
        }
        foldEnergy(low, high, energy);
    }
    windowRunPlain<Mid>(x + i, y + i, count - i, window + i, frame + i, energy);
}

__attribute__((target("avx"))) void windowWide(const float *left, const float *right, RingChannel channel,
                                               int writeIndex, int size, const double *window, double *frame,
                                               RingEnergy &energy)
{
    if (channel == RingChannel::Mid)
        windowRing(windowRunWide<true>, left, right, channel, writeIndex, size, window, frame, energy);
    else
        windowRing(windowRunWide<false>, left, right, channel, writeIndex, size, window, frame, energy);
}

__attribute__((target("avx"))) void floatWindowWide(const float *left, const float *right, RingChannel channel,
                                                    int writeIndex, int size, const float *window, float *frame,
                                                    RingEnergy &energy)
{
    if (channel == RingChannel::Mid)
        windowRing(floatWindowRunWide<true>, left, right, channel, writeIndex, size, window, frame, energy);
    else
        windowRing(floatWindowRunWide<false>, left, right, channel, writeIndex, size, window, frame, energy);
}

// Both channels eight samples a step, each channel's squares in two vectors as windowRunWide sums them, the
// float products interleaved, left and right, into the pair frame; the rest of the run in the plain form.
__attribute__((target("avx"))) void pairWindowRunWide(const float *x, const float *y, int count, const float *window,
                                                      std::complex<float> *pair, RingEnergy &leftEnergy,
                                                      RingEnergy &rightEnergy)
{
    int i = 0;
    if (count >= 8) {
        __m256d lowX = energyLanes(leftEnergy), highX = _mm256_setzero_pd();
        __m256d lowY = energyLanes(rightEnergy), highY = _mm256_setzero_pd();
        auto *out = reinterpret_cast<float *>(pair);
        for (; i + 7 < count; i += 8) {
            const __m256 l = _mm256_loadu_ps(x + i), r = _mm256_loadu_ps(y + i), w = _mm256_loadu_ps(window + i);
            addSquares(l, lowX, highX);
            addSquares(r, lowY, highY);
            const __m256 lw = _mm256_mul_ps(l, w), rw = _mm256_mul_ps(r, w);
            // Samples 0, 1 | 4, 5 and 2, 3 | 6, 7, each left then right.
            const __m256 first = _mm256_unpacklo_ps(lw, rw), second = _mm256_unpackhi_ps(lw, rw);
            _mm_storeu_ps(out + 2 * i, _mm256_castps256_ps128(first));
            _mm_storeu_ps(out + 2 * i + 4, _mm256_castps256_ps128(second));
            _mm_storeu_ps(out + 2 * i + 8, _mm256_extractf128_ps(first, 1));
            _mm_storeu_ps(out + 2 * i + 12, _mm256_extractf128_ps(second, 1));
        }
        foldEnergy(lowX, highX, leftEnergy);
        foldEnergy(lowY, highY, rightEnergy);
    }
    pairWindowRunPlain(x + i, y + i, count - i, window + i, pair + i, leftEnergy, rightEnergy);
}

__attribute__((target("avx"))) void floatPairWindowWide(const float *left, const float *right, int writeIndex,
                                                        int size, const float *window, std::complex<float> *pair,
                                                        RingEnergy &energy)
{
    pairWindowRing(pairWindowRunWide, left, right, writeIndex, size, window, pair, energy);
}

// Eight samples a step, the squares summed as windowRunWide sums them; the rest of the run in the plain form.
__attribute__((target("avx"))) bool sameSourceRunWide(const float *left, const float *right, int count,
                                                      RingEnergy &energy, int &kinds)
{
    const __m256d zero = _mm256_setzero_pd();
    int i = 0;
    if (count >= 8) {
        __m256d low = energyLanes(energy), high = zero;
        while (i + 7 < count) {
            __m256d same = _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), opposite = same;
            for (const int end = i + 64 < count ? i + 64 : count; i + 7 < end; i += 8) {
                const __m256d a = widened(right + i), b = widened(right + i + 4);
                const __m256d la = widened(left + i), lb = widened(left + i + 4);
                low = _mm256_add_pd(low, _mm256_mul_pd(a, a));
                high = _mm256_add_pd(high, _mm256_mul_pd(b, b));
                same = _mm256_and_pd(same, _mm256_and_pd(_mm256_cmp_pd(la, a, _CMP_EQ_OQ),
                                                         _mm256_cmp_pd(lb, b, _CMP_EQ_OQ)));
                opposite = _mm256_and_pd(opposite,
                                         _mm256_and_pd(_mm256_cmp_pd(la, _mm256_sub_pd(zero, a), _CMP_EQ_OQ),
                                                       _mm256_cmp_pd(lb, _mm256_sub_pd(zero, b), _CMP_EQ_OQ)));
            }
            kinds &= (_mm256_movemask_pd(same) == 15 ? 1 : 0) | (_mm256_movemask_pd(opposite) == 15 ? 2 : 0);
            if (kinds == 0)
                return false;
        }
        foldEnergy(low, high, energy);
    }
    return sameSourceRunPlain(left + i, right + i, count - i, energy, kinds);
}

__attribute__((target("avx"))) bool sameSourceWide(const float *left, const float *right, int writeIndex, int size,
                                                   RingEnergy &energy)
{
    return sameSource(sameSourceRunWide, left, right, writeIndex, size, energy);
}

// Four bins a step: two loads hold their real and imaginary parts interleaved; the lanes are put in bin order
// before the arithmetic.
template <MagnitudeKind Kind, bool Copied>
[[gnu::always_inline]] inline __attribute__((target("avx"))) void
magnitudesWideIn(const std::complex<double> *spectrum, const double *held, double *out, float *floats, int bins,
                 double scale)
{
    const auto *p = reinterpret_cast<const double *>(spectrum);
    const __m256d scales = _mm256_set1_pd(scale);
    int k = 1;
    for (; k + 3 < bins; k += 4) {
        const __m256d a = _mm256_loadu_pd(p + 2 * k), b = _mm256_loadu_pd(p + 2 * k + 4);
        const __m256d low = _mm256_permute2f128_pd(a, b, 0x20), high = _mm256_permute2f128_pd(a, b, 0x31);
        const __m256d re = _mm256_unpacklo_pd(low, high), im = _mm256_unpackhi_pd(low, high);
        __m256d v = _mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im));
        if constexpr (Kind == MagnitudeKind::LargerPower)
            v = _mm256_max_pd(v, _mm256_loadu_pd(held + k));
        if constexpr (Kind != MagnitudeKind::Powers)
            v = _mm256_mul_pd(_mm256_sqrt_pd(v), scales);
        if constexpr (Kind == MagnitudeKind::Larger)
            v = _mm256_max_pd(v, _mm256_loadu_pd(held + k));
        _mm256_storeu_pd(out + k, v);
        if constexpr (Copied)
            _mm_storeu_ps(floats + k, _mm256_cvtpd_ps(v));
    }
    magnitudeRest<Kind, Copied>(p, held, out, floats, k, bins, scale);
}

template <bool Held>
__attribute__((target("avx"))) void magnitudesWide(const std::complex<double> *spectrum, double *magnitude, int bins,
                                                   double scale)
{
    constexpr MagnitudeKind kind = Held ? MagnitudeKind::Larger : MagnitudeKind::Written;
    magnitudesWideIn<kind, false>(spectrum, magnitude, magnitude, nullptr, bins, scale);
}

__attribute__((target("avx"))) void firstMagnitudesCopiedWide(const std::complex<double> *spectrum, double *magnitude,
                                                              float *floats, int bins, double scale)
{
    magnitudesWideIn<MagnitudeKind::Written, true>(spectrum, nullptr, magnitude, floats, bins, scale);
}

__attribute__((target("avx"))) void powersWide(const std::complex<double> *spectrum, double *power, int bins)
{
    magnitudesWideIn<MagnitudeKind::Powers, false>(spectrum, nullptr, power, nullptr, bins, 1.0);
}

__attribute__((target("avx"))) void largerMagnitudesWide(const std::complex<double> *spectrum, const double *power,
                                                         double *magnitude, float *floats, int bins, double scale)
{
    magnitudesWideIn<MagnitudeKind::LargerPower, true>(spectrum, power, magnitude, floats, bins, scale);
}

// Eight bins a step in float lanes, as the plain float rows: the squares' pairwise sums (re² + im²) come as bins k,
// k+1, k+4, k+5 | k+2, k+3, k+6, k+7 and are put back in bin order.
template <MagnitudeKind Kind, bool Copied>
__attribute__((target("avx"))) void floatMagnitudesWideIn(const std::complex<float> *spectrum, double *out,
                                                          float *floats, int bins, double scale)
{
    const auto *p = reinterpret_cast<const float *>(spectrum);
    const __m256 scales = _mm256_set1_ps(float(scale));
    int k = 1;
    for (; k + 7 < bins; k += 8) {
        const __m256 a = _mm256_loadu_ps(p + 2 * k), b = _mm256_loadu_ps(p + 2 * k + 8);
        const __m256 sums = _mm256_hadd_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
        const __m128d low = _mm_castps_pd(_mm256_castps256_ps128(sums));
        const __m128d high = _mm_castps_pd(_mm256_extractf128_ps(sums, 1));
        __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_castpd_ps(_mm_unpacklo_pd(low, high))),
                                        _mm_castpd_ps(_mm_unpackhi_pd(low, high)), 1);
        v = _mm256_mul_ps(_mm256_sqrt_ps(v), scales);
        if constexpr (Copied)
            _mm256_storeu_ps(floats + k, v);
        __m256d first = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
        __m256d second = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
        if constexpr (Kind == MagnitudeKind::Larger) {
            first = _mm256_max_pd(first, _mm256_loadu_pd(out + k));
            second = _mm256_max_pd(second, _mm256_loadu_pd(out + k + 4));
        }
        _mm256_storeu_pd(out + k, first);
        _mm256_storeu_pd(out + k + 4, second);
    }
    for (; k < bins; ++k)
        floatMagnitudeStep<Kind, Copied>(p, out, floats, k, float(scale));
}

template <bool Held>
__attribute__((target("avx"))) void floatMagnitudesWide(const std::complex<float> *spectrum, double *magnitude,
                                                        int bins, double scale)
{
    constexpr MagnitudeKind kind = Held ? MagnitudeKind::Larger : MagnitudeKind::Written;
    floatMagnitudesWideIn<kind, false>(spectrum, magnitude, nullptr, bins, scale);
}

__attribute__((target("avx"))) void firstFloatMagnitudesCopiedWide(const std::complex<float> *spectrum,
                                                                   double *magnitude, float *floats, int bins,
                                                                   double scale)
{
    floatMagnitudesWideIn<MagnitudeKind::Written, true>(spectrum, magnitude, floats, bins, scale);
}

// Four complex floats in reverse order: z0, z1 | z2, z3 becomes z3, z2 | z1, z0.
[[gnu::always_inline]] inline __attribute__((target("avx"))) __m256 reversedPairs(__m256 w)
{
    const __m256d pairs = _mm256_castps_pd(w);
    return _mm256_castpd_ps(_mm256_permute_pd(_mm256_permute2f128_pd(pairs, pairs, 1), 0b0101));
}

// Eight bins a step as the plain row: the bins and their partners, the partners' complex order reversed, are
// split into real and imaginary lanes as bins k, k+1, k+4, k+5 | k+2, k+3, k+6, k+7, and put back in bin order
// at the end.
__attribute__((target("avx"))) void floatPairMagnitudesWide(const std::complex<float> *transform, int size,
                                                            double *magnitude, float *floats, int bins, double scale)
{
    const auto *p = reinterpret_cast<const float *>(transform);
    const float half = float(0.5 * scale);
    const __m256 halves = _mm256_set1_ps(half), sign = _mm256_set1_ps(-0.0f);
    int k = 1;
    for (; k + 7 < bins; k += 8) {
        const __m256 z0 = _mm256_loadu_ps(p + 2 * k), z1 = _mm256_loadu_ps(p + 2 * k + 8);
        const float *partners = p + 2 * (size - k - 7);
        const __m256 r0 = reversedPairs(_mm256_loadu_ps(partners + 8)), r1 = reversedPairs(_mm256_loadu_ps(partners));
        const __m256 a = _mm256_shuffle_ps(z0, z1, 0x88), b = _mm256_shuffle_ps(z0, z1, 0xdd);
        const __m256 c = _mm256_shuffle_ps(r0, r1, 0x88), d = _mm256_shuffle_ps(r0, r1, 0xdd);
        const __m256 cross = _mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, d)));
        const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b)),
                                         _mm256_add_ps(_mm256_mul_ps(c, c), _mm256_mul_ps(d, d)));
        const __m256 v = _mm256_mul_ps(_mm256_sqrt_ps(_mm256_add_ps(sum, _mm256_add_ps(cross, cross))), halves);
        const __m128d low = _mm_castps_pd(_mm256_castps256_ps128(v)), high = _mm_castps_pd(_mm256_extractf128_ps(v, 1));
        const __m128 first = _mm_castpd_ps(_mm_unpacklo_pd(low, high));
        const __m128 second = _mm_castpd_ps(_mm_unpackhi_pd(low, high));
        _mm_storeu_ps(floats + k, first);
        _mm_storeu_ps(floats + k + 4, second);
        _mm256_storeu_pd(magnitude + k, _mm256_cvtps_pd(first));
        _mm256_storeu_pd(magnitude + k + 4, _mm256_cvtps_pd(second));
    }
    pairMagnitudesFrom(p, size, magnitude, floats, k, bins, half);
}
#endif

} // namespace

ResonanceSpectrumRows resonanceSpectrumRows(bool wide)
{
#if defined(PARV_SPECTRUM_WIDE)
    if (wide && parv::cpuHasAvx())
        return {windowWide,
                floatWindowWide,
                magnitudesWide<true>,
                magnitudesWide<false>,
                floatMagnitudesWide<true>,
                floatMagnitudesWide<false>,
                firstMagnitudesCopiedWide,
                firstFloatMagnitudesCopiedWide,
                powersWide,
                largerMagnitudesWide,
                floatPairWindowWide,
                floatPairMagnitudesWide,
                sameSourceWide,
                parv::cpuHasAvx2() ? naturalLogsWide : naturalLogsPlain,
                parv::cpuHasAvx2() ? displayWide : displayPlain};
#endif
    return {windowPlain<double, double>,
            windowPlain<float, float>,
            magnitudesPlain<true>,
            magnitudesPlain<false>,
            floatMagnitudesPlain<true>,
            floatMagnitudesPlain<false>,
            firstMagnitudesCopiedPlain,
            firstFloatMagnitudesCopiedPlain,
            powersPlain,
            largerMagnitudesPlain,
            floatPairWindowPlain,
            floatPairMagnitudesPlain,
            sameSourcePlain,
            naturalLogsPlain,
            displayPlain};
}

} // namespace parv::effects
