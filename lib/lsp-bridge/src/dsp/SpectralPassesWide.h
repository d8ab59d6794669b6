#pragma once

// The eight-lane forms of the matcher's passes, written once for the units built with AVX
// (dsp/SpectralPassesAvx.cpp) and AVX2 (dsp/SpectralPassesAvx2.cpp), without fused multiply-add, so
// every product and sum is rounded as the scalar loop rounds it. AVX2 only adds the integer steps on
// whole registers, which give the same bits. Internal linkage: each unit gets its own copy, kWide.

#include "dsp/CurveRows.h"
#include "dsp/PairedSpectrum.h"
#include "dsp/SpectralPasses.h"

#include <cfloat>
#include <cmath>
#include <immintrin.h>

namespace parv::lsp::dsp {

namespace {

// Eight floats from p and eight from p + 8 as two registers whose 128-bit halves pair p[0..3] with
// p[8..11] and p[4..7] with p[12..15]: an in-lane shuffle of the two then keeps bins in order.
void loadPaired(const float* p, __m256& first, __m256& second)
{
    first = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 8), 1);
    second = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4)), _mm_loadu_ps(p + 12), 1);
}

void accumulatePower(const float* bins, float* live, uint32_t from, uint32_t to, float alpha)
{
    const __m256 share = _mm256_set1_ps(alpha);
    uint32_t k = from;
    for (; k + 8 <= to; k += 8) {
        __m256 a, b;
        loadPaired(bins + 2 * k, a, b);
        const __m256 re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 power = _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im));
        const __m256 now = _mm256_loadu_ps(live + k);
        _mm256_storeu_ps(live + k, _mm256_add_ps(now, _mm256_mul_ps(_mm256_sub_ps(power, now), share)));
    }
    accumulatePowerScalar(bins, live, k, to, alpha);
}

void applyGains(float* bins, const float* g, uint32_t from, uint32_t to)
{
    uint32_t k = from;
    for (; k + 8 <= to; k += 8) {
        const __m256 gains = _mm256_loadu_ps(g + k);
        const __m256 low = _mm256_unpacklo_ps(gains, gains), high = _mm256_unpackhi_ps(gains, gains);
        float* p = bins + 2 * k;
        _mm256_storeu_ps(p, _mm256_mul_ps(_mm256_loadu_ps(p), _mm256_permute2f128_ps(low, high, 0x20)));
        _mm256_storeu_ps(p + 8, _mm256_mul_ps(_mm256_loadu_ps(p + 8), _mm256_permute2f128_ps(low, high, 0x31)));
    }
    applyGainsScalar(bins, g, k, to);
}

void overlapAdd(float* acc, const float* frame, const float* window, float norm, uint32_t n, uint32_t hop)
{
    const __m256 scale = _mm256_set1_ps(norm);
    auto windowed = [&](uint32_t k) {
        return _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(frame + k), _mm256_loadu_ps(window + k)), scale);
    };
    uint32_t k = 0;
    for (; k < n - hop; k += 8)
        _mm256_storeu_ps(acc + k, _mm256_add_ps(_mm256_loadu_ps(acc + k + hop), windowed(k)));
    for (; k < n; k += 8)
        _mm256_storeu_ps(acc + k, _mm256_add_ps(_mm256_setzero_ps(), windowed(k)));
}

// The curve's rows, the same code on four doubles a step.
void scaledLog2RowAvx(const double* x, double* out, uint32_t count, double scale) { scaledLog2Row(x, out, count, scale); }
void exp2RowAvx(const float* x, float* out, uint32_t count, float factor) { exp2Row(x, out, count, factor); }

// The integer steps on eight lanes: one 256-bit instruction with AVX2, each 128-bit half apart with AVX alone.
#if defined(__AVX2__)
__m256 subtractBits(__m256 v, int32_t c) { return _mm256_castsi256_ps(_mm256_sub_epi32(_mm256_castps_si256(v), _mm256_set1_epi32(c))); }
__m256i exponentBits(__m256 v) { return _mm256_srai_epi32(_mm256_castps_si256(v), 23); }
__m256 mantissaBits(__m256 v, int32_t mask, int32_t c)
{
    return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(mask)), _mm256_set1_epi32(c)));
}
__m256 exponentField(__m256 v, int32_t c)
{
    return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(_mm256_castps_si256(v), 23), _mm256_set1_epi32(c)));
}
#else
template <typename Step>
__m256 integerStep(__m256 v, Step step)
{
    const __m128i low = step(_mm_castps_si128(_mm256_castps256_ps128(v)));
    const __m128i high = step(_mm_castps_si128(_mm256_extractf128_ps(v, 1)));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_castsi128_ps(low)), _mm_castsi128_ps(high), 1);
}
__m256 subtractBits(__m256 v, int32_t c)
{
    return integerStep(v, [&](__m128i x) { return _mm_sub_epi32(x, _mm_set1_epi32(c)); });
}
__m256i exponentBits(__m256 v)
{
    return _mm256_castps_si256(integerStep(v, [](__m128i x) { return _mm_srai_epi32(x, 23); }));
}
__m256 mantissaBits(__m256 v, int32_t mask, int32_t c)
{
    return integerStep(v, [&](__m128i x) { return _mm_add_epi32(_mm_and_si128(x, _mm_set1_epi32(mask)), _mm_set1_epi32(c)); });
}
__m256 exponentField(__m256 v, int32_t c)
{
    return integerStep(v, [&](__m128i x) { return _mm_add_epi32(_mm_slli_epi32(x, 23), _mm_set1_epi32(c)); });
}
#endif

// A chunk of a row worked in passes: two rows of intermediate values and each step's lanes taken by the fast
// form, for up to kSize values (whole steps of eight).
struct Chunk {
    static constexpr uint32_t kSize = 256;
    alignas(32) float first[kSize], second[kSize];
    int taken[kSize / 8];
    // The steps of the chunk starting at i of count.
    static uint32_t steps(uint32_t i, uint32_t count) { return std::min(count - i, kSize) / 8; }
};

// The lanes of an eight-lane step the fast form did not take (their bits clear in `taken`) become NaN, for the
// library to work out after the row; returns 1, the row's note that some lane did.
template <typename Value>
int markForLibrary(Value* out, int taken)
{
    for (uint32_t lane = 0; lane < 8; ++lane)
        if (!(taken & (1 << lane)))
            out[lane] = NAN;
    return 1;
}

// decibelRatioRow eight bins a step, each lane as the scalar pass works it (dsp/CurveRows.h); the bins after the
// last full step, and the ratios the fast form cannot take, by the scalar row.
void ratioRowAvx(const float* refA, const float* refB, const float* inA, const float* inB, double sumRef,
                 double sumIn, double* out, uint32_t count, double scale)
{
    const float perRef = float(1.0 / sumRef), perIn = float(1.0 / sumIn);
    const bool both = refB && inB;
    uint32_t i = 0;
    int slow = 0; // lanes the fast form could not take
    if (std::isnormal(perRef) && std::isnormal(perIn) && (both || (!refB && !inB))) {
        const __m256 shareRef = _mm256_set1_ps(perRef), shareIn = _mm256_set1_ps(perIn), tiny = _mm256_set1_ps(1e-30f);
        const __m256 lowest = _mm256_set1_ps(FLT_MIN), highest = _mm256_set1_ps(FLT_MAX);
        const __m256d wideScale = _mm256_set1_pd(scale);
        constexpr int32_t kHalfRoot = 0x3f3504f3, kMantissa = 0x007fffff;
        // In chunks, three passes each: the shares' exponents and t, the series, then the sums in double. Each
        // pass's chain of dependent steps is short enough for the processor to overlap many bins; one pass of all
        // waits on itself.
        Chunk chunk; // t, then the fractions, and the exponents
        float* const chunkT = chunk.first;
        float* const chunkE = chunk.second;
        int* const taken = chunk.taken;
        for (; i + 8 <= count;) {
            const uint32_t steps = Chunk::steps(i, count);
            for (uint32_t s = 0; s < steps; ++s) {
                const uint32_t at = i + 8 * s;
                __m256 ref = _mm256_loadu_ps(refA + at), in = _mm256_loadu_ps(inA + at);
                if (both) {
                    ref = _mm256_add_ps(ref, _mm256_loadu_ps(refB + at));
                    in = _mm256_add_ps(in, _mm256_loadu_ps(inB + at));
                }
                const __m256 a = _mm256_add_ps(_mm256_mul_ps(ref, shareRef), tiny);
                const __m256 b = _mm256_add_ps(_mm256_mul_ps(in, shareIn), tiny);
                // quickLog2Ratio(a, b)
                const __m256 offsetA = subtractBits(a, kHalfRoot), offsetB = subtractBits(b, kHalfRoot);
                const __m256 e = _mm256_sub_ps(_mm256_cvtepi32_ps(exponentBits(offsetA)), _mm256_cvtepi32_ps(exponentBits(offsetB)));
                const __m256 ma = mantissaBits(offsetA, kMantissa, kHalfRoot), mb = mantissaBits(offsetB, kMantissa, kHalfRoot);
                _mm256_store_ps(chunkT + 8 * s, _mm256_div_ps(_mm256_sub_ps(ma, mb), _mm256_add_ps(ma, mb)));
                _mm256_store_ps(chunkE + 8 * s, e);
                const __m256 fast = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(a, lowest, _CMP_GE_OQ), _mm256_cmp_ps(a, highest, _CMP_LE_OQ)),
                                                  _mm256_and_ps(_mm256_cmp_ps(b, lowest, _CMP_GE_OQ), _mm256_cmp_ps(b, highest, _CMP_LE_OQ)));
                taken[s] = _mm256_movemask_ps(fast);
            }
            for (uint32_t s = 0; s < steps; ++s) {
                const __m256 t = _mm256_load_ps(chunkT + 8 * s);
                const __m256 t2 = _mm256_mul_ps(t, t);
                const __m256 t4 = _mm256_mul_ps(t2, t2);
                const __m256 t8 = _mm256_mul_ps(t4, t4);
                auto pair = [&](float c0, float c1) { return _mm256_add_ps(_mm256_set1_ps(c0), _mm256_mul_ps(t2, _mm256_set1_ps(c1))); };
                const __m256 low = _mm256_add_ps(pair(1.0f, 1.0f / 3), _mm256_mul_ps(t4, pair(1.0f / 5, 1.0f / 7)));
                const __m256 high = _mm256_add_ps(pair(1.0f / 9, 1.0f / 11), _mm256_mul_ps(t4, _mm256_set1_ps(1.0f / 13)));
                const __m256 series = _mm256_add_ps(low, _mm256_mul_ps(t8, high));
                _mm256_store_ps(chunkT + 8 * s, _mm256_mul_ps(t, _mm256_mul_ps(_mm256_set1_ps(2.8853900817779268f), series)));
            }
            for (uint32_t s = 0; s < steps; ++s, i += 8) {
                const __m256 fraction = _mm256_load_ps(chunkT + 8 * s), e = _mm256_load_ps(chunkE + 8 * s);
                const __m256d lowE = _mm256_cvtps_pd(_mm256_castps256_ps128(e)), highE = _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1));
                const __m256d lowFraction = _mm256_cvtps_pd(_mm256_castps256_ps128(fraction));
                const __m256d highFraction = _mm256_cvtps_pd(_mm256_extractf128_ps(fraction, 1));
                _mm256_storeu_pd(out + i, _mm256_mul_pd(wideScale, _mm256_add_pd(lowE, lowFraction)));
                _mm256_storeu_pd(out + i + 4, _mm256_mul_pd(wideScale, _mm256_add_pd(highE, highFraction)));
                // Lanes the fast form cannot take are rare: marked for the library afterwards.
                if (taken[s] != 0xff) [[unlikely]]
                    slow = markForLibrary(out + i, taken[s]);
            }
        }
    }
    decibelRatioRow(refA + i, refB ? refB + i : nullptr, inA + i, inB ? inB + i : nullptr, sumRef, sumIn, out + i,
                    count - i, scale);
    for (uint32_t j = 0; slow && j < i; ++j)
        if (std::isnan(out[j])) [[unlikely]]
            out[j] = scale * std::log2(powerRatio(refA, refB, inA, inB, j, sumRef, sumIn));
}

// quickExp2Row eight values a step, each lane as the scalar loop works it.
void quickPowerRowAvx(const float* x, float* out, uint32_t count, float factor)
{
    const __m256 scale = _mm256_set1_ps(factor), round = _mm256_set1_ps(12582912.0f), ln2 = _mm256_set1_ps(0.693147180559945f);
    const __m256 limit = _mm256_set1_ps(100.0f), sign = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f);
    uint32_t i = 0;
    int slow = 0; // lanes the fast form could not take
    // In chunks of two passes (as the ratio row): the reduced arguments and powers of two, then the series.
    Chunk chunk;
    float* const chunkZ = chunk.first;
    float* const chunkPower = chunk.second;
    int* const taken = chunk.taken;
    for (; i + 8 <= count;) {
        const uint32_t steps = Chunk::steps(i, count);
        for (uint32_t s = 0; s < steps; ++s) {
            const __m256 y = _mm256_mul_ps(_mm256_loadu_ps(x + i + 8 * s), scale);
            const __m256 shifted = _mm256_add_ps(y, round);
            const __m256 r = _mm256_sub_ps(y, _mm256_sub_ps(shifted, round));
            _mm256_store_ps(chunkZ + 8 * s, _mm256_mul_ps(r, ln2));
            _mm256_store_ps(chunkPower + 8 * s, exponentField(shifted, 127 << 23));
            taken[s] = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, y), limit, _CMP_LE_OQ));
        }
        for (uint32_t s = 0; s < steps; ++s, i += 8) {
            const __m256 z = _mm256_load_ps(chunkZ + 8 * s);
            const __m256 z2 = _mm256_mul_ps(z, z);
            const __m256 z4 = _mm256_mul_ps(z2, z2);
            auto pair = [&](float c0, float c1) { return _mm256_add_ps(_mm256_set1_ps(c0), _mm256_mul_ps(z, _mm256_set1_ps(c1))); };
            const __m256 low = _mm256_add_ps(pair(1.0f, 1.0f / 2), _mm256_mul_ps(z2, pair(1.0f / 6, 1.0f / 24)));
            const __m256 high = _mm256_add_ps(pair(1.0f / 120, 1.0f / 720), _mm256_mul_ps(z2, _mm256_set1_ps(1.0f / 5040)));
            const __m256 p = _mm256_add_ps(one, _mm256_mul_ps(z, _mm256_add_ps(low, _mm256_mul_ps(z4, high))));
            _mm256_storeu_ps(out + i, _mm256_mul_ps(p, _mm256_load_ps(chunkPower + 8 * s)));
            // Lanes beyond the fast form's range are rare: marked for the library afterwards.
            if (taken[s] != 0xff) [[unlikely]]
                slow = markForLibrary(out + i, taken[s]);
        }
    }
    quickExp2Row(x + i, out + i, count - i, factor);
    for (uint32_t j = 0; slow && j < i; ++j)
        if (std::isnan(out[j])) [[unlikely]]
            out[j] = std::exp2(x[j] * factor);
}

double powerSumAvx(const float* a, const float* b, uint32_t count) { return powerSumRow(a, b, count); }

// bandDecibelsRow four bins a step, each lane as the scalar loop works it: max(red, db) is red > db ? red : db,
// std::clamp's lower end (NaN kept), and min(amp, .) likewise its upper.
void bandRowAvx(const double* mean, const double* tilted, uint32_t from, uint32_t to, const BandCurve& band, float* out)
{
    const __m256d trim = _mm256_set1_pd(band.trim), red = _mm256_set1_pd(band.red), amp = _mm256_set1_pd(band.amp);
    const __m256d lowest = _mm256_set1_pd(band.lowest), highest = _mm256_set1_pd(band.highest);
    const __m256d blend = _mm256_set1_pd(band.blend);
    uint32_t k = from;
    for (; k + 4 <= to; k += 4) {
        __m256d db = _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(mean + k), _mm256_loadu_pd(tilted + k)), trim);
        db = _mm256_min_pd(amp, _mm256_max_pd(red, db));
        db = _mm256_min_pd(highest, _mm256_max_pd(lowest, db));
        _mm_storeu_ps(out + k, _mm256_cvtpd_ps(_mm256_mul_pd(db, blend)));
    }
    bandDecibelsRow(mean, tilted, k, to, band, out);
}

// spanMeansFrom four bins a step: each share and mean moved as one vector (the scalar loop spends a load and a
// store on every bin), the same subtraction and product per lane.
void spanMeansAvx(const double* p, const uint64_t* span, const double* share, double* mean, uint32_t count)
{
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128i s01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(span + k));
        const __m128i s23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(span + k + 2));
        auto ends = [&](__m128i s, __m128d& high, __m128d& low) {
            const uint64_t e0 = uint64_t(_mm_cvtsi128_si64(s)), e1 = uint64_t(_mm_extract_epi64(s, 1));
            high = _mm_loadh_pd(_mm_load_sd(p + uint32_t(e0 >> 32)), p + uint32_t(e1 >> 32));
            low = _mm_loadh_pd(_mm_load_sd(p + uint32_t(e0)), p + uint32_t(e1));
        };
        __m128d high01, low01, high23, low23;
        ends(s01, high01, low01);
        ends(s23, high23, low23);
        const __m256d high = _mm256_insertf128_pd(_mm256_castpd128_pd256(high01), high23, 1);
        const __m256d low = _mm256_insertf128_pd(_mm256_castpd128_pd256(low01), low23, 1);
        _mm256_storeu_pd(mean + k, _mm256_mul_pd(_mm256_sub_pd(high, low), _mm256_loadu_pd(share + k)));
    }
    spanMeansFrom(p, span, share, mean, k, count);
}

// Rows r0..r3 of a 4 × 4 block of doubles become its columns (and back again).
void transposed(__m256d& r0, __m256d& r1, __m256d& r2, __m256d& r3)
{
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
    r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
    r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// prefixSumRow with the four runs as the four lanes of one sum: four steps of every run at a time, read and
// written through a transposed block, each lane adding as its run's scalar sum adds.
void prefixSumsAvx(const double* x, double* p, uint32_t count)
{
    const uint32_t run = count / 4;
    __m256d sum = _mm256_setzero_pd();
    uint32_t j = 0;
    for (; j + 4 <= run; j += 4) {
        __m256d a = _mm256_loadu_pd(x + j), b = _mm256_loadu_pd(x + run + j), c = _mm256_loadu_pd(x + 2 * run + j),
                d = _mm256_loadu_pd(x + 3 * run + j);
        transposed(a, b, c, d);
        a = sum = _mm256_add_pd(sum, a);
        b = sum = _mm256_add_pd(sum, b);
        c = sum = _mm256_add_pd(sum, c);
        d = sum = _mm256_add_pd(sum, d);
        transposed(a, b, c, d);
        _mm256_storeu_pd(p + j + 1, a);
        _mm256_storeu_pd(p + run + j + 1, b);
        _mm256_storeu_pd(p + 2 * run + j + 1, c);
        _mm256_storeu_pd(p + 3 * run + j + 1, d);
    }
    double sums[4];
    _mm256_storeu_pd(sums, sum);
    prefixSumsFrom(x, p, count, sums, j);
}

// The paired rows (dsp/PairedSpectrum.h) eight bins or samples a step, each lane as the scalar loop works it.
// 8 floats in reverse order.
__m256 reversed(__m256 v)
{
    const __m256 within = _mm256_permute_ps(v, _MM_SHUFFLE(0, 1, 2, 3));
    return _mm256_permute2f128_ps(within, within, 0x01);
}

void windowPairAvx(const float* a, const float* b, const float* w, float* out, uint32_t count)
{
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 window = _mm256_loadu_ps(w + i);
        const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(a + i), window), y = _mm256_mul_ps(_mm256_loadu_ps(b + i), window);
        const __m256 low = _mm256_unpacklo_ps(x, y), high = _mm256_unpackhi_ps(x, y);
        _mm256_storeu_ps(out + 2 * i, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_storeu_ps(out + 2 * i + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
    windowPairRow(a + i, b + i, w + i, out + 2 * i, count - i);
}

// Bins k..k+7 of z and, reversed to line up with them, bins n-k..n-k-7: the real and imaginary parts of each.
struct BinPairs {
    __m256 a, b, c, d;
};
BinPairs binPairs(const float* z, uint32_t n, uint32_t k)
{
    __m256 p, q;
    loadPaired(z + 2 * k, p, q);
    BinPairs x;
    x.a = _mm256_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0));
    x.b = _mm256_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1));
    loadPaired(z + 2 * (n - k - 7), p, q);
    x.c = reversed(_mm256_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0)));
    x.d = reversed(_mm256_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1)));
    return x;
}
// |X|² of a channel's eight bins, as pairPowers works it.
__m256 channelPower(const BinPairs& x, uint32_t channel)
{
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 re = _mm256_mul_ps(half, channel == 0 ? _mm256_add_ps(x.a, x.c) : _mm256_add_ps(x.b, x.d));
    const __m256 im = _mm256_mul_ps(half, channel == 0 ? _mm256_sub_ps(x.b, x.d) : _mm256_sub_ps(x.a, x.c));
    return _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im));
}
// live + (power - live) · share, stored over live.
void blendInto(float* live, __m256 power, __m256 share)
{
    const __m256 now = _mm256_loadu_ps(live);
    _mm256_storeu_ps(live, _mm256_add_ps(now, _mm256_mul_ps(_mm256_sub_ps(power, now), share)));
}

// Bin 0 and the bins after the last full step as the scalar loops.
void pairPowerAvx(const float* z, float* live, uint32_t n, float alpha, uint32_t channel)
{
    const __m256 share = _mm256_set1_ps(alpha);
    uint32_t k = 1;
    for (; k + 8 <= n / 2; k += 8)
        blendInto(live + k, channelPower(binPairs(z, n, k), channel), share);
    pairPowerRow(z, live, n, alpha, channel, 0, 1);
    pairPowerRow(z, live, n, alpha, channel, k, n / 2 + 1);
}

void bothPowersAvx(const float* z, float* live, float* power, uint32_t n, float alpha)
{
    const __m256 share = _mm256_set1_ps(alpha);
    uint32_t k = 1;
    for (; k + 8 <= n / 2; k += 8) {
        const BinPairs x = binPairs(z, n, k);
        blendInto(live + k, channelPower(x, 0), share);
        _mm256_storeu_ps(power + k, channelPower(x, 1));
    }
    bothPairPowers(z, live, power, n, alpha, 0, 1);
    bothPairPowers(z, live, power, n, alpha, k, n / 2 + 1);
}

void blendPowerAvx(float* live, const float* power, uint32_t count, float alpha)
{
    const __m256 share = _mm256_set1_ps(alpha);
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8)
        blendInto(live + k, _mm256_loadu_ps(power + k), share);
    blendPowers(live, power, alpha, k, count);
}

void mirroredGainsAvx(float* z, const float* g, uint32_t n)
{
    applyGains(z, g, 0, n / 2 + 1);
    // From bin n/2 + 8 on, eight bins a step, each step's bins at a multiple of eight (aligned stores).
    uint32_t k = n / 2 + 1;
    for (; k < n && k < n / 2 + 8; ++k) {
        z[2 * k] *= g[n - k];
        z[2 * k + 1] *= g[n - k];
    }
    for (; k + 8 <= n; k += 8) {
        // g[n - k], g[n - k - 1], ... g[n - k - 7]
        const __m256 gains = reversed(_mm256_loadu_ps(g + n - k - 7));
        const __m256 low = _mm256_unpacklo_ps(gains, gains), high = _mm256_unpackhi_ps(gains, gains);
        float* p = z + 2 * k;
        _mm256_storeu_ps(p, _mm256_mul_ps(_mm256_loadu_ps(p), _mm256_permute2f128_ps(low, high, 0x20)));
        _mm256_storeu_ps(p + 8, _mm256_mul_ps(_mm256_loadu_ps(p + 8), _mm256_permute2f128_ps(low, high, 0x31)));
    }
    for (; k < n; ++k) {
        z[2 * k] *= g[n - k];
        z[2 * k + 1] *= g[n - k];
    }
}

void overlapAddPairAvx(float* first, float* second, const float* pair, const float* window, float norm, uint32_t n,
                       uint32_t hop)
{
    const __m256 scale = _mm256_set1_ps(norm);
    uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m256 p, q;
        loadPaired(pair + 2 * k, p, q);
        const __m256 w = _mm256_loadu_ps(window + k);
        const __m256 x = _mm256_mul_ps(_mm256_mul_ps(_mm256_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0)), w), scale);
        const __m256 y = _mm256_mul_ps(_mm256_mul_ps(_mm256_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1)), w), scale);
        const bool shifted = k < n - hop; // n - hop is a multiple of eight
        const __m256 before0 = shifted ? _mm256_loadu_ps(first + k + hop) : _mm256_setzero_ps();
        const __m256 before1 = shifted ? _mm256_loadu_ps(second + k + hop) : _mm256_setzero_ps();
        _mm256_storeu_ps(first + k, _mm256_add_ps(before0, x));
        _mm256_storeu_ps(second + k, _mm256_add_ps(before1, y));
    }
    overlapAddPairRow(first, second, pair, window, norm, k, n, hop);
}

// The largest of eight lanes: the two halves' larger lanes, then those four in turn, as the scalar loop's
// std::max keeps them.
float largestLane(__m256 v)
{
    const __m128 four = _mm_max_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
    float lanes[4];
    _mm_storeu_ps(lanes, four);
    float best = lanes[0];
    for (float lane : lanes)
        best = best < lane ? lane : best;
    return best;
}

float gainRunAvx(const float* in, const float* gain, float* out, uint32_t count)
{
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 peak = _mm256_setzero_ps();
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(in + k), _mm256_loadu_ps(gain + k));
        peak = _mm256_max_ps(_mm256_andnot_ps(sign, x), peak);
        _mm256_storeu_ps(out + k, x);
    }
    return gainRunScalar(in, gain, out, k, count, largestLane(peak));
}

float mixRunAvx(const float* acc, const float* gain, const float* dry, const float* mix, float* out, uint32_t count)
{
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 peak = _mm256_setzero_ps();
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        __m256 y = _mm256_mul_ps(_mm256_loadu_ps(acc + k), _mm256_loadu_ps(gain + k));
        if (dry)
            y = _mm256_add_ps(y, _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(dry + k), y), _mm256_loadu_ps(mix + k)));
        peak = _mm256_max_ps(_mm256_andnot_ps(sign, y), peak);
        _mm256_storeu_ps(out + k, y);
    }
    return mixRunScalar(acc, gain, dry, mix, out, k, count, largestLane(peak));
}

bool glideAvx(float* g, const float* t, uint32_t from, uint32_t to, float alpha)
{
    const __m256 share = _mm256_set1_ps(alpha), near = _mm256_set1_ps(1e-6f), sign = _mm256_set1_ps(-0.0f);
    __m256 changed = _mm256_setzero_ps(); // the bits any step changed
    uint32_t k = from;
    for (; k + 8 <= to; k += 8) {
        const __m256 target = _mm256_loadu_ps(t + k), now = _mm256_loadu_ps(g + k);
        const __m256 next = _mm256_add_ps(now, _mm256_mul_ps(_mm256_sub_ps(target, now), share));
        const __m256 close = _mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(target, next)), near, _CMP_LT_OQ);
        const __m256 landed = _mm256_blendv_ps(next, target, close);
        changed = _mm256_or_ps(changed, _mm256_xor_ps(landed, now));
        _mm256_storeu_ps(g + k, landed);
    }
    const bool moved = !_mm256_testz_si256(_mm256_castps_si256(changed), _mm256_castps_si256(changed));
    return glideScalar(g, t, k, to, alpha, moved);
}

// The compiler runs levelRow's loops eight lanes wide here (gathering the powers where AVX2 can).
void levelsAvx(const float* a, const float* b, const uint32_t* bins, double mean, float* out, uint32_t count)
{
    levelRow(a, b, bins, mean, out, count);
}

const SpectralPasses kWide{accumulatePower, applyGains, overlapAdd, scaledLog2RowAvx, exp2RowAvx, ratioRowAvx, quickPowerRowAvx, bandRowAvx, prefixSumsAvx, spanMeansAvx, powerSumAvx, windowPairAvx, pairPowerAvx, bothPowersAvx, blendPowerAvx, mirroredGainsAvx, overlapAddPairAvx, gainRunAvx, mixRunAvx, glideAvx, levelsAvx};

} // namespace

} // namespace parv::lsp::dsp
