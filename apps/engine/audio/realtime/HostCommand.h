/*
 * Puts the arguments of twenty kinds of control command into one flat record, so a single ring
 * element type serves them all. The kind number names the command, and the other fields lie side
 * by side rather than in a union. Nothing in the record marks which fields a sender filled in;
 * those left alone keep the defaults below.
 */
#pragma once

// One control command as it travels through the command ring: a plain record copied whole, holding no
// owning pointer (the control side keeps every object it points to registered until its retirement).

#include "audio/WasapiAudio.h"
#include "audio/realtime/EffectVoices.h"
#include "graph/DenoiseTransitionProof.h"
#include "graph/GainPlan.h"
#include "graph/InspectionRecords.h"
#include "effects/Settings.h"

#include <array>
#include <cstdint>

namespace parv::session {
// The record holds only pointers to this type, so the declaration is enough; code that
// dereferences one needs the full definition.
class SessionGraph;
}

namespace parv::engine {
class EndpointTransport;
class ExternalMusic;
} // namespace parv::engine

namespace parv::engine::private_audio {

class MonitorStage;
struct OutputPlan;
struct InputPlan;
struct PreparedComparison;

struct HostCommand {
    enum Kind : std::int32_t {
        Configure = 0,
        Flush = 1,
        Source = 2,
        Play = 3,
        StopEffect = 4,
        StopEffects = 5,
        ConfigureSession = 6,
        UpdateSessionGains = 7,
        SetMicrophoneMutedSoft = 8,
        SourceById = 9,
        SetBindings = 10,
        SetInputBindings = 11,
        AuditionEffect = 12,
        HoldOutputs = 13,
        SetCopyMonitorAllowed = 14,
        SubmitInitialPlans = 15,
        SubmitSafety = 16,
        InstallComparison = 17,
        SelectComparison = 18,
        ClearComparison = 19,
    };

    // Declaring a constructor makes this no aggregate: fields are assigned after construction, not
    // given in a braced list.
    HostCommand();

    parv::session::DenoiseTransitionProof proof{};
    parv::session::GainPlan gains;
    PreparedComparison *comparison = nullptr;
    std::uint64_t comparisonId = 0;
    WasapiAudio::ComparisonMode comparisonMode = WasapiAudio::Off;
    // A plain integer, so the compiler does not check it against Kind. The default 0 equals
    // Configure, so a command whose kind was never set reads as Configure.
    std::int32_t kind = 0;
    parv::Settings settings{};
    RawEffect effect{};
    ExternalMusic *music = nullptr;
    parv::session::SessionGraph *graph = nullptr;
    MonitorStage *monitorStage = nullptr;
    OutputPlan *outputPlan = nullptr;
    InputPlan *inputPlan = nullptr;
    WasapiAudio::SessionPorts ports{};
    std::uint64_t id = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sessionToken = 0;
    std::int32_t slot = 0;
    // Starts at -1 because 0 could be mistaken for an id.
    std::int32_t effectId = -1;
    bool flushMonitor = false;
    bool flushOutputs = false;
    bool flag = false;
    // The one flag that starts true; a sender that wants processing state kept must clear it.
    bool resetProcessing = true;
    bool keepComparison = false;
    bool drain = false;
    std::array<std::uint64_t, 5> mixes{};
    // Must stay within 0 to 5, the room in mixes.
    std::uint32_t mixCount = 0;
    parv::session::AuditionMode auditionMode = parv::session::AuditionMode::Off;
    EndpointTransport *transport = nullptr;
    std::array<std::uint64_t, 5> transportSlots{};
};

} // namespace parv::engine::private_audio
