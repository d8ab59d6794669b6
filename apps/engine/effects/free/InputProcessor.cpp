// Audio thread: configure, process and reset; nothing allocates.

#include "effects/free/InputProcessor.h"

#include "effects/free/FreeEffectMath.h"

#include <cmath>

namespace parv::freefx {

// Scales each frame by a gliding gain and then sends it through band 0 of an Equalizer8 set up as
// a high-pass. configure only sets the goal; process moves gain_ a fraction of the remaining
// distance per frame, and reset jumps straight to it.
InputProcessor::InputProcessor(int sampleRate)
    : equalizer_((requireFreeRate(sampleRate), sampleRate)), smoothing_(smoothingCoefficient(sampleRate))
{
}

bool InputProcessor::configure(const InputSettings &s)
{
    const bool valid = std::isfinite(s.gainDb) && s.gainDb >= -60.0f && s.gainDb <= 24.0f && std::isfinite(s.cutoffHz)
                       && s.cutoffHz >= 20.0f && s.cutoffHz <= 300.0f
                       && (s.slope == 12 || s.slope == 24 || s.slope == 36 || s.slope == 48);
    if (!valid)
        return false;
    EqSettings eq; // bands 1..7 stay at their disabled defaults
    EqBand &hp = eq.bands[0];
    hp.enabled = s.enabled && s.highpass;
    hp.type = 3;
    hp.frequencyHz = s.cutoffHz;
    hp.slope = s.slope;
    // Runs before the members are assigned, so a refusal here leaves the gain and settings
    // unchanged.
    if (!equalizer_.configure(eq))
        return false;
    settings_ = s;
    // 20 dB becomes a factor of 10. Disabled means unity gain, reached by the same glide.
    gainTarget_ = s.enabled ? std::pow(10.0, s.gainDb / 20.0) : 1.0;
    return true;
}

void InputProcessor::process(float &left, float &right)
{
    gain_ += (gainTarget_ - gain_) * smoothing_;
    left = toSample(finiteOrZero(left) * gain_);
    right = toSample(finiteOrZero(right) * gain_);
    equalizer_.process(left, right);
}

void InputProcessor::reset()
{
    equalizer_.reset();
    gain_ = gainTarget_;
}

double InputProcessor::responseMagnitude(double f) const
{
    return gain_ * equalizer_.responseMagnitude(f);
}

} // namespace parv::freefx
