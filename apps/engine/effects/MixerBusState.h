#pragma once

// The state of one bus of the fixed mixer (Mixer::BusState): its voice chain, duck detector, smoothed levels,
// limiters and output history. Used by the thread that owns the mixer.

#include "effects/BusDynamics.h"
#include "effects/Mixer.h"
#include "effects/VoiceState.h"

#include <array>
#include <cstdint>

namespace parv {

struct Mixer::BusState
{
    voice::DuckState duckState;
    voice::VoiceState voiceState;
    // Smoothed levels: mic, music, monitor-only music, system, effects, master.
    std::array<float, 6> levels{};
    float limiterGain = 1.0f;
    float derivedLimiterGain = 1.0f; // the bus 2 mix the live bus renders
    float ceiling = 0.95f;
    float ceilingTarget = 0.95f;
    float limiterRelease = 0.0f;
    voice::TruePeakState truePeakState;
    voice::TruePeakState derivedTruePeakState;
    std::array<float, 33> outputHistoryLeft{};
    std::array<float, 33> outputHistoryRight{};
    std::uint64_t outputHistoryPosition = 0;
};

} // namespace parv
