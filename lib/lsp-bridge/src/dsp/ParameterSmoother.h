#pragma once

// Linear ramp from the value in force to a new target over a fixed time, so that a parameter
// change between blocks never steps the signal (no zipper noise). Real-time safe: no allocation.

#include <cstdint>

namespace parv::lsp::dsp {

class ParameterSmoother {
public:
    // Ramp length in milliseconds at this sample rate; keeps the current value.
    void setRamp(double rate, float rampMs);

    // Jumps to a value at once (preparation, reset).
    void snap(float value);

    // Starts a ramp toward value; a target equal to the current one stops any ramp there.
    void setTarget(float value);

    // Value for the next sample.
    float next()
    {
        if (remaining_ == 0)
            return current_;
        if (--remaining_ == 0)
            current_ = target_;
        else
            current_ += step_;
        return current_;
    }

    // The values of the next `frames` samples into out, as next() would give them; false, with out
    // untouched, when no ramp runs (every value is then current()).
    bool glide(float* out, uint32_t frames)
    {
        if (remaining_ == 0)
            return false;
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = next();
        return true;
    }

    float current() const { return current_; }
    float target() const { return target_; }
    bool ramping() const { return remaining_ != 0; }
    uint32_t rampSamples() const { return rampSamples_; }

private:
    float current_ = 0.0f;
    float target_ = 0.0f;
    float step_ = 0.0f;
    uint32_t remaining_ = 0;
    uint32_t rampSamples_ = 1;
};

// Sends each ramp to its target: at once on a module's first settings (snap), gliding after.
inline void retarget(ParameterSmoother* ramps, const float* targets, int count, bool snap)
{
    for (int i = 0; i < count; ++i) {
        if (snap)
            ramps[i].snap(targets[i]);
        else
            ramps[i].setTarget(targets[i]);
    }
}

} // namespace parv::lsp::dsp
