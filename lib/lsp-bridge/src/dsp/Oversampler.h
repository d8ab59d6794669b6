#pragma once

// Integer-factor oversampling of one channel with linear-phase FIR filters (Kaiser-windowed
// sinc): factors 2, 4 and 8 through a cascade of half-band stages, 3 and 6 through one polyphase
// filter. The up-sampler turns one sample into `factor` samples; the down-sampler turns `factor`
// samples back into one. Each direction delays by halfLength() base-rate samples exactly, so a
// round trip delays by 2 x halfLength().
//
// prepare allocates for the largest factor and quality; configure only recomputes coefficients
// into that room (no allocation); reset clears history; upsample/downsample only compute.

#include "dsp/HalfBandCascade.h"

#include <cstdint>
#include <vector>

namespace parv::lsp::dsp {

class Oversampler {
public:
    enum class Quality { Low, High }; // about 96 dB and 140 dB of image rejection

    static constexpr uint32_t kMaxFactor = 8;

    static uint32_t halfLengthFor(Quality q) { return q == Quality::High ? 40u : 24u; }

    bool prepare(uint32_t maxFactor, Quality maxQuality);
    // factor 1 passes samples through with no delay. False when factor or quality exceed prepare's.
    bool configure(uint32_t factor, Quality quality);
    void reset();

    uint32_t factor() const { return factor_; }
    // Whether each sample's first upsampled point is that sample itself, delayed (the half-band
    // stages pass their inputs through); the polyphase filter only comes near it.
    bool passesSamples() const { return factor_ == 1 || halfBand_; }
    uint32_t halfLength() const { return factor_ > 1 ? half_ : 0; }

    void upsample(float x, float* out);
    float downsample(const float* in);
    // The same over a block: `frames` base-rate samples to or from factor x frames.
    void upsample(const float* in, float* out, uint32_t frames);
    void downsample(const float* in, float* out, uint32_t frames);
    // Per base-rate sample, the largest magnitude among its `factor` upsampled points (|in| at
    // factor 1): the same points as upsample, which it advances in the same way.
    void upsamplePeaks(const float* in, float* peaks, uint32_t frames);

private:
    uint32_t factor_ = 1;
    uint32_t half_ = 0;
    bool halfBand_ = false; // factor 2, 4 or 8: the cascade below does the work
    HalfBandCascade cascade_;
    uint32_t maxFactor_ = 0;
    uint32_t maxHalf_ = 0;
    uint32_t taps_ = 0;           // filter length 2 * factor * half + 1
    uint32_t phaseTaps_ = 0;      // taps per polyphase branch: 2 * half + 1
    std::vector<float> coeffs_;   // taps_ coefficients, unity DC gain
    // Blocks go through the polyphase filter in chunks of this many base-rate samples.
    static constexpr uint32_t kChunk = 64;
    // Each phase's branch for the line of inputs oldest first (its taps reversed), scaled by factor:
    // every phase is a block convolution of its own.
    std::vector<float> phases_;   // kMaxFactor x phaseTaps
    std::vector<float> upHist_;   // the last phaseTaps - 1 inputs, then a chunk's
    std::vector<float> points_;   // kMaxFactor x kChunk: a chunk's outputs, phase by phase
    halfband::Convolve convolve_ = halfband::convolveBaseline;
    std::vector<float> downHist_; // 2 x taps

    // One chunk of the polyphase filter into points_.
    void phasePoints(const float* in, uint32_t n);
    // The block a chunk at a time through phasePoints, each then handed to use(done, n).
    template <class Use>
    void phaseChunks(const float* in, uint32_t frames, Use use)
    {
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = frames - done < kChunk ? frames - done : kChunk;
            phasePoints(in + done, n);
            use(done, n);
            done += n;
        }
    }
    uint32_t downPos_ = 0;
};

} // namespace parv::lsp::dsp
