#pragma once

// A native module for graph tests whose behaviour a test scripts between blocks: a fixed latency as a
// real delay (times a gain), a tail, a reported status, failing or NaN blocks and a timing that changes
// after preparation. process and reset neither allocate nor lock.

#include "effects/NativeModuleInstance.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace parv::testing {

// Shared by the test and the module, so the test keeps steering it once the graph owns the module.
struct ProcessorScript {
    std::uint32_t latencyFrames = 0; // fixed at preparation
    std::uint32_t tailFrames = 0;
    bool tailInfinite = false;
    float gain = 1.0f;
    std::int32_t status = 0;     // reported by every snapshot
    std::uint32_t failBlocks = 0; // the next calls that return false, one less each call
    std::uint32_t nanBlocks = 0;  // the next calls that leave a NaN in their output
    bool timingChanged = false;   // snapshots report one frame more latency than prepared

    std::uint64_t processCalls = 0;
    std::uint64_t processedFrames = 0;
    std::uint64_t resets = 0;
    std::uint64_t eventsReceived = 0;
    std::uint64_t lastPosition = 0;
};

class ScriptedProcessor final : public modules::Processor {
public:
    explicit ScriptedProcessor(std::shared_ptr<ProcessorScript> script) : script_(std::move(script)) {}

    bool prepare(modules::Format const &format, std::string &error) override;
    bool process(modules::Block const &block, modules::Events events) override;
    void reset() override;
    modules::Snapshot snapshot() const override;
    std::vector<std::uint8_t> serialize() const override { return {}; }
    bool restore(std::vector<std::uint8_t> const &, std::string &) override { return true; }

private:
    std::shared_ptr<ProcessorScript> script_;
    std::int32_t channels_ = 2;
    std::uint32_t latency_ = 0;
    std::vector<float> delay_;
    std::uint64_t delayPosition_ = 0;
    std::uint64_t endPosition_ = 0;
};

// A prepared instance of a scripted module; null when preparation refused the script's timing.
std::shared_ptr<session::NativeModuleInstance> scriptedModule(std::shared_ptr<ProcessorScript> script,
    modules::Format format = {48000, 2, 1024});

} // namespace parv::testing
