#pragma once
// Producer thread: the per-block input of SessionGraph::process and the meter record of every node.
// Plain values; nothing here allocates.

#include "effects/LoudnessMeter.h"

#include <array>
#include <cstdint>

namespace parv::session {

// One source's block as the caller hands it in.
struct SourceBlock {
    std::uint64_t sourceId = 0;
    const float *samples = nullptr; // interleaved stereo, 2 x frames values; null counts as silence
    bool microphone = false;        // from this block on the graph treats the source as private
};

struct SafetyState {
    bool microphoneMuted = false;
    bool outputMuted = false;
};

// Levels and limiter figures of one channel, send or mix over the last block.
struct NodeMeter {
    std::uint64_t id = 0;
    std::array<float, 2> inputPeak{};
    std::array<float, 2> inputRms{};
    std::array<float, 2> outputPeak{};
    std::array<float, 2> outputRms{};
    std::uint64_t framesProcessed = 0;
    std::int32_t latencyFrames = 0;
    LoudnessMeter::Snapshot loudness;
    bool hasLoudness = false;
    bool loudnessValid = false;
    std::array<float, 2> preLimiterPeak{};
    std::array<float, 2> postLimiterPeak{};
    float gainReductionDb = 0.0f;
    std::uint32_t limiterFrames = 0;
    std::int32_t limiterLatencyFrames = 0;
    bool limiterActive = false;
    bool protection = false;
    bool truePeak = false;
    bool microphoneMuted = false;
};

} // namespace parv::session
