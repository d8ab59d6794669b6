#pragma once

// The voice chain's algorithmic reverb: pre-delay, four early taps, four allpass diffusers per channel and an
// eight-line feedback delay network. Static templates of Mixer over a VoiceState (fixed 8192-sample lines)
// or the module's ReverbState (lines sized for its rate, optional modulation, a tail after switching off).
// Audio thread: nothing allocates after construction; every index is reduced into its buffer.

#include "effects/Mixer.h"
#include "effects/VoiceDynamics.h"
#include "effects/VoiceSettings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace parv::voice {

constexpr std::int32_t kReverbCrossfade = 256;

// Everything of the reverb except its buffers.
struct ReverbCore
{
    std::array<std::uint64_t, 8> lineWrite{};
    std::array<std::uint64_t, 8> lineLength{}, previousLineLength{}, targetLineLength{};
    std::array<std::uint64_t, 8> diffuserPosition{};
    std::array<std::uint64_t, 8> diffuserLength{};
    std::array<std::uint64_t, 4> tap{}, previousTap{}, targetTap{};
    std::array<float, 8> lineGain{}, previousLineGain{}, targetLineGain{};
    std::array<double, 8> lineGainSmooth{}, previousLineGainSmooth{};
    std::array<double, 2> cutSmooth{};  // high cut, low cut
    std::array<double, 2> toneSmooth{}; // damping, diffusion
    std::array<float, 8> dampingState{};
    std::array<float, 8> modulation{};
    std::array<double, 8> phase{};
    std::array<float, 2> lowCutState{}, highCutState{};
    std::uint64_t preDelayWrite = 0;
    std::uint64_t targetPreDelay = 1, preDelay = 1, previousPreDelay = 1;
    std::int32_t preDelayFade = 0, fadeLength = 1;
    std::array<double, 2> earlyWidthSmooth{0.25, 1.0};
    float smoothing = 0.0f;
    bool initialised = false;
    std::int32_t lineFade = 0;
    // Set when configure writes the line and tap targets; the frame compares them with the current ones only
    // then, once no cross-fade runs.
    bool targetsMoved = true;
    std::int32_t tailCountdown = 0, tailLength = 0;
    float dampingCoefficient = 0.0f, lowCutCoefficient = 0.0f, highCutCoefficient = 0.0f;
    float reverbMix = 0.0f;
    float stageMix = 1.0f;
    float modDepth = 0.0f, modRate = 0.3f;
};

// Where one reverb's memories are.
struct ReverbBuffers
{
    std::array<float *, 8> lines;
    std::size_t lineSize;
    std::array<float *, 2> preDelay;
    std::size_t preDelaySize;
    std::array<std::array<float, 1024>, 8> *diffusers;
};

// The fixed mixer chain's memories: 65536, 16384 and 8192 samples.
struct ChainReverbMemory
{
    std::array<std::array<float, 8192>, 8> lines{};
    std::array<std::array<float, 8192>, 2> preDelay{};
    std::array<std::array<float, 1024>, 8> diffusers{};

    // Asked every frame: inline.
    ReverbBuffers buffers()
    {
        ReverbBuffers b{};
        for (int j = 0; j < 8; ++j)
            b.lines[j] = lines[j].data();
        b.lineSize = 8192;
        b.preDelay = {preDelay[0].data(), preDelay[1].data()};
        b.preDelaySize = 8192;
        b.diffusers = &diffusers;
        return b;
    }
};

// The module's reverb: buffers sized from the rate, allocated once in the constructor.
struct ReverbState : ReverbCore
{
    explicit ReverbState(int rate);
    std::array<std::vector<float>, 8> lines;
    std::array<std::vector<float>, 2> preDelayLines;
    std::array<std::array<float, 1024>, 8> diffusers{};

    ReverbBuffers buffers();
    std::size_t bufferBytes() const;
};

void configureReverb(ReverbCore &r, const VoiceSettings &v, int rate, std::size_t maxLine, std::size_t maxPre,
                     bool moduleFamily);
// m the stage position, mix the smoothed wet share. Returns at once (state untouched) when not running.
void reverbFrame(ReverbCore &r, const ReverbBuffers &b, const VoiceSettings &v, float *frame, int rate, float m,
                 float mix, bool moduleFamily);
// reverbFrame of the chain family over count interleaved frames, frame f at stage position m[f] and wet share
// mix[f]: the same bits, the steady frames without the per-frame entry.
void reverbChainFrames(ReverbCore &r, const ReverbBuffers &b, const VoiceSettings &v, float *frames, int rate,
                       const float *m, const float *mix, std::size_t count);
// Empties the memories and positions of a reverb (its settings and glides stay).
void clearReverbMemory(ReverbCore &r, const ReverbBuffers &b);
// The module's modulation step, run before each frame.
void modulateReverb(ReverbState &r, const VoiceSettings &v, float depthMs, float rateHz, float k, int rate);

} // namespace parv::voice

namespace parv {

template <class S>
void Mixer::configureReverbDSP(S &state, const VoiceSettings &settings, int rate)
{
    if constexpr (voice::ChainState<S>)
        voice::configureReverb(state.reverb, settings, rate, 8191, 8191, false);
    else
        voice::configureReverb(state, settings, rate, state.lines[0].size() - 1, state.preDelayLines[0].size() - 1,
                               true);
}

template <class S>
void Mixer::reverbDSP(S &state, const VoiceSettings &settings, float *frame, int rate)
{
    if constexpr (voice::ChainState<S>)
        voice::reverbFrame(state.reverb, state.reverbMemory.buffers(), settings, frame, rate, state.reverbOnMix,
                           state.smoothedReverbMix, false);
    else
        voice::reverbFrame(state, state.buffers(), settings, frame, rate, state.stageMix, state.reverbMix, true);
}

} // namespace parv
