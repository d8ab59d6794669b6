/*
 * Plain values with defaults for the resonance suppressor: one settings object holds a fixed array
 * of eight nodes inline, with a separate count of those in use. The types check nothing
 * themselves, so the ranges noted beside the fields are preconditions on whoever fills them in.
 */
#pragma once

#include <array>
#include <cstdint>

namespace parv::effects {

// Analysis resolution: 512, 1024 or 2048 points at 48 kHz.
enum class ResonanceQuality : std::int32_t { Low = 0, Medium = 1, High = 2 };

struct ResonanceNode {
    bool enabled = false;
    // The sample rate decides which upper bound applies: at 44100 Hz it is 0.45 * rate = 19845, at
    // 48000 Hz that product is 21600 and 20000 holds.
    float frequencyHz = 1000.0f; // 20..min(20000, 0.45 * rate)
    float sensitivityDb = 0.0f;  // -12..12
    float q = 2.0f;              // 0.3..18
};

struct ResonanceSettings {
    std::int32_t mode = 0;     // 0 automatic, 1 nodes only
    float strength = 3.0f;     // 0..10
    float attackMs = 2.0f;     // 0.1..200
    float releaseMs = 100.0f;  // 10..2000
    float sharpness = 4.5f;    // 1..10
    float selectivity = 3.8f;  // 1..10
    // The six enabled entries match the default nodeCount; the last two start disabled, so raising
    // the count alone leaves their flags off.
    std::array<ResonanceNode, 8> nodes{{{true, 80.0f, 0.0f, 2.0f},
                                        {true, 400.0f, 0.0f, 2.0f},
                                        {true, 1000.0f, 0.0f, 2.0f},
                                        {true, 3500.0f, 0.0f, 2.0f},
                                        {true, 8000.0f, 0.0f, 2.0f},
                                        {true, 16000.0f, 0.0f, 2.0f},
                                        {false, 1000.0f, 0.0f, 2.0f},
                                        {false, 1000.0f, 0.0f, 2.0f}}};
    std::uint64_t nodeCount = 6; // nodes in use, at most 8
    float wet = 1.0f;            // 0..1
    float outputDb = 0.0f;       // -24..24
    float balance = 0.0f;        // -1..1
    std::int32_t stereo = 0;     // 0 independent, 1 left, 2 right, 3 linked
    ResonanceQuality quality = ResonanceQuality::High;
    bool sidechain = false;
};

} // namespace parv::effects
