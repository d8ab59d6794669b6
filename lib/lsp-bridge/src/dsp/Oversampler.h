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
    uint32_t halfLength() const { return factor_ > 1 ? half_ : 0; }

    void upsample(float x, float* out);
    float downsample(const float* in);
    // The same over a block: `frames` base-rate samples to or from factor x frames.
    void upsample(const float* in, float* out, uint32_t frames);
    void downsample(const float* in, float* out, uint32_t frames);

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
    std::vector<float> phases_;   // phaseTaps x kMaxFactor (tap-major, so all phases advance together), scaled by factor
    std::vector<float> upHist_;   // 2 x phaseTaps (mirrored ring for contiguous reads)
    std::vector<float> downHist_; // 2 x taps
    uint32_t upPos_ = 0;
    uint32_t downPos_ = 0;
};

} // namespace parv::lsp::dsp
