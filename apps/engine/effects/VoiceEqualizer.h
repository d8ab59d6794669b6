#pragma once

// The voice chain's six-band equaliser whose bell and shelf bands can follow the level in their band.
// Static templates of Mixer over a VoiceState or the module's record; audio thread, no allocation.

#include "effects/BiquadFilter.h"
#include "effects/Mixer.h"
#include "effects/VoiceDynamics.h"
#include "effects/VoiceSettings.h"

#include <array>
#include <complex>
#include <cstdint>

namespace parv::voice {

constexpr std::int32_t kEqCrossfade = 256;

struct EqualizerBand
{
    std::array<Filter, 4> stages{};
    std::array<Filter, 4> previousStages{}; // the cascade before the last type or slope change
    Filter detector;
    std::int32_t type = 0, slope = 12;
    std::int32_t crossfade = 0;
    float bandMix = 1.0f;
    float dynamicGainDb = 0.0f;
    float detectorPower = 0.0f;
    float attackCoefficient = 0.0f, releaseCoefficient = 0.0f, powerCoefficient = 0.0f;
    // Stages that may still differ from an exact identity. Between configures it only falls: a skipped stage
    // is neither smoothed nor re-targeted, so it stays an identity. Anything that re-targets, snaps or clears
    // the cascade sets it back to 4.
    std::int32_t runStages = 4;
};

struct EqualizerState
{
    std::array<EqualizerBand, 6> bands{};
    std::array<float, 2> input{};
    std::array<float, 2> output{};
    std::uint32_t frameCounter = 0;
    float stageMix = 0.0f; // module family only
    // Per band, the switch (0 off, 1 on) under which it was last seen flat and settled: its glides at their
    // targets to the bit, so a frame leaves every field of it as it is. -1 when not seen so; whatever
    // re-targets, snaps or clears the band sets it back to -1. Side by side, so one comparison covers all six.
    std::array<std::int8_t, 6> flatFor{-1, -1, -1, -1, -1, -1};
};

void configureEqualizer(EqualizerState &e, const VoiceSettings &v, int rate);
void equalizerFrame(EqualizerState &e, const VoiceSettings &v, float *frame, int rate, float k, float m);
// Snaps every band to its targets with no cross-fade, bandMix to its switch (reset, clear, static response).
void snapEqualizer(EqualizerState &e, const VoiceSettings &v);
// Linear magnitude of the state's current filters at f, stage position m. Pure.
double equalizerResponse(const EqualizerState &e, double f, int rate, float m);

} // namespace parv::voice

namespace parv {

template <class S>
void Mixer::configureEqualizerDSP(S &state, const VoiceSettings &settings, int rate)
{
    if constexpr (voice::ChainState<S>)
        voice::configureEqualizer(state.equalizer, settings, rate);
    else
        voice::configureEqualizer(state, settings, rate);
}

template <class S>
void Mixer::equalizerDSP(S &state, const VoiceSettings &settings, float *frame, int rate, float k)
{
    if constexpr (voice::ChainState<S>)
        voice::equalizerFrame(state.equalizer, settings, frame, rate, k, state.equalizerMix);
    else
        voice::equalizerFrame(state, settings, frame, rate, k, state.stageMix);
}

} // namespace parv
