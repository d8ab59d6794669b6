/*
 * Supplies one implementation of each spectral pass, either as loops over four floats at a time or
 * by forwarding to shared row functions, and gathers them in a table of function pointers. Where a
 * vector loop has a scalar counterpart, that one continues from the index k the loop stopped at,
 * so such counts need not be multiples of four. Callers take this table directly or ask for the
 * best one available.
 */
#include "dsp/SpectralPasses.h"

#include "dsp/CurveRows.h"
#include "dsp/PairedSpectrum.h"

#include <parv/dsp/FloatQuad.h>

namespace parv::lsp::dsp {

namespace {

using parv::dsp::FloatQuad;

// Moves each live power the fraction alpha toward re² + im² of its bin: with live 1, a bin of 3 +
// 4i and alpha 0.25 the result is 1 + (25 - 1) * 0.25 = 7. Bins are interleaved, so bin k starts
// at float 2k.
void accumulatePower(const float* bins, float* live, uint32_t from, uint32_t to, float alpha)
{
    const FloatQuad share = FloatQuad::all(alpha);
    uint32_t k = from;
    for (; k + 4 <= to; k += 4) {
        FloatQuad re, im;
        FloatQuad::deinterleave(bins + 2 * k, re, im);
        const FloatQuad now = FloatQuad::load(live + k);
        (now + ((re * re + im * im) - now) * share).store(live + k);
    }
    accumulatePowerScalar(bins, live, k, to, alpha);
}

void applyGains(float* bins, const float* g, uint32_t from, uint32_t to)
{
    uint32_t k = from;
    for (; k + 4 <= to; k += 4) {
        FloatQuad low, high;
        const FloatQuad gains = FloatQuad::load(g + k);
        // Doubles each gain to g0 g0 g1 g1 and g2 g2 g3 g3, so that a bin's real and imaginary
        // parts are scaled alike.
        FloatQuad::interleave(gains, gains, low, high);
        (FloatQuad::load(bins + 2 * k) * low).store(bins + 2 * k);
        (FloatQuad::load(bins + 2 * k + 4) * high).store(bins + 2 * k + 4);
    }
    applyGainsScalar(bins, g, k, to);
}

// Shifts the accumulator down by hop while adding the windowed frame. Going upward is essential,
// as each step reads hop floats ahead of where it writes. There is no scalar tail: hop and n - hop
// must be multiples of four, and hop at most n. With n = 8 and hop = 4, acc[0..3] becomes the old
// acc[4..7] plus the new frame's first half.
void overlapAdd(float* acc, const float* frame, const float* window, float norm, uint32_t n, uint32_t hop)
{
    const FloatQuad scale = FloatQuad::all(norm);
    auto windowed = [&](uint32_t k) { return FloatQuad::load(frame + k) * FloatQuad::load(window + k) * scale; };
    uint32_t k = 0;
    for (; k < n - hop; k += 4)
        (FloatQuad::load(acc + k + hop) + windowed(k)).store(acc + k);
    // The last hop slots have no earlier frame to add to, so they start from zero.
    for (; k < n; k += 4)
        (FloatQuad::all(0.0f) + windowed(k)).store(acc + k);
}

void log2Row(const double* x, double* out, uint32_t count, double scale) { scaledLog2Row(x, out, count, scale); }
void powerRow(const float* x, float* out, uint32_t count, float factor) { exp2Row(x, out, count, factor); }

void ratioRow(const float* refA, const float* refB, const float* inA, const float* inB, double sumRef,
                 double sumIn, double* out, uint32_t count, double scale)
{
    decibelRatioRow(refA, refB, inA, inB, sumRef, sumIn, out, count, scale);
}
void quickPowerRow(const float* x, float* out, uint32_t count, float factor)
{
    quickExp2Row(x, out, count, factor);
}
void bandRow(const double* mean, const double* tilted, uint32_t from, uint32_t to, const BandCurve& band, float* out)
{
    bandDecibelsRow(mean, tilted, from, to, band, out);
}

void prefixSums(const double* x, double* p, uint32_t count) { prefixSumRow(x, p, count); }
void spanMeans(const double* p, const uint64_t* span, const double* share, double* mean, uint32_t count)
{
    spanMeansFrom(p, span, share, mean, 0, count);
}
double powerSum(const float* a, const float* b, uint32_t count) { return powerSumRow(a, b, count); }

// The paired rows, as the compiler vectorises them for this unit.
void windowPair(const float* a, const float* b, const float* w, float* out, uint32_t count)
{
    windowPairRow(a, b, w, out, count);
}
void pairPower(const float* z, float* live, uint32_t n, float alpha, uint32_t channel)
{
    // The transform of a real signal mirrors itself above n / 2, so bins 0 to n / 2 suffice: 513
    // of them for n = 1024.
    pairPowerRow(z, live, n, alpha, channel, 0, n / 2 + 1);
}
void bothPowers(const float* z, float* live, float* power, uint32_t n, float alpha)
{
    bothPairPowers(z, live, power, n, alpha, 0, n / 2 + 1);
}
void blendPower(float* live, const float* power, uint32_t count, float alpha)
{
    blendPowers(live, power, alpha, 0, count);
}
void mirroredGains(float* z, const float* g, uint32_t n)
{
    mirroredGainsRow(z, g, n);
}
void overlapAddPair(float* first, float* second, const float* pair, const float* window, float norm, uint32_t n,
                    uint32_t hop)
{
    overlapAddPairRow(first, second, pair, window, norm, 0, n, hop);
}

float gainRun(const float* in, const float* gain, float* out, uint32_t count)
{
    FloatQuad peak = FloatQuad::all(0.0f);
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const FloatQuad x = FloatQuad::load(in + k) * FloatQuad::load(gain + k);
        peak = max(peak, abs(x));
        x.store(out + k);
    }
    // The vector peak seeds the scalar rest, so the returned magnitude covers the whole run.
    return gainRunScalar(in, gain, out, k, count, peak.largest());
}
float mixRun(const float* acc, const float* gain, const float* dry, const float* mix, float* out, uint32_t count)
{
    FloatQuad peak = FloatQuad::all(0.0f);
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        FloatQuad y = FloatQuad::load(acc + k) * FloatQuad::load(gain + k);
        // Without dry the mix is not read here. Mix 0 keeps the processed signal and 1 gives dry:
        // y = 0.5, dry = 1 and mix = 0.25 yield 0.625.
        if (dry)
            y = y + (FloatQuad::load(dry + k) - y) * FloatQuad::load(mix + k);
        peak = max(peak, abs(y));
        y.store(out + k);
    }
    return mixRunScalar(acc, gain, dry, mix, out, k, count, peak.largest());
}

// Steps each gain the fraction alpha toward its target and reports whether a value changed.
bool glide(float* g, const float* t, uint32_t from, uint32_t to, float alpha)
{
    const FloatQuad share = FloatQuad::all(alpha), near = FloatQuad::all(1e-6f);
    bool moved = false;
    uint32_t k = from;
    for (; k + 4 <= to; k += 4) {
        const FloatQuad target = FloatQuad::load(t + k), now = FloatQuad::load(g + k);
        const FloatQuad next = now + (target - now) * share;
        // Landing exactly on the target once within 1e-6 ends the approach, so a settled row
        // reports no movement.
        const FloatQuad landed = chooseLess(abs(target - next), near, target, next);
        moved = moved || differs(landed, now);
        landed.store(g + k);
    }
    return glideScalar(g, t, k, to, alpha, moved);
}

void levels(const float* a, const float* b, const uint32_t* bins, double mean, float* out, uint32_t count)
{
    levelRow(a, b, bins, mean, out, count);
}

// Filled by position, so the order must match the struct's members; powerRow and quickPowerRow
// share a signature and would swap without a compile error.
const SpectralPasses kQuad{accumulatePower, applyGains, overlapAdd, log2Row, powerRow, ratioRow, quickPowerRow, bandRow, prefixSums, spanMeans, powerSum, windowPair, pairPower, bothPowers, blendPower, mirroredGains, overlapAddPair, gainRun, mixRun, glide, levels};

} // namespace

const SpectralPasses& quadSpectralPasses()
{
    return kQuad;
}

const SpectralPasses& bestSpectralPasses()
{
    // Chosen once, on the first call: AVX2 if offered, else AVX, else the table above.
    static const SpectralPasses* const best = avx2SpectralPasses() ? avx2SpectralPasses() : avxSpectralPasses();
    return best ? *best : kQuad;
}

} // namespace parv::lsp::dsp
