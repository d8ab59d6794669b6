/*
 * Lets a test stand in for a plug-in by writing two public fields that the overridden getters read
 * back on the next call; rendering processes no audio.
 */
#pragma once

// A plug-in instance that answers whatever its test put into its snapshot and render state.

#include "plugins/IsolatedPlugin.h"

namespace parv::testing {

class SnapshotPlugin final : public parv::plugins::IsolatedPlugin {
public:
    plugins::PluginSnapshot state{.status = plugins::PluginStatus::Ready};
    // Read by renderState() alone: changing it does not alter what render() returns.
    plugins::RenderResult renderAnswer = parv::plugins::kRenderOk;

    std::int32_t sampleRate() const override { return 48000; }
    std::uint32_t maxBurstFrames() const override { return 1024; }
    bool sidechainEnabled() const override { return false; }
    std::uint32_t latencyFrames() const override { return state.pluginLatencyFrames; }
    std::uint32_t tailFrames() const override { return state.tailFrames; }
    std::uint64_t streamGeneration() const override { return state.streamGeneration; }
    bool dryFallbackAllowed() const override { return false; }
    plugins::PluginStatus status() const override { return state.status; }
    plugins::RenderResult renderState(std::int64_t) const override { return renderAnswer; }
    // Leaves the output buffer untouched, so a caller sees whatever it held before, and reports
    // success even while the snapshot's status says otherwise.
    plugins::RenderResult render(float const *, float const *, float *, std::uint32_t, std::uint64_t) override
    {
        return plugins::kRenderOk;
    }
    void invalidateHistory() override {}
    plugins::PluginSnapshot snapshot() const override { return state; }
};

} // namespace parv::testing
