#pragma once

// An isolated plug-in served in process by an LV2 build through Lv2Host: the reference a worker-backed
// instance of the same DSP is compared with bit for bit. It runs the LV2 plug-in in runs of one quantum,
// delays its output by the transport's latency, sanitises and limits samples as the transport does, and
// renders from stream generation 1 on. No sidechain: the LV2 plug-in's sidechain input gets silence.

#include "plugins/IsolatedPlugin.h"

#include <parv/testing/Lv2Host.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace parv::testing {

class Lv2TwinPlugin final : public plugins::IsolatedPlugin {
public:
    struct Options {
        std::string uri;
        std::uint32_t sampleRate = 48000;
        std::uint32_t maxBlockFrames = 256;
        std::uint32_t quantumFrames = 64;
        bool interactive = false; // the transport's scheduling, as the worker announced it
        std::vector<std::pair<std::string, float>> controls; // LV2 control ports by symbol
    };

    explicit Lv2TwinPlugin(Options options);

    bool valid() const { return host_->valid(); }

    std::int32_t sampleRate() const override { return std::int32_t(options_.sampleRate); }
    std::uint32_t maxBurstFrames() const override { return options_.maxBlockFrames; }
    bool sidechainEnabled() const override { return false; }
    std::uint32_t latencyFrames() const override { return latency_; }
    std::uint32_t tailFrames() const override { return 0; }
    std::uint64_t streamGeneration() const override { return 1; }
    bool dryFallbackAllowed() const override { return !historyInvalid_.load(std::memory_order_relaxed); }
    plugins::PluginStatus status() const override;
    plugins::RenderResult renderState(std::int64_t expectedLatencyFrames) const override;
    plugins::RenderResult render(float const *input, float const *sidechain, float *output, std::uint32_t frames,
        std::uint64_t expectedStreamGeneration) override;
    void invalidateHistory() override;
    plugins::PluginSnapshot snapshot() const override;

private:
    Options options_;
    std::unique_ptr<Lv2Host> host_;
    std::uint32_t latency_;
    std::vector<float> in_[3];      // one quantum, planar: left, right, silent sidechain
    std::vector<float> out_[2];
    std::vector<float> processed_;  // interleaved output stream, a ring of latency + quantum frames
    std::uint64_t position_ = 0;
    std::uint32_t fill_ = 0;
    bool hasHistory_ = false;
    std::atomic<bool> historyInvalid_{false}; // relaxed: a flag read on its own
    std::uint64_t renderCalls_ = 0;
};

} // namespace parv::testing
