#pragma once

// The private record of a VoiceModule: its kind, rate, normalised settings, options, stage record and meters.

#include "effects/VoiceDynamics.h"
#include "effects/VoiceEqualizer.h"
#include "effects/VoiceModule.h"
#include "effects/VoiceReverb.h"

#include <array>
#include <cstdint>
#include <variant>

namespace parv {

struct VoiceModule::Impl
{
    using ExpanderState = voice::ExpanderState;
    using EqualizerState = voice::EqualizerState;
    using CompressorState = voice::CompressorState;
    using DeesserState = voice::DeesserState;
    using ReverbState = voice::ReverbState;

    Impl(Kind kind, int sampleRate);

    Kind kind;
    std::int32_t sampleRate;
    float smoothing;
    VoiceSettings settings;
    Options options;
    std::variant<ExpanderState, EqualizerState, CompressorState, DeesserState, ReverbState> state;
    float makeupTarget = 1.0f;
    mutable ModuleMeter meter;
    std::array<double, 4> sums{}; // input left, right; output left, right
    std::uint64_t frameCount = 0;
    float lowestGain = 1.0f; // of the block's blended gains; the meter's reduction is worked out on reading

    // The mixer's normalisation, then the module's own ranges for a few fields.
    static VoiceSettings normalized(const VoiceSettings &settings, int sampleRate);
    static double eqResponse(const EqualizerState &state, double frequency, int sampleRate);
};

} // namespace parv
