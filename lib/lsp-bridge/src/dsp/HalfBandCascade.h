#pragma once

// Oversampling of one channel by 2, 4 or 8 through a cascade of half-band stages, each doubling
// (or halving) the rate. In a half-band filter every other tap is zero and the centre tap is one
// half: going up, one of each pair of outputs is an input sample as it is and the other a short
// symmetric dot product; going down, only the kept outputs are computed. The first stage carries
// the sharp transition at the base rate's Nyquist; later stages only have to clear images far
// above it and are short. Against one polyphase filter of equal rejection that is several times
// fewer multiply-adds.
//
// Each stage delays by a whole number of its own samples; a short delay pads the total to exactly
// `delay` base-rate samples each way, so the cascade can stand in for a filter of that delay.
//
// No allocation anywhere: the histories are fixed arrays.

#include "dsp/HalfBandConvolve.h"

#include <cstdint>

namespace parv::lsp::dsp {

class HalfBandCascade {
public:
    static constexpr int kMaxStages = 3;
    static constexpr uint32_t kMaxHalfTaps = 36; // nonzero taps on one side of a stage's centre

    struct Design {
        uint32_t halfTaps[kMaxStages]; // per stage, first (base rate) first; even, and the third a multiple of 4
        double beta;                   // Kaiser window
    };

    // factor 2, 4 or 8; delay in base-rate samples, at least what the stages need. False otherwise.
    bool configure(uint32_t factor, const Design& design, uint32_t delay);
    void reset();

    uint32_t factor() const { return factor_; }

    // Blocks of any length: `frames` base-rate samples to or from factor x frames.
    void upsample(const float* in, float* out, uint32_t frames);
    void downsample(const float* in, float* out, uint32_t frames);
    // Per base-rate sample, the largest magnitude among its `factor` upsampled points: what upsample
    // gives, without interleaving the last stage's outputs only to search them again.
    void upsamplePeaks(const float* in, float* peaks, uint32_t frames);

private:
    // Blocks go through the stages in chunks of this many base-rate samples.
    static constexpr uint32_t kChunk = 64;
    static constexpr uint32_t kHistory = 2 * kMaxHalfTaps - 1;

    struct Stage {
        uint32_t halfTaps = 0;
        // The kernel over the 2 x halfTaps window of inputs around an interpolated point,
        // symmetric, summing to one half (the other half is the centre tap's).
        float kernel[2 * kMaxHalfTaps] = {};
        // Going up: the last 2 x halfTaps - 1 inputs, then the chunk's.
        float up[kHistory + 4 * kChunk] = {};
        // Going down: the last 2 x halfTaps - 1 odd inputs and halfTaps - 1 even ones, then the
        // chunk's.
        float odd[kHistory + 4 * kChunk] = {};
        float even[kMaxHalfTaps + 4 * kChunk] = {};
        // The processor's fastest form of the dot products, chosen by design (all give the same bits).
        halfband::Convolve convolve = halfband::convolveBaseline;
        halfband::PairPeaks pairPeaks = halfband::pairPeaks;

        void design(uint32_t halfTaps, double beta);
        void clear();
        // n inputs to 2n outputs; 2n inputs to n outputs. n at most 4 x kChunk.
        void interpolate(const float* in, uint32_t n, float* out);
        // Where the next n inputs go: an earlier stage writes there, and the copy is saved.
        float* line() { return up + 2 * halfTaps - 1; }
        // The same outputs reduced to the largest magnitude of each run of 2 x group.
        void interpolatePeaks(const float* in, uint32_t n, uint32_t group, float* peaks);
        void decimate(const float* in, uint32_t n, float* out);
    };

    // A plain delay line: up to the largest padding needed (at the high rate going down).
    struct Pad {
        static constexpr uint32_t kMax = 8 * 64;
        float ring[kMax] = {};
        uint32_t length = 0, pos = 0;
        float process(float x);
        // A block, into out; without padding answers in itself.
        const float* run(const float* in, float* out, uint32_t n);
    };

    uint32_t factor_ = 1;
    int stages_ = 0;
    Stage stage_[kMaxStages];
    Pad upPad_;   // base rate, before the first stage
    Pad downPad_; // high rate, before the last stage
};

} // namespace parv::lsp::dsp
