#pragma once

#include <cstdint>

namespace parv::plugins {

enum class PluginStatus : std::int32_t {
    Starting = 0,
    Ready = 1,
    Paused = 2,
    Late = 3,
    Crashed = 4,
    ProtocolError = 5,
    ProcessingError = 6,
    RestartRequired = 7,
    Cancelled = 8,
    Unsupported = 9,
    HistoryInvalidated = 10,
    TransportHeld = 11,
    DeadlineOverload = 12,
    ControlUnresponsive = 13,
};

// The engine's handle of one VST3 plug-in running in a worker process.
// Effect records share it; the getters are non-blocking.
class IsolatedPlugin {
public:
    virtual ~IsolatedPlugin() = default;

    virtual std::int32_t sampleRate() const = 0;
    virtual std::uint32_t maxBurstFrames() const = 0;
    virtual bool sidechainEnabled() const = 0;
    virtual std::uint32_t latencyFrames() const = 0; // at most 2147483647
    virtual std::uint32_t tailFrames() const = 0;
    virtual std::uint64_t streamGeneration() const = 0;
    virtual bool dryFallbackAllowed() const = 0;
    virtual PluginStatus status() const = 0;
};

} // namespace parv::plugins
