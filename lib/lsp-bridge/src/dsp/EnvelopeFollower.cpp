#include "dsp/EnvelopeFollower.h"

#include "dsp/DspMath.h"

namespace parv::lsp::dsp {

void EnvelopeFollower::configure(double rate, float attackMs, float releaseMs, float holdMs, float releaseLevel)
{
    attack_ = dynamicsCoefficient(attackMs, rate);
    release_ = dynamicsCoefficient(releaseMs, rate);
    holdSamples_ = uint32_t(msToSamples(holdMs, rate));
    if (holdLeft_ > holdSamples_)
        holdLeft_ = holdSamples_;
    releaseLevel_ = releaseLevel > 0.0f ? releaseLevel : 0.0f;
}

} // namespace parv::lsp::dsp
