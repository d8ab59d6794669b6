#pragma once

// The isolated plug-in handle backed by a ParvPluginWorker process: it owns the worker's process group,
// the shared audio block and the engine's end of the control socket. Made only by prepare; destroying it
// kills and reaps the worker (never on the audio thread).

#include "plugins/IsolatedPlugin.h"

#include <parv/plugins/WorkerLaunch.h>

#include <functional>
#include <memory>
#include <string>

namespace parv::plugins {

class WorkerPlugin final : public IsolatedPlugin {
public:
    // Creates the worker's transport and process; the launch of prepare, replaceable by tests that play
    // the worker's end themselves.
    using Launcher = std::function<bool(PrepareOptions const &, LaunchedWorker &, std::string &)>;

    static std::unique_ptr<WorkerPlugin> prepareWith(PrepareOptions const &options, Launcher const &launcher,
        std::string &error);
    // The messages of the option checks, in their order; empty when the options may be prepared.
    static std::string optionProblem(PrepareOptions const &options);
    // The Open command's payload for these options.
    static std::string openPayload(PrepareOptions const &options);

    ~WorkerPlugin() override;
    WorkerPlugin(WorkerPlugin const &) = delete;
    WorkerPlugin &operator=(WorkerPlugin const &) = delete;

    std::int32_t sampleRate() const override;
    std::uint32_t maxBurstFrames() const override;
    bool sidechainEnabled() const override;
    std::uint32_t latencyFrames() const override;
    std::uint32_t tailFrames() const override;
    std::uint64_t streamGeneration() const override;
    bool dryFallbackAllowed() const override;
    PluginStatus status() const override;
    RenderResult renderState(std::int64_t expectedLatencyFrames) const override;
    RenderResult render(float const *input, float const *sidechain, float *output, std::uint32_t frames,
        std::uint64_t expectedStreamGeneration) override;
    RenderResult renderAnswered(float const *input, float const *sidechain, float *output, float *answered,
        std::uint32_t frames, std::uint64_t expectedStreamGeneration) override;
    void invalidateHistory() override;
    PluginSnapshot snapshot() const override;

    bool parameter(std::uint32_t id, double value, std::int32_t offset, std::string &error) override;
    bool metadataJson(std::string &reply, std::string &error, bool softTimeout) override;
    bool saveState(std::string &state, std::string &error) override;
    bool snapshotActiveState(ActivePluginState &result, std::string &error) override;
    bool supportsActiveStateSnapshot() const override;
    bool saveRetiringState(std::string &state, std::string &information, std::string &error) override;
    bool openEditor(unsigned long ownerWindow, std::string &error) override;
    bool closeEditor(std::string &error) override;
    bool reconfigure(std::string &error) override;
    bool resume(std::string &error) override;
    bool controlAvailable() const override;
    bool hasHistory() const override;
    void requestCancel() override;
    void cancel() override;
    void containControlFailure() override;

    // The worker's process id (0 when none) and the termination word, for supervision reports and tests.
    int workerPid() const;
    std::uint32_t terminationState() const;

    struct Impl;

private:
    explicit WorkerPlugin(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

} // namespace parv::plugins
