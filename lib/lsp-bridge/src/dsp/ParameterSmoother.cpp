/*
 * Sets up the linear ramps that next() in the header plays out.
 */
#include "dsp/ParameterSmoother.h"

#include <cmath>

namespace parv::lsp::dsp {

void ParameterSmoother::setRamp(double rate, float rampMs)
{
    const double n = std::floor(double(rampMs) * 0.001 * rate + 0.5);
    // At least one sample, since setTarget divides by it.
    rampSamples_ = n >= 1.0 ? uint32_t(n) : 1u;
}

void ParameterSmoother::snap(float value)
{
    current_ = target_ = value;
    step_ = 0.0f;
    remaining_ = 0;
}

void ParameterSmoother::setTarget(float value)
{
    // Repeating the target leaves a running ramp alone; restarting it each block would keep
    // stretching the glide.
    if (value == target_)
        return;
    target_ = value;
    if (value == current_) {
        remaining_ = 0;
        return;
    }
    remaining_ = rampSamples_;
    step_ = (target_ - current_) / float(rampSamples_);
}

} // namespace parv::lsp::dsp
