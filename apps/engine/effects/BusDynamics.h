#pragma once

// Caller-owned states of the bus limiters and the duck detector (Mixer::truePeakLimitDSP, Mixer::duckDSP),
// and the one way to arm, reset or prepare them, for the fixed mixer, the session graph and the audio host.
// Used on the owner's audio thread; nothing here allocates.

#include "effects/BusSettings.h"

#include <array>
#include <cstdint>

namespace parv::voice {

// Look-ahead limiter on 4x oversampled peaks. Does nothing until armed.
struct TruePeakState
{
    static constexpr int kMaxLookahead = 1920; // oversampled samples: the delay line and queue are 2048
    // The input and oversampled histories hold each sample twice (at i and i + length) so that every
    // filter window is one contiguous run.
    std::array<float, 2 * 33> inputHistoryLeft{};
    std::array<float, 2 * 33> inputHistoryRight{};
    std::array<std::array<float, 2>, 2 * 129> oversampledRing{};
    std::array<float, 2048> delayLeft{};
    std::array<float, 2048> delayRight{};
    std::array<float, 640> bypassLeft{};
    std::array<float, 640> bypassRight{};
    std::array<float, 2048> queueValues{};
    std::array<std::uint64_t, 2048> queueTimes{};
    std::uint64_t historyPosition = 0;
    std::uint64_t ringPosition = 0;
    std::uint64_t sampleCounter = 0;
    std::uint64_t bypassPosition = 0;
    std::uint64_t queueHead = 0;
    std::uint64_t queueTail = 0;
    std::int32_t lookahead = 0; // oversampled samples, a multiple of 4
    double gain = 1.0;
    float lastRelease = -1.0f;
    float oversampledRelease = 0.0f;
    float minimumGain = 1.0f;
    bool active = false;
};

// Arms a state with the look-ahead for ms at rate (4 x round(ms x rate / 1000), at most kMaxLookahead),
// discarding its content.
void armTruePeak(TruePeakState &state, float ms, int rate);
// The look-ahead in oversampled samples that arming with ms at rate gives.
std::int32_t truePeakLookahead(float ms, int rate);
// Empties the delays and the gain, keeping active and lookahead.
void resetTruePeak(TruePeakState &state);
// Frames the state delays its input while armed (lookahead / 4 + 32), 0 while not.
inline int truePeakLatency(const TruePeakState &state)
{
    return state.active ? state.lookahead / 4 + 32 : 0;
}

// The ducking detector: lowers music and system audio while the microphone speaks.
struct DuckState
{
    double gain = 1.0;
    float holdCounter = 0.0f;
    float threshold = 0.025f;
    float duckedGain = 0.3f;
    float attackCoefficient = 0.0f;
    float releaseCoefficient = 0.0f;
    float holdFrames = 0.0f;
    float meanSquare = 0.0f;
    float highPassCoefficient = 0.0f;
    float meanSquareCoefficient = 0.0f;
    float lowLeft = 0.0f;
    float lowRight = 0.0f;
    bool active = false;
};

// Coefficients from a bus's duck settings at rate; the running detector stays.
void prepareDuck(DuckState &state, const BusSettings &bus, int rate);
// Gain 1, detector and hold cleared; the coefficients stay.
void resetDuck(DuckState &state);

} // namespace parv::voice
