#pragma once

// The state of one built-in voice chain (Mixer::VoiceState): every stage's state, the noise-suppression
// adapter with its two model states, the smoothed switch positions and the per-stage meters. One fixed
// aggregate (about 0.4 MB: hold it on the heap) used by one thread at a time; it owns its model states.

#include "effects/DenoiseAdapter.h"
#include "effects/Mixer.h"
#include "effects/VoiceDynamics.h"
#include "effects/VoiceEqualizer.h"
#include "effects/VoiceReverb.h"

#include <array>

namespace parv::voice {

struct ModuleSums
{
    std::array<double, 2> inputSumSquares{};
    std::array<double, 2> outputSumSquares{};
};

// Indices of the stage meters.
enum MeterIndex : std::size_t { DenoiseMeter = 0, ExpanderMeter, EqualizerMeter, CompressorMeter, DeesserMeter, ReverbMeter };
// Indices of the detector taps.
enum TapIndex : std::size_t { ExpanderTap = 0, CompressorTap, DeesserTap, EqualizerInputTap, EqualizerOutputTap };

struct VoiceState : DenoiseAdapterState
{
    VoiceState() = default;
    ~VoiceState();
    VoiceState(const VoiceState &) = delete;
    VoiceState &operator=(const VoiceState &) = delete;

    EqualizerState equalizer;
    ChainReverbMemory reverbMemory;
    ReverbCore reverb;
    ExpanderState expander;     // expander.gain is the expander's current gain
    CompressorState compressor; // gain, and the smoothed mix and makeup
    DeesserState deesser;       // gain is the de-esser's current gain
    std::array<std::array<float, 2>, 5> detectorTaps{};
    std::array<ModuleMeter, 6> moduleMeters{};
    std::array<ModuleSums, 6> moduleSums{};
    // The lowest blended gain of each stage meter's frames this block: its reduction is the deepest of theirs,
    // as blendedReductionDb never increases with the gain, worked out once by finishMeters.
    std::array<float, 6> lowestBlendedGain{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    bool enabledWas = true;
    bool reverbWas = true;
    // Smoothed positions, each moving toward its setting once per frame.
    float smoothedGain = 1.0f;
    float smoothedReverbMix = 0.0f;
    float enabledMix = 0.0f;
    float gateMix = 0.0f;
    float equalizerMix = 0.0f;
    float compressorOnMix = 0.0f;
    float deesserMix = 0.0f;
    float reverbOnMix = 0.0f;

    // Zeroes the stage meters and their sums (the start of a block).
    void beginMeters();
    // Completes the rms and reduction fields of the stage meters from their sums and lowest gains.
    void finishMeters(std::size_t frames);
};

// Snaps every smoothed value of a chain to its settings (switch positions to 1 or 0, filters to targets).
void snapVoice(VoiceState &state, const VoiceSettings &settings);

} // namespace parv::voice
