/*
 * Plain parameter block for one voice chain, with a default for every field, so a
 * default-constructed value is already a complete configuration. The leading flags switch stages;
 * the fields after them tune those stages. Name suffixes give the unit: Db, Ms, Hz, Seconds, Oct.
 * Nothing here checks a range, so whoever reads a field has to cope with non-finite or extreme
 * values.
 */
#pragma once

#include <array>
#include <cstdint>

namespace parv {

// Parameters of one built-in voice chain (a bus's, or a voice-type effect's).
// A plain value copied whole; the JSON codec lives with the effect vocabulary.
struct VoiceSettings {
    bool enabled = true;
    bool gate = true;
    bool eq = true;
    bool compressor = true;
    bool deesser = true;
    bool reverb = true;
    bool limiter = true;
    bool denoise = false;
    float gain = 1.0f;
    float reverbMix = 0.15f;
    float thresholdDb = -18.0f;
    float ratio = 3.0f;
    float attackMs = 10.0f;
    float releaseMs = 150.0f;
    float deessAmount = 0.25f;
    float gateThresholdDb = -55.0f;
    // The eq arrays run in parallel: index i addresses the same band in each, so reordering bands
    // means moving the entry in every one of them.
    std::array<float, 6> eqDb{0, 0, 0, 0, 0, 0};
    std::array<float, 6> eqHz{80, 200, 500, 1500, 4000, 10000};
    std::array<float, 6> eqQ{0.707f, 0.707f, 0.707f, 0.707f, 0.707f, 0.707f};
    float kneeDb = 6.0f;
    float makeupGain = 1.0f;
    float deessHz = 5500.0f;
    float reverbSeconds = 1.2f;
    // At 48000 Hz, 12 ms is 576 frames. The chain variant of configureReverbDSP passes 8191
    // samples as the longest pre-delay, about 170 ms at that rate.
    float preDelayMs = 12.0f;
    float denoiseStrength = 1.0f;
    float limiterCeilingDb = -0.44552791f; // about 20*log10(0.95)
    float limiterReleaseMs = 80.0f;
    float gateRatio = 4.0f;
    float gateRangeDb = 60.0f;
    float gateKneeDb = 6.0f;
    float gateAttackMs = 5.0f;
    float gateHoldMs = 120.0f;
    float gateReleaseMs = 150.0f;
    float gateHysteresisDb = 6.0f;
    float gateSidechainHPHz = 0.0f;
    float gateSidechainLPHz = 21600.0f;
    std::int32_t compressorDetector = 0;
    float compressorRmsMs = 10.0f;
    float compressorSidechainHPHz = 0.0f;
    float compressorMix = 1.0f;
    std::array<std::int32_t, 6> eqType{0, 0, 0, 0, 0, 0};
    std::array<std::int32_t, 6> eqSlope{12, 12, 12, 12, 12, 12};
    std::array<bool, 6> eqBandEnabled{true, true, true, true, true, true};
    std::array<bool, 6> eqDynamic{false, false, false, false, false, false};
    std::array<float, 6> eqThresholdDb{-24, -24, -24, -24, -24, -24};
    // Negative by default, whereas gateRangeDb and deessRangeDb default to positive numbers; do
    // not copy values between them without minding the sign.
    std::array<float, 6> eqRangeDb{-6, -6, -6, -6, -6, -6};
    std::array<float, 6> eqRatio{2, 2, 2, 2, 2, 2};
    std::array<float, 6> eqAttackMs{10, 10, 10, 10, 10, 10};
    std::array<float, 6> eqReleaseMs{150, 150, 150, 150, 150, 150};
    std::int32_t deessMode = 0;
    float deessBandwidthOct = 1.0f;
    float deessThresholdDb = -32.0f;
    float deessRangeDb = 12.0f;
    float deessRatio = 4.0f;
    float deessAttackMs = 1.0f;
    float deessReleaseMs = 80.0f;
    float reverbRoomSize = 0.5f;
    float reverbDiffusion = 0.65f;
    float reverbDampingHz = 6000.0f;
    float reverbLowCutHz = 120.0f;
    float reverbHighCutHz = 12000.0f;
    float reverbEarlyMix = 0.25f;
    float reverbWidth = 1.0f;
    bool limiterTruePeak = false;
    float limiterLookaheadMs = 2.0f;
};

} // namespace parv
