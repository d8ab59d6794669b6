#pragma once

// The rnnoise adapter: one stereo frame at 48 kHz, in place, on the owner's audio thread. Once engaged it
// collects 480-frame blocks per channel, runs the model on each full block and plays the result 960 frames
// late, mixed with the equally delayed dry signal by the smoothed strength. Allocates nothing and never locks
// (the model's scratch is on the stack; its global tables exist after warmDenoiseModel).

#include "effects/Mixer.h"
#include "effects/RnnoiseState.h"
#include "effects/VoiceSettings.h"

#include <rnnoise.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace parv::voice {

constexpr std::size_t kDenoiseBlock = 480;
constexpr std::size_t kDenoiseDelay = 960;
constexpr std::uint32_t kDenoiseSettled = 1200; // fade-in finished: the engaged-frame counter stops here

// The adapter's part of a state; both the voice chain's state and the denoise processor's derive from it.
// A processor state that adds per-channel `wet` and `wetTarget` pairs gets one wet share per channel.
struct DenoiseAdapterState
{
    DenoiseState *denoiseLeft = nullptr; // owned by the enclosing state's owner
    DenoiseState *denoiseRight = nullptr;
    std::array<std::array<float, kDenoiseBlock>, 2> denoiseInput{};  // 16-bit scale
    std::array<std::array<float, kDenoiseBlock>, 2> denoiseOutput{}; // 16-bit scale
    std::array<std::array<float, kDenoiseDelay>, 2> denoiseRing{};
    std::array<float, 2> denoiseDry{}; // the dry signal aligned with the output, with the same fades
    std::uint32_t denoiseBlockPosition = 0;  // 0..479
    std::uint32_t denoiseRingPosition = 0;   // 0..959
    std::uint32_t denoiseEngagedFrames = 0;  // 0..1200
    float denoiseStrength = 0.0f;            // smoothed wet share
    float speechProbability = 0.0f;
    bool denoiseEngaged = false; // off: frames pass untouched and undelayed
    bool denoiseFresh = true;    // both channels identical since the last clear: one model serves both

    // Zeroes the blocks, the ring and the counters (the fade starts again); the model states stay as they are.
    void clearAdapter()
    {
        denoiseInput = {};
        denoiseOutput = {};
        denoiseRing = {};
        denoiseDry = {};
        denoiseBlockPosition = 0;
        denoiseRingPosition = 0;
        denoiseEngagedFrames = 0;
        denoiseStrength = 0.0f;
        speechProbability = 0.0f;
        denoiseFresh = true;
    }
};

// Sample (finite) to the model's 16-bit scale.
inline float toModelScale(float x)
{
    return x < -1.0f ? -32768.0f : std::min(x, 1.0f) * 32768.0f;
}

inline void runDenoiseModels(DenoiseAdapterState &s, std::array<float, 2> &probability)
{
    auto &in = s.denoiseInput;
    auto &out = s.denoiseOutput;
    if (s.denoiseFresh && std::memcmp(in[0].data(), in[1].data(), sizeof(in[0])) == 0) {
        probability[0] = probability[1] = rnnoise_process_frame(s.denoiseLeft, out[0].data(), in[0].data());
        out[1] = out[0];
        return;
    }
    if (s.denoiseFresh) {
        // The channels just diverged: the right model continues from the left one's history.
        parv_rnnoise_copy(s.denoiseRight, s.denoiseLeft);
        s.denoiseFresh = false;
    }
    probability[0] = rnnoise_process_frame(s.denoiseLeft, out[0].data(), in[0].data());
    probability[1] = rnnoise_process_frame(s.denoiseRight, out[1].data(), in[1].data());
}

} // namespace parv::voice

namespace parv {

template <class S>
void Mixer::denoiseAdapterDSP(S &state, const VoiceSettings &settings, float &left, float &right, float k)
{
    voice::DenoiseAdapterState &s = state;
    if (!s.denoiseEngaged || !s.denoiseLeft || !s.denoiseRight) {
        s.denoiseDry = {left, right};
        return;
    }
    const bool on = settings.enabled && settings.denoise;
    s.denoiseStrength += ((on ? settings.denoiseStrength : 0.0f) - s.denoiseStrength) * k;

    // Non-finite input is silence here, so it reaches neither the model nor the delayed dry path.
    const float in[2] = {std::isfinite(left) ? left : 0.0f, std::isfinite(right) ? right : 0.0f};
    float out[2];
    const std::uint32_t n = s.denoiseEngagedFrames;
    const std::uint32_t block = s.denoiseBlockPosition;
    const std::uint32_t ring = s.denoiseRingPosition;
    for (int c = 0; c < 2; ++c) {
        if (n < 240) {
            out[c] = in[c] * (1.0f - float(n) / 240.0f);
            s.denoiseDry[c] = out[c];
        } else if (n < voice::kDenoiseDelay) {
            out[c] = 0.0f;
            s.denoiseDry[c] = 0.0f;
        } else {
            const float fade = std::min(float(n - voice::kDenoiseDelay) / 240.0f, 1.0f);
            const float dry = s.denoiseRing[c][ring];
            float wet = s.denoiseOutput[c][block] / 32768.0f;
            wet = std::isfinite(wet) ? std::clamp(wet, -8.0f, 8.0f) : 0.0f;
            float g = s.denoiseStrength;
            if constexpr (requires { state.wetTarget[0]; state.wet[0]; }) {
                state.wet[c] += ((on ? state.wetTarget[c] : 0.0f) - state.wet[c]) * k;
                g = state.wet[c];
            }
            out[c] = fade * (dry + g * (wet - dry));
            s.denoiseDry[c] = fade * dry;
        }
        s.denoiseRing[c][ring] = in[c];
        s.denoiseInput[c][block] = voice::toModelScale(in[c]);
    }
    s.denoiseRingPosition = ring + 1 == voice::kDenoiseDelay ? 0 : ring + 1;
    if (n < voice::kDenoiseSettled)
        s.denoiseEngagedFrames = n + 1;
    if (block + 1 == voice::kDenoiseBlock) {
        std::array<float, 2> probability{};
        voice::runDenoiseModels(s, probability);
        s.speechProbability = (probability[0] + probability[1]) * 0.5f;
        if constexpr (requires { state.speech[0]; })
            state.speech = probability;
        s.denoiseBlockPosition = 0;
    } else {
        s.denoiseBlockPosition = block + 1;
    }
    left = out[0];
    right = out[1];
}

} // namespace parv
