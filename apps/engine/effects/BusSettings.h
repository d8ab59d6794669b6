#pragma once

#include "effects/VoiceSettings.h"

#include <cstdint>

namespace parv {

// One bus of the fixed mixer and the audio host: levels (linear), mutes, ducking and its
// built-in voice chain. A plain record copied whole.
struct BusSettings {
    float mic = 1.0f;
    float music = 0.5f;
    float aux = 0.0f; // no JSON key; read on the monitor bus only
    float system = 0.7f;
    float effects = 0.7f;
    float master = 0.8f;
    bool muted = false;
    bool duck = false;
    float duckThresholdDb = -32.0411987f; // 20*log10(0.025) in single precision
    float duckAttenuationDb = -10.4575748f; // 20*log10(0.3) in single precision
    float duckAttackMs = 15.0f;
    float duckHoldMs = 200.0f;
    float duckReleaseMs = 350.0f;
    bool duckMusic = true;
    bool duckSystem = false;
    float duckHysteresisDb = 3.0f;
    float duckSidechainHPHz = 0.0f;
    std::int32_t duckDetector = 0; // 0 peak, 1 RMS
    VoiceSettings voice;
    bool micMuted = false;
    bool musicMuted = false;
    bool systemMuted = false;
    bool effectsMuted = false;
};

} // namespace parv
