#pragma once

// A stand-in for an isolated plug-in instance, for graph tests: it renders its fixed latency as a real
// delay (times a gain, so that wet and dry can be told apart), answers render calls as scripted, changes
// its stream generation on demand, keeps what the sidechain carried and counts history invalidations.
// Control operations answer as scripted (by default they refuse with one message) and are counted;
// cancel, requestCancel and containControlFailure change the status as the worker-backed handle does.
// render, renderState and invalidateHistory neither allocate nor lock; the script setters may allocate.

#include "plugins/IsolatedPlugin.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace parv::testing {

class ScriptedPlugin final : public plugins::IsolatedPlugin {
public:
    struct Options {
        std::int32_t sampleRate = 48000;
        std::uint32_t maxBurstFrames = 1024;
        bool sidechain = false;
        std::uint32_t latencyFrames = 0;
        std::uint32_t tailFrames = 0;
        float gain = 1.0f;
        std::uint64_t sidechainRecordFrames = 48000; // the first frames of sidechain kept
    };

    explicit ScriptedPlugin(Options options);
    ScriptedPlugin() : ScriptedPlugin(Options{}) {}

    // The answers of the next render calls, in order; afterwards every call answers `steady`.
    void scriptRenders(std::initializer_list<plugins::RenderResult> results,
        plugins::RenderResult steady = plugins::kRenderOk);
    // A worker restart: the generation rises, the delay line and the history start over.
    void bumpStreamGeneration();
    // The generation rises inside render call number `call` (1 is the first), after it rendered.
    void bumpGenerationDuringRender(std::uint64_t call) { bumpAtRender_ = call; }
    void setDryFallbackAllowed(bool allowed) { dryFallback_ = allowed; }
    void setStatus(plugins::PluginStatus status) { status_.store(status, std::memory_order_relaxed); }
    void setGain(float gain) { gain_ = gain; }
    // The answer of every control operation: success with `reply` (the information document, the state),
    // or failure with `message`.
    void scriptControl(bool succeed, std::string reply = {}, std::string message = "插件实例不提供控制操作")
    {
        controlSucceeds_ = succeed;
        controlReply_ = std::move(reply);
        controlMessage_ = std::move(message);
    }
    void setActiveStateSnapshot(bool supported) { activeStateSnapshot_ = supported; }
    // The shared block's parameter revision, which a parameter change moves; reported by both snapshots.
    void bumpParameterRevision() { parameterRevision_.fetch_add(1, std::memory_order_relaxed); }
    // The revision moves right after active-state snapshot number `call` (1 is the first) was taken.
    void bumpRevisionAfterActiveSnapshot(std::uint64_t call) { bumpAtActiveSnapshot_ = call; }
    void setRestartFlags(std::uint32_t flags) { restartFlags_.store(flags, std::memory_order_relaxed); }
    std::uint64_t activeSnapshots() const { return activeSnapshots_.load(std::memory_order_relaxed); }
    void setControlAvailable(bool available) { controlAvailable_ = available; }
    std::uint64_t controlCalls() const { return controlCalls_; }
    std::uint64_t cancelCalls() const { return cancelCalls_; }
    bool controlFailureContained() const { return controlFailureContained_; }
    std::uint64_t containCalls() const { return containCalls_; } // whatever the status was

    std::uint64_t renderCalls() const { return renderCalls_; }
    std::uint64_t renderedFrames() const { return renderedFrames_; } // frames that went through the delay
    std::uint64_t lastExpectedGeneration() const { return lastExpectedGeneration_; }
    std::uint64_t invalidateCalls() const { return invalidateCalls_; }
    bool historyInvalid() const { return historyInvalid_.load(std::memory_order_relaxed); }
    bool hasHistory() const override { return hasHistory_; }
    // The sidechain frames received by rendering calls, interleaved stereo, up to the record's length.
    std::vector<float> const &sidechainRecord() const { return sidechainRecord_; }
    std::uint64_t sidechainFrames() const { return sidechainFrames_; }
    std::uint64_t rendersWithoutSidechain() const { return rendersWithoutSidechain_; }

    std::int32_t sampleRate() const override { return options_.sampleRate; }
    std::uint32_t maxBurstFrames() const override { return options_.maxBurstFrames; }
    bool sidechainEnabled() const override { return options_.sidechain; }
    std::uint32_t latencyFrames() const override { return options_.latencyFrames; }
    std::uint32_t tailFrames() const override { return options_.tailFrames; }
    std::uint64_t streamGeneration() const override { return generation_.load(std::memory_order_relaxed); }
    bool dryFallbackAllowed() const override;
    plugins::PluginStatus status() const override { return status_.load(std::memory_order_relaxed); }
    plugins::RenderResult renderState(std::int64_t expectedLatencyFrames) const override;
    plugins::RenderResult render(float const *input, float const *sidechain, float *output, std::uint32_t frames,
        std::uint64_t expectedStreamGeneration) override;
    void invalidateHistory() override;
    plugins::PluginSnapshot snapshot() const override;

    bool parameter(std::uint32_t id, double value, std::int32_t offset, std::string &error) override;
    bool metadataJson(std::string &reply, std::string &error, bool softTimeout) override;
    bool saveState(std::string &state, std::string &error) override;
    bool snapshotActiveState(plugins::ActivePluginState &result, std::string &error) override;
    bool supportsActiveStateSnapshot() const override { return activeStateSnapshot_; }
    bool saveRetiringState(std::string &state, std::string &information, std::string &error) override;
    bool openEditor(unsigned long ownerWindow, std::string &error) override;
    bool closeEditor(std::string &error) override;
    bool reconfigure(std::string &error) override;
    bool resume(std::string &error) override;
    bool controlAvailable() const override { return controlAvailable_; }
    void requestCancel() override;
    void cancel() override;
    void containControlFailure() override;

private:
    bool answer(std::string *reply, std::string &error);

    plugins::RenderResult nextResult();

    Options options_;
    float gain_;
    std::vector<float> delay_; // latency frames of interleaved stereo
    std::uint64_t delayPosition_ = 0;
    std::vector<plugins::RenderResult> script_;
    std::size_t scriptPosition_ = 0;
    plugins::RenderResult steady_ = plugins::kRenderOk;
    std::uint64_t bumpAtRender_ = 0;
    bool dryFallback_ = true;
    bool hasHistory_ = false;
    // Relaxed: read by snapshot and status on other threads only as independent values.
    std::atomic<plugins::PluginStatus> status_{plugins::PluginStatus::Ready};
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<bool> historyInvalid_{false};
    std::uint64_t renderCalls_ = 0;
    std::uint64_t containCalls_ = 0;
    std::uint64_t renderedFrames_ = 0;
    std::uint64_t lateBlocks_ = 0;
    std::uint64_t lastExpectedGeneration_ = 0;
    std::uint64_t invalidateCalls_ = 0;
    std::vector<float> sidechainRecord_;
    std::uint64_t sidechainFrames_ = 0;
    std::uint64_t rendersWithoutSidechain_ = 0;
    bool controlSucceeds_ = false;
    std::string controlReply_;
    std::string controlMessage_ = "插件实例不提供控制操作";
    bool activeStateSnapshot_ = false;
    // Relaxed: a control thread takes snapshots while the test moves these, each an independent value.
    std::atomic<std::uint64_t> parameterRevision_{0};
    std::atomic<std::uint32_t> restartFlags_{0};
    std::atomic<std::uint64_t> activeSnapshots_{0};
    std::uint64_t bumpAtActiveSnapshot_ = 0;
    bool controlAvailable_ = true;
    bool controlFailureContained_ = false;
    std::uint64_t controlCalls_ = 0;
    std::uint64_t cancelCalls_ = 0;
};

} // namespace parv::testing
