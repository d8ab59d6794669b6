#pragma once

#include "effects/AdaptiveEqSettings.h"
#include "effects/DenoiseProcessor.h"
#include "effects/ResonanceSettings.h"
#include "effects/SoftClipSettings.h"
#include "effects/StereoSettings.h"
#include "effects/VoiceChangerSettings.h"
#include "effects/VoiceModule.h"
#include "effects/VoiceTransformSettings.h"
#include "effects/ParameterEvent.h"
#include "effects/VoiceSettings.h"
#include "session/EffectType.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace parv::plugins {
class IsolatedPlugin;
}

namespace parv::session {

struct NativeModuleInstance;

// One effect of a chain as the processing graph runs it. Only the block of `type` is meaningful.
// Copies share `plugin` and `native`; members are declared so that destruction releases
// the events first, then the native module, then the plug-in.
struct Effect {
    std::uint64_t id = 0; // graph id of the item's "id"
    EffectType type = EffectType::Voice;
    bool bypass = false;
    float gain = 1.0f; // linear, Gain stages
    VoiceSettings voice;
    VoiceModule::Options voiceOptions;
    effects::StereoSettings stereo;
    effects::SoftClipSettings softClip;
    effects::AdaptiveEqSettings adaptiveEq;
    bool linearPhase = false;
    effects::MorphSettings morph;
    effects::CorrectionSettings correction;
    effects::VoiceChangerSettings voiceChanger;
    DenoiseProcessor::Settings denoise;
    bool gateEnabled = false;
    effects::ResonanceSettings resonance;
    std::uint64_t sidechainChannel = 0; // graph id of the sidechain channel; 0 for none
    std::shared_ptr<plugins::IsolatedPlugin> plugin;
    std::uint64_t sourceEffect = 0; // for a sound-effect slot's copy: the document effect's graph id
    std::int32_t latencyFrames = 0;
    std::int32_t tailFrames = 0;
    std::shared_ptr<NativeModuleInstance> native;
    std::vector<modules::ParameterEvent> parameterEvents;
};

} // namespace parv::session
