#pragma once

// Attack/release follower of a detected level, with hold and a release threshold. Times are in
// milliseconds and mean the time to cover 1/sqrt(2) (about 70.7 %) of a step at the configured
// rate, as the LSP compressors define them.
// Real-time safe: no allocation anywhere.

#include <cstdint>

namespace parv::lsp::dsp {

class EnvelopeFollower {
public:
    // releaseLevel: below this envelope level the follower falls with the attack time (a quiet
    // sidechain lets go quickly); 0 keeps the release time everywhere.
    void configure(double rate, float attackMs, float releaseMs, float holdMs, float releaseLevel);
    void reset()
    {
        envelope_ = 0.0f;
        holdLeft_ = 0;
    }

    float process(float level)
    {
        if (level > envelope_) {
            envelope_ += (level - envelope_) * attack_;
            holdLeft_ = holdSamples_;
        } else if (holdLeft_ > 0) {
            --holdLeft_;
        } else {
            const float c = envelope_ > releaseLevel_ ? release_ : attack_;
            envelope_ += (level - envelope_) * c;
            if (envelope_ < 1e-20f)
                envelope_ = 0.0f;
        }
        return envelope_;
    }

    // The same over a block; out may be level.
    void process(const float* level, float* out, uint32_t frames);

    float envelope() const { return envelope_; }

private:
    float attack_ = 1.0f;
    float release_ = 1.0f;
    float releaseLevel_ = 0.0f;
    uint32_t holdSamples_ = 0;
    uint32_t holdLeft_ = 0;
    float envelope_ = 0.0f;
};

} // namespace parv::lsp::dsp
