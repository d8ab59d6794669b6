#pragma once

// "free.input": a smoothed input gain followed by a Butterworth high-pass (the equaliser's first band).
// Construction may throw; configure, process and reset run on the audio thread without allocating.

#include "effects/free/Equalizer8.h"

#include <cstdint>

namespace parv::freefx {

struct InputSettings {
    bool enabled = true;
    bool highpass = false;
    float gainDb = 0.0f;     // -60..24
    float cutoffHz = 80.0f;  // 20..300
    std::int32_t slope = 12; // 12, 24, 36 or 48 dB per octave
};

class InputProcessor {
public:
    // Throws std::invalid_argument "free effects require 44.1/48/96 kHz" for any other rate.
    explicit InputProcessor(int sampleRate);

    // False, with nothing changed, for a field out of range.
    bool configure(const InputSettings &settings);
    void reset();
    void process(float &left, float &right);
    // Current gain times the heard high-pass response; 0 for a negative, non-finite or above-Nyquist f.
    double responseMagnitude(double frequency) const;

    const InputSettings &settings() const { return settings_; }

private:
    InputSettings settings_{};
    Equalizer8 equalizer_;
    double gain_ = 1.0;
    double gainTarget_ = 1.0;
    double smoothing_ = 0.0;
};

} // namespace parv::freefx
