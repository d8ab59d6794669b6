/*
 * Smooths a detected level sample by sample: it rises with the attack coefficient, holds, then
 * falls. configure turns times into coefficients and leaves the running envelope alone. process
 * carries envelope_ and holdLeft_ across calls, so block boundaries do not show in the output.
 */
#include "dsp/EnvelopeFollower.h"

#include "dsp/DspMath.h"

namespace parv::lsp::dsp {

void EnvelopeFollower::configure(double rate, float attackMs, float releaseMs, float holdMs, float releaseLevel)
{
    attack_ = dynamicsCoefficient(attackMs, rate);
    release_ = dynamicsCoefficient(releaseMs, rate);
    holdSamples_ = uint32_t(msToSamples(holdMs, rate));
    // A shorter hold also cuts one already running: 100 samples left become 40 when the new hold
    // is 40.
    if (holdLeft_ > holdSamples_)
        holdLeft_ = holdSamples_;
    releaseLevel_ = releaseLevel > 0.0f ? releaseLevel : 0.0f;
}

void EnvelopeFollower::process(const float* level, float* out, uint32_t frames)
{
    // The state in locals: stores to out could alias the members, which would keep the envelope
    // going through memory on every sample.
    const float attack = attack_, release = release_, releaseLevel = releaseLevel_;
    const uint32_t holdSamples = holdSamples_;
    float envelope = envelope_;
    uint32_t holdLeft = holdLeft_;
    for (uint32_t i = 0; i < frames; ++i) {
        const float x = level[i];
        if (x > envelope) {
            envelope += (x - envelope) * attack;
            holdLeft = holdSamples;
        } else if (holdLeft > 0) {
            // A level equal to the envelope lands here too, so it uses up the hold instead of
            // renewing it.
            --holdLeft;
        } else {
            envelope += (x - envelope) * (envelope > releaseLevel ? release : attack);
            if (envelope < 1e-20f)
                envelope = 0.0f;
        }
        out[i] = envelope;
    }
    envelope_ = envelope;
    holdLeft_ = holdLeft;
}

} // namespace parv::lsp::dsp
