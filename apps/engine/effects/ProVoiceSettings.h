/*
 * Holds the parameters of a voice chain as plain members with defaults, and has no logic of its
 * own. In a default-constructed value the main switch is off while several stage switches are
 * already on, so a caller that sets just enabled gets those stages switched on too. Ranges and
 * ordering are up to whoever fills the value, since nothing here checks or clamps an assignment.
 */
#pragma once

#include "effects/VoiceTransformSettings.h"

#include <array>
#include <cstdint>

namespace parv::pro {

// Settings of the pro voice chain; a plain value copied whole.
struct Settings {
    // One band of the multiband compressor.
    struct Band {
        float thresholdDb = -18.0f;
        float ratio = 2.0f;
        float kneeDb = 6.0f;
        float attackMs = 15.0f;
        float releaseMs = 150.0f;
        float rangeDb = 12.0f;
        float outputDb = 0.0f;
    };

    bool enabled = false;
    bool resonanceEnabled = true;
    bool deesserEnabled = true;
    bool autoLevelEnabled = true;
    bool compressionEnabled = true;
    bool multibandEnabled = false;
    bool denoiseEnabled = false;
    bool convolutionEnabled = false;
    float intensity = 0.5f;
    float tone = 0.0f;
    float stability = 0.5f;
    float space = 0.0f;
    std::array<float, 3> eqDb{0.0f, 0.0f, 0.0f}; // low, mid, high
    float eqSlewDbPerSecond = 1.0f;
    float targetVoiceDb = -18.0f;
    float maxHighReductionDb = 6.0f;
    float resonanceStrength = 2.0f;
    float deessStrength = 0.5f;
    float compressionThresholdDb = -18.0f;
    float compressionRatio = 2.0f;
    float saturation = 0.0f;
    bool backgroundEnabled = false; // carried, not used by the processor
    float backgroundRatioDb = -12.0f;
    float backgroundMaxCutDb = 8.0f;
    // Splitting into n bands takes n - 1 crossovers, so the default of 3 needs two, and the arrays
    // below have room for four bands.
    std::int32_t multibandCount = 3;
    std::array<float, 3> crossovers{250.0f, 2500.0f, 6000.0f}; // Hz, ascending
    std::array<Band, 4> bands{};
    float reverbPreDelayMs = 0.0f;
    float reverbDampingHz = 24000.0f;
    float reverbWidth = 1.0f;
    float reverbOutputDb = 0.0f;
    effects::MorphSettings morph;
    effects::CorrectionSettings pitch;
};

} // namespace parv::pro
