/*
 * Plain values for the voice changer, which copies them whole and glides toward most of them. The
 * defaults ask for no shift, tilt or band limit, fully wet at 0 dB.
 */
#pragma once

#include <cstdint>

namespace parv::effects {

struct VoiceChangerSettings {
    std::uint32_t mode = 0; // 0 spectral only, 1 adds the ring modulator
    float semitones = 0.0f;
    float cents = 0.0f;
    float formantSemitones = 0.0f;
    float formantCents = 0.0f;
    bool formantCompensation = true;
    float tonalityHz = 5000.0f;
    float tiltDb = 0.0f;
    float tiltCentreHz = 1000.0f;
    bool tiltAutomatic = true;
    float ringHz = 60.0f;
    float ringMix = 0.0f;
    float highpassHz = 20.0f;
    float lowpassHz = 20000.0f;
    float wet = 1.0f;
    float outputDb = 0.0f;
};

} // namespace parv::effects
