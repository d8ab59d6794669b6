#pragma once

// What a prepared session start holds until it is submitted: the first graph, its monitor stage and ports,
// and both device plans with their devices opened and started. Filled on the device-work prepare thread.

#include "audio/realtime/DevicePlans.h"

#include <array>
#include <cstdint>
#include <memory>

namespace parv::session {
class SessionGraph;
}

namespace parv::engine {

namespace private_audio {
class MonitorStage;
}

struct WasapiAudio::PreparedPlans::Storage {
    InitialOutputBindingDiagnostic diagnostic{};
    std::shared_ptr<parv::session::SessionGraph> graph;
    std::shared_ptr<private_audio::MonitorStage> monitorStage;
    SessionPorts ports{};
    std::uint64_t transportValue = 0;           // no endpoint transport on this platform: always 0
    std::array<std::uint64_t, 5> virtualSlots{}; // likewise all 0
    std::shared_ptr<private_audio::InputPlan> inputPlan;
    std::shared_ptr<private_audio::OutputPlan> outputPlan;
};

} // namespace parv::engine
