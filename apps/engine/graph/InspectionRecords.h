#pragma once
// Producer thread (and control side, read-only, before hand-over): what the graph reports about one
// effect stage and one ducker: inspection, audition mode and description records. Plain values.

#include "effects/AdaptiveEqProcessor.h"
#include "effects/DuckProcessor.h"
#include "effects/ResonanceSuppressor.h"
#include "effects/VoiceChangerProcessor.h"
#include "effects/VoiceTransformProcessor.h"
#include "effects/NativeModuleInstance.h"
#include "plugins/IsolatedPlugin.h"

#include <array>
#include <cstdint>

namespace parv::session {

// What an effect audition carries; the control protocol carries the number.
enum class AuditionMode : std::int32_t {
    Off = 0,
    Removed = 1,
    Detector = 2,
    Dry = 3,
    DryMatched = 4,
    WetMatched = 5,
};

struct HistoryPoint {
    float min = 0.0f;
    float max = 0.0f;
};

struct EffectInspection {
    std::uint64_t effectId = 0;
    std::array<float, 2> inputPeak{};
    std::array<float, 2> inputRms{};
    std::array<float, 2> outputPeak{};
    std::array<float, 2> outputRms{};
    float reductionDb = 0.0f;
    std::int32_t latencyFrames = 0;
    std::int32_t tailFrames = 0;
    bool tailInfinite = false;
    std::uint64_t position = 0;
    bool captured = false;
    bool bypassed = false;
    std::array<float, 64> outputWave{};
    std::array<float, 64> inputWave{};
    std::uint64_t wavePoints = 0;
    std::array<HistoryPoint, 256> inputHistory{};
    std::array<HistoryPoint, 256> outputHistory{};
    std::uint64_t historyCount = 0;
    std::int32_t historyWindowFrames = 0;
    std::array<float, 2> detectorPeak{};
    bool detectorValid = false;
    bool microphoneMuted = false;
    std::uint32_t frames = 0;

    // Kind telemetry: each group is filled only by a stage of its kind.
    float correlation = 0.0f;
    bool correlationValid = false;
    effects::AdaptiveEqProcessor::Readings adaptiveEq;
    float adaptiveEqGain = 1.0f;
    float adaptiveEqWet = 1.0f;
    // The adaptive equalizer's sections as applied, {b0, b1, b2, a1, a2} with a0 = 1; flat when not set.
    std::array<std::array<double, 5>, 3> adaptiveEqSections{{{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}}};
    effects::VoiceTransformTelemetry transform;
    std::uint64_t transformPairedEffect = 0;
    effects::VoiceChangerTelemetry voiceChanger;
    bool voiceChangerTransition = false;
    effects::ResonanceTelemetry resonance;
    float speechProbability = 0.0f;
    bool speechProbabilityAvailable = false;
    // Analysis window and decision latency of the voice transform, the noise suppressor (its latency) and the
    // resonance suppressor (its window for both).
    std::int32_t analysisWindowFrames = 0;
    std::int32_t decisionLatencyFrames = 0;
    // Its two statuses start at "ready", which is also what a stage without plug-in reports.
    plugins::PluginSnapshot plugin{.status = plugins::PluginStatus::Ready};
    bool pluginMissing = false;
    modules::Snapshot native;
    std::int32_t nativeResult = 0;
    bool nativeMissing = false;
    bool nativeFailed = false;
};

struct DuckInspection {
    std::uint64_t mixId = 0;
    std::uint64_t channelId = 0;
    bool valid = false;
    DuckProcessor::Meter meter;
    std::array<float, 64> detector{};
    std::array<float, 64> target{};
    std::uint64_t sampleCount = 0;
};

struct EffectDescription {
    std::uint64_t id = 0;
    std::uint64_t pairedEffect = 0;
    std::int32_t latencyFrames = 0;
    std::int32_t tailFrames = 0;
    std::int32_t analysisWindowFrames = 0;
    std::int32_t decisionLatencyFrames = 0;
    bool tailInfinite = false;
    std::uint64_t kernelTaps = 0;
    std::uint64_t stateBytes = 0;
    float verifiedErrorDb = 0.0f;
    std::array<float, 128> response{};
};

} // namespace parv::session
