/*
 * Designs the filters and routes samples through them. configure picks a path: plain copying at
 * factor 1, the half-band cascade where it accepts the factor, otherwise a polyphase filter made
 * from one windowed sinc. On that last path the up-sampler runs chunks through phasePoints, one
 * branch per output phase, while the down-sampler runs the whole filter once per group. Both keep
 * history between calls, so blocks have to arrive in order, and prepare has to succeed before
 * configure can.
 */
#include "dsp/Oversampler.h"

#include "dsp/BlockOps.h"
#include "dsp/DspMath.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace parv::lsp::dsp {

namespace {

// A larger beta lowers the side lobes but widens the transition band, which High offsets with its
// longer filter.
double kaiserBeta(Oversampler::Quality q) { return q == Oversampler::Quality::High ? 14.5 : 9.6; }

// Half-band stages of each quality within the polyphase filter's delay (halfLengthFor): for
// every tone up to 0.396 of the base rate (where the polyphase filter is flat) at least its image
// rejection and flatness (about 107 dB and 142 dB, measured), and flat a little further up.
const HalfBandCascade::Design kHalfBand[] = {
    {{18, 8, 8}, 11.6},  // Low: 18 + 8 / 2 + 8 / 4 = 24 base-rate samples
    {{32, 12, 8}, 15.5}, // High: 32 + 12 / 2 + 8 / 4 = 40
};

} // namespace

bool Oversampler::prepare(uint32_t maxFactor, Quality maxQuality)
{
    maxFactor = std::clamp<uint32_t>(maxFactor, 1, kMaxFactor);
    const uint32_t half = halfLengthFor(maxQuality);
    const uint32_t taps = 2 * maxFactor * half + 1;
    const uint32_t phaseTaps = 2 * half + 1;
    try {
        coeffs_.assign(taps, 0.0f);
        phases_.assign(size_t(kMaxFactor) * phaseTaps, 0.0f);
        upHist_.assign(size_t(phaseTaps) + kChunk, 0.0f);
        points_.assign(size_t(kMaxFactor) * kChunk, 0.0f);
        downHist_.assign(2 * size_t(taps), 0.0f);
    } catch (const std::bad_alloc&) {
        // With a maximum factor of 0, configure refuses every factor until a later prepare
        // succeeds.
        maxFactor_ = maxHalf_ = 0;
        return false;
    }
    maxFactor_ = maxFactor;
    maxHalf_ = half;
    factor_ = 1;
    half_ = 0;
    return true;
}

bool Oversampler::configure(uint32_t factor, Quality quality)
{
    const uint32_t half = halfLengthFor(quality);
    if (factor < 1 || factor > maxFactor_ || half > maxHalf_)
        return false;
    factor_ = factor;
    half_ = half;
    halfBand_ = false;
    if (factor == 1) {
        reset();
        return true;
    }
    if (factor == 2 || factor == 4 || factor == 8) {
        // The cascade is given the same half length, so falling through to the polyphase filter
        // when it declines leaves the reported delay unchanged.
        halfBand_ = cascade_.configure(factor, kHalfBand[quality == Quality::High ? 1 : 0], half);
        if (halfBand_)
            return true;
    }
    // Factor 3 at High, for example: half is 40, so 241 taps centred on 120 and 81 taps per phase.
    // The odd length puts the centre on a tap, which keeps the delay whole.
    taps_ = 2 * factor * half + 1;
    phaseTaps_ = 2 * half + 1;
    const double beta = kaiserBeta(quality);
    const double center = double(factor * half);
    // Cut-off a little below the base rate's Nyquist so the transition band ends there.
    const double cutoff = 0.5 / double(factor) * 0.92;
    const double norm = besselI0(beta);
    double sum = 0.0;
    for (uint32_t i = 0; i < taps_; ++i) {
        const double t = double(i) - center;
        const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * t) / (M_PI * t);
        const double r = t / center;
        const double w = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        coeffs_[i] = float(sinc * w);
        sum += sinc * w;
    }
    // Dividing by the sum gives unity gain at DC whatever the window and truncation took away.
    for (uint32_t i = 0; i < taps_; ++i)
        coeffs_[i] = float(coeffs_[i] / sum);
    std::fill(phases_.begin(), phases_.end(), 0.0f);
    // Phase p's output at input n is the sum over k of x[n - k] x coeffs[p + k x factor].
    for (uint32_t p = 0; p < factor; ++p)
        for (uint32_t k = 0; k < phaseTaps_; ++k) {
            const uint32_t j = p + k * factor;
            // Stored reversed to match a line of inputs that runs oldest first. Only phase 0 fills
            // all its taps: at factor 3 and half 40, k = 80 gives j = 240 for p = 0, the last tap,
            // but 241 for p = 1, which becomes 0. Each branch holds about 1/factor of the unit
            // sum, hence the scaling.
            phases_[size_t(p) * phaseTaps_ + (phaseTaps_ - 1 - k)] = j < taps_ ? coeffs_[j] * float(factor) : 0.0f;
        }
    convolve_ = halfband::chooseConvolve();
    // Needed after a change of taps_: downPos_ could otherwise lie beyond the new length, and the
    // old history is laid out for another one.
    reset();
    return true;
}

void Oversampler::reset()
{
    cascade_.reset();
    std::fill(upHist_.begin(), upHist_.end(), 0.0f);
    std::fill(downHist_.begin(), downHist_.end(), 0.0f);
    downPos_ = 0;
}

void Oversampler::upsample(float x, float* out)
{
    upsample(&x, out, 1);
}

void Oversampler::phasePoints(const float* in, uint32_t n)
{
    const uint32_t history = phaseTaps_ - 1;
    float* line = upHist_.data();
    // New inputs follow the phaseTaps_ - 1 kept ones, so output i ends its window on in[i]. n may
    // not exceed kChunk, the room left in the line.
    std::copy_n(in, n, line + history);
    for (uint32_t p = 0; p < factor_; ++p)
        convolve_(phases_.data() + size_t(p) * phaseTaps_, phaseTaps_, line, n, points_.data() + size_t(p) * kChunk);
    // Moves the newest inputs to the front for the next chunk, once and after all phases have read
    // the line. The ranges may overlap; copying forward to a lower address is fine.
    std::copy_n(line + n, history, line);
}

float Oversampler::downsample(const float* in)
{
    if (factor_ == 1)
        return in[0];
    if (halfBand_) {
        float y;
        cascade_.downsample(in, &y, 1);
        return y;
    }
    float y = 0.0f;
    for (uint32_t i = 0; i < factor_; ++i) {
        // Runs backwards so that the newest sample comes first. Writing each sample twice, taps_
        // apart, keeps taps_ samples contiguous from any downPos_, with no wrap in the loop below.
        downPos_ = downPos_ == 0 ? taps_ - 1 : downPos_ - 1;
        downHist_[downPos_] = in[i];
        downHist_[downPos_ + taps_] = in[i];
        if (i == 0) {
            // Aligned with the group's first sample, so the round trip delay is a whole number
            // of base-rate samples.
            const float* h = downHist_.data() + downPos_;
            for (uint32_t j = 0; j < taps_; ++j)
                y += h[j] * coeffs_[j];
        }
    }
    return y;
}

void Oversampler::upsample(const float* in, float* out, uint32_t frames)
{
    if (factor_ == 1) {
        std::copy_n(in, frames, out);
        return;
    }
    if (halfBand_) {
        cascade_.upsample(in, out, frames);
        return;
    }
    // out must not overlap in here: at factor 3 the first chunk of 64 writes 192 values, which
    // would cover inputs not yet read.
    phaseChunks(in, frames, [&](uint32_t done, uint32_t n) {
        float* y = out + size_t(done) * factor_;
        for (uint32_t p = 0; p < factor_; ++p) {
            const float* from = points_.data() + size_t(p) * kChunk;
            for (uint32_t i = 0; i < n; ++i)
                y[size_t(i) * factor_ + p] = from[i];
        }
    });
}

void Oversampler::upsamplePeaks(const float* in, float* peaks, uint32_t frames)
{
    if (factor_ == 1) {
        std::copy_n(in, frames, peaks);
        magnitude(peaks, frames);
        return;
    }
    if (halfBand_) {
        cascade_.upsamplePeaks(in, peaks, frames);
        return;
    }
    phaseChunks(in, frames, [&](uint32_t done, uint32_t n) {
        float* y = peaks + done;
        // Phase 0 sets the starting magnitude and the other phases can only raise it.
        std::copy_n(points_.data(), n, y);
        magnitude(y, n);
        for (uint32_t p = 1; p < factor_; ++p)
            raiseToMagnitude(y, points_.data() + size_t(p) * kChunk, n);
    });
}

void Oversampler::downsample(const float* in, float* out, uint32_t frames)
{
    if (halfBand_) {
        cascade_.downsample(in, out, frames);
        return;
    }
    for (uint32_t i = 0; i < frames; ++i)
        out[i] = downsample(in + size_t(i) * factor_);
}

} // namespace parv::lsp::dsp
