#pragma once

// A loudness comparison prepared on the control thread: a candidate graph beside the formal one, a monitor
// stage per side and the loudness-matching comparison. Owned by the host's registry; the producer uses it
// through a plain pointer while it is installed.

#include "audio/WasapiAudio.h"
#include "effects/LoudnessComparison.h"
#include "plugins/IsolatedPlugin.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv::session {
class SessionGraph;
}

namespace parv::engine::private_audio {

class MonitorStage;
struct OutputPath;

struct PreparedComparison {
    struct PluginHealth {
        parv::plugins::IsolatedPlugin *instance = nullptr;
        parv::plugins::PluginSnapshot snapshot{};
    };

    std::unique_ptr<parv::session::SessionGraph> candidate;
    parv::LoudnessComparison::Side side = parv::LoudnessComparison::Side::A;
    std::unique_ptr<MonitorStage> monitorA;
    std::unique_ptr<MonitorStage> monitorB;
    std::unique_ptr<parv::LoudnessComparison> comparison;
    std::vector<PluginHealth> pluginHealth;
    std::uint64_t comparisonId = 0;
    std::uint64_t formalEpoch = 0;
    std::uint64_t outputPlanSerial = 0;
    std::uint64_t inputPlanSerial = 0;
    std::uint64_t monitorMixId = 0;
    std::uint64_t monitorRouteIndex = 0;
    OutputPath *monitorPath = nullptr;
    std::int32_t latencyA = 0;
    std::int32_t latencyB = 0;
    float previewGain = 1.0f;
    float fadeLevel = 1.0f;
    WasapiAudio::ComparisonMode currentMode = WasapiAudio::Off;
    WasapiAudio::ComparisonMode requestedMode = WasapiAudio::Off;
    // Frames the candidate renders beyond its latency before the comparison starts: its automatic gains settle.
    std::uint64_t settleFrames = 0;
    // Producer side: frames rendered since install or since a plug-in change during warm-up, and the two
    // sides' monitor renders of the current block (interleaved stereo, up to 1024 frames).
    std::uint64_t warmupFrames = 0;
    std::array<float, 2048> sideA{};
    std::array<float, 2048> sideB{};

    PreparedComparison();
    ~PreparedComparison(); // resets the comparison first, then frees in the reverse of construction
};

} // namespace parv::engine::private_audio
