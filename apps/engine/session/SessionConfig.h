#pragma once

#include "effects/DuckProcessor.h"
#include "session/Effect.h"

#include <cstdint>
#include <vector>

// The compiled session configuration a processing graph is built from. Every object is named by
// its graph id (SessionModel::graphId of its document id); 0 means "no object".
namespace parv::session {

struct Source {
    std::uint64_t nodeId = 0;
    bool microphone = false;
};

struct Channel {
    std::uint64_t nodeId = 0;
    std::vector<std::uint64_t> sourceIds;
    float linearGain = 1.0f;
    bool muted = false;
    std::vector<Effect> effects;
    std::uint64_t originId = 0; // document channel a sound-effect slot copy was made from
};

struct Send {
    std::uint64_t nodeId = 0;
    std::uint64_t channelId = 0;
    std::uint64_t mixId = 0;
    float linearGain = 1.0f;
    bool muted = false; // muted or not enabled in the document
    std::vector<Effect> effects;
    bool duckTarget = false;
    std::uint64_t originId = 0;
};

struct Mix {
    std::uint64_t nodeId = 0;
    float linearGain = 1.0f;
    bool muted = false;
    std::vector<Effect> effects;
    float ceilingDb = -0.4455279f; // 20*log10(0.95) in single precision
    float releaseMs = 80.0f;
    bool protectionEnabled = true;
    bool truePeak = false;
    float lookaheadMs = 2.0f;
    DuckProcessor::Settings duckSettings;
    bool openSourceDynamics = false;
};

struct SinkBinding {
    std::uint64_t nodeId = 0;
    std::uint64_t mixId = 0;
    std::uint64_t endpoint = 0;
    std::int32_t channel = 0;
};

struct Config {
    std::vector<Source> sources;
    std::vector<Channel> channels;
    std::vector<Send> sends;
    std::vector<Mix> mixes;
    std::vector<SinkBinding> sinkBindings;
    bool meterLoudness = true;
    std::uint64_t monitorMixId = 0;
    std::uint64_t microphoneSourceId = 0;
};

} // namespace parv::session
