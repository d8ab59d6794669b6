#pragma once

// The matcher's passes over a frame's bins and samples, one table per instruction set: four lanes
// everywhere (two for doubles), eight where the processor has AVX or AVX2 (four). Every form does each element's arithmetic as the scalar
// loop does (no fused or reordered operations), so the tables give bit-identical results. A module picks
// its table while configuring, never on a block.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace parv::lsp::dsp {

struct BandCurve;

struct SpectralPasses {
    // live[k] += ((re² + im²) - live[k]) · alpha for k in [from, to); bins holds re, im interleaved.
    void (*accumulatePower)(const float* bins, float* live, uint32_t from, uint32_t to, float alpha);
    // Bin k (re and im) times g[k] for k in [from, to).
    void (*applyGains)(float* bins, const float* g, uint32_t from, uint32_t to);
    // acc shifted one hop down, plus frame · window · norm; the shifted-in end starts from zero. n and
    // hop are multiples of eight.
    void (*overlapAdd)(float* acc, const float* frame, const float* window, float norm, uint32_t n, uint32_t hop);
    // The curve's rows (dsp/CurveRows.h): out = scale · log2(x), and out = exp2(x · factor).
    void (*scaledLog2Row)(const double* x, double* out, uint32_t count, double scale);
    void (*exp2Row)(const float* x, float* out, uint32_t count, float factor);
    // decibelRatioRow, quickExp2Row and bandDecibelsRow (dsp/CurveRows.h).
    void (*decibelRatioRow)(const float* refA, const float* refB, const float* inA, const float* inB, double sumRef,
                            double sumIn, double* out, uint32_t count, double scale);
    void (*quickExp2Row)(const float* x, float* out, uint32_t count, float factor);
    void (*bandDecibelsRow)(const double* mean, const double* tilted, uint32_t from, uint32_t to, const BandCurve& band,
                            float* out);
    // prefixSumRow and powerSumRow (dsp/CurveRows.h).
    void (*prefixSumRow)(const double* x, double* p, uint32_t count);
    // spanMeansFrom over [0, count) (dsp/CurveRows.h).
    void (*spanMeanRow)(const double* p, const uint64_t* span, const double* share, double* mean, uint32_t count);
    double (*powerSumRow)(const float* a, const float* b, uint32_t count);
    // The rows of two channels in one complex spectrum (dsp/PairedSpectrum.h).
    void (*windowPairRow)(const float* a, const float* b, const float* w, float* out, uint32_t count);
    void (*pairPowerRow)(const float* z, float* live, uint32_t n, float alpha, uint32_t channel);
    // Both channels' powers from one read, the second's blended in by blendPowerRow (n/2 + 1 bins each).
    void (*bothPowersRow)(const float* z, float* live, float* power, uint32_t n, float alpha);
    void (*blendPowerRow)(float* live, const float* power, uint32_t count, float alpha);
    void (*mirroredGainsRow)(float* z, const float* g, uint32_t n);
    void (*overlapAddPairRow)(float* first, float* second, const float* pair, const float* window, float norm,
                              uint32_t n, uint32_t hop);
    // A run of samples: out = in · gain, and the largest |out| (0 for none; in and out must not overlap).
    float (*gainRun)(const float* in, const float* gain, float* out, uint32_t count);
    // out = acc · gain, crossfaded where dry is not null: y + (dry - y) · mix; the largest |out|.
    float (*mixRun)(const float* acc, const float* gain, const float* dry, const float* mix, float* out, uint32_t count);
    // Gains g[from..to) one step toward t (g += (t - g) · alpha), landing on t within 1e-6; true when a gain
    // changed (bit for bit).
    bool (*glideRow)(float* g, const float* t, uint32_t from, uint32_t to, float alpha);
    // levelRow (dsp/CurveRows.h): the profile display's levels.
    void (*levelRow)(const float* a, const float* b, const uint32_t* bins, double mean, float* out, uint32_t count);
};

// The scalar loops themselves, which each form runs on the elements left over after its last full vector.
inline void accumulatePowerScalar(const float* bins, float* live, uint32_t from, uint32_t to, float alpha)
{
    for (uint32_t k = from; k < to; ++k) {
        const float re = bins[2 * k], im = bins[2 * k + 1];
        live[k] += ((re * re + im * im) - live[k]) * alpha;
    }
}
inline void applyGainsScalar(float* bins, const float* g, uint32_t from, uint32_t to)
{
    for (uint32_t k = from; k < to; ++k) {
        bins[2 * k] *= g[k];
        bins[2 * k + 1] *= g[k];
    }
}

// gainRun and mixRun from sample `from` on, their peak so far given.
inline float gainRunScalar(const float* in, const float* gain, float* out, uint32_t from, uint32_t count, float peak)
{
    for (uint32_t k = from; k < count; ++k) {
        const float x = in[k] * gain[k];
        peak = peak < std::fabs(x) ? std::fabs(x) : peak;
        out[k] = x;
    }
    return peak;
}
inline float mixRunScalar(const float* acc, const float* gain, const float* dry, const float* mix, float* out,
                          uint32_t from, uint32_t count, float peak)
{
    for (uint32_t k = from; k < count; ++k) {
        float y = acc[k] * gain[k];
        if (dry)
            y += (dry[k] - y) * mix[k];
        peak = peak < std::fabs(y) ? std::fabs(y) : peak;
        out[k] = y;
    }
    return peak;
}

inline bool glideScalar(float* g, const float* t, uint32_t from, uint32_t to, float alpha, bool moved)
{
    for (uint32_t k = from; k < to; ++k) {
        const float before = g[k];
        g[k] += (t[k] - g[k]) * alpha;
        if (std::fabs(t[k] - g[k]) < 1e-6f)
            g[k] = t[k];
        moved = moved || std::memcmp(&before, &g[k], sizeof before) != 0;
    }
    return moved;
}

// The four-lane table, and the widest the processor runs (asked once, on the first call).
const SpectralPasses& quadSpectralPasses();
const SpectralPasses& bestSpectralPasses();
// The eight-lane tables, or null where the build or the processor lacks AVX (AVX2): the same bits, AVX2
// doing the integer steps on whole registers.
const SpectralPasses* avxSpectralPasses();
const SpectralPasses* avx2SpectralPasses();

} // namespace parv::lsp::dsp
