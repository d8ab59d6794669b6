#pragma once

// A host's private state driven by hand on the test thread as the producer would drive it: commands are
// pushed into its ring and applied under the real-time trap. Plans are built without devices, so only the
// producer's own words (flush counters, active flags, serials) change. The session graph is a small real one:
// microphone and music sources, a monitor mix and a live mix.

#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/WasapiAudioData.h"
#include "effects/Mixer.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv::engine::producertest {

using Data = WasapiAudio::Data;
using Command = Data::Command;
using private_audio::MonitorStage;

constexpr std::uint64_t kToken = 7;
constexpr std::uint64_t kMic = 1, kMusic = 2;
constexpr std::uint64_t kMicChannel = 101, kMusicChannel = 102;
constexpr std::uint64_t kMonitorMix = 301, kLiveMix = 302;

// Microphone into both mixes, music only into the monitor mix; mix 301 has a true-peak limiter with look-ahead
// (running state worth keeping), and the microphone channel a gain stage of gain.
inline parv::session::Config sessionConfig(float gain = 0.5f)
{
    parv::session::Config config;
    config.meterLoudness = false;
    config.microphoneSourceId = kMic;
    config.monitorMixId = kMonitorMix;
    config.sources = {{kMic, true}, {kMusic, false}};
    parv::session::Channel mic;
    mic.nodeId = kMicChannel;
    mic.sourceIds = {kMic};
    parv::session::Effect stage;
    stage.id = 501;
    stage.type = parv::session::EffectType::Gain;
    stage.gain = gain;
    mic.effects.push_back(stage);
    parv::session::Channel music;
    music.nodeId = kMusicChannel;
    music.sourceIds = {kMusic};
    config.channels = {mic, music};
    parv::session::Mix monitor;
    monitor.nodeId = kMonitorMix;
    monitor.truePeak = true;
    parv::session::Mix live;
    live.nodeId = kLiveMix;
    config.mixes = {monitor, live};
    config.sends = {{201, kMicChannel, kMonitorMix}, {202, kMicChannel, kLiveMix}, {203, kMusicChannel, kMonitorMix}};
    return config;
}

inline std::unique_ptr<parv::session::SessionGraph> prepareGraph(const parv::session::Config &config)
{
    parv::session::Error error = parv::session::Error::Ok;
    auto graph = parv::session::SessionGraph::prepare(config, 48000, 256, &error);
    EXPECT_TRUE(graph) << "graph error " << int(error);
    return graph;
}

inline WasapiAudio::SessionPorts sessionPorts()
{
    WasapiAudio::SessionPorts ports;
    ports.mic = kMic;
    ports.music = kMusic;
    ports.monitor = kMonitorMix;
    ports.live = kLiveMix;
    return ports;
}

// An output plan of device-less paths: one route per {mix, monitor} pair, each on its own path unless a path
// of another plan is given to share.
struct PlanRoute {
    std::uint64_t mix;
    bool monitor;
    std::shared_ptr<private_audio::OutputPath> share = nullptr;
};

inline std::unique_ptr<private_audio::OutputPlan> outputPlan(const std::vector<PlanRoute> &routes)
{
    auto plan = std::make_unique<private_audio::OutputPlan>();
    for (const PlanRoute &r : routes) {
        auto path = r.share ? r.share : std::make_shared<private_audio::OutputPath>();
        path->started.store(true);
        plan->paths.push_back(path);
        WasapiAudio::OutputBinding binding;
        binding.mixId = r.mix;
        binding.monitor = r.monitor;
        plan->bindings.push_back(binding);
        plan->routes.push_back({path.get(), r.mix, r.monitor, r.monitor});
    }
    return plan;
}

// An input plan of device-less paths: one group per distinct endpoint, one lane per binding; a path of share
// with the same endpoint is reused.
inline std::unique_ptr<private_audio::InputPlan> inputPlan(const std::vector<WasapiAudio::InputBinding> &bindings,
                                                          const std::vector<std::shared_ptr<private_audio::InputPath>> &share = {})
{
    auto plan = std::make_unique<private_audio::InputPlan>();
    plan->bindings = bindings;
    std::vector<QString> endpoints;
    for (const WasapiAudio::InputBinding &binding : bindings)
        if (std::find(endpoints.begin(), endpoints.end(), binding.endpointId) == endpoints.end())
            endpoints.push_back(binding.endpointId);
    for (const QString &endpoint : endpoints) {
        std::shared_ptr<private_audio::InputPath> path;
        for (const auto &shared : share)
            if (shared->endpointId == endpoint)
                path = shared;
        if (!path) {
            path = std::make_shared<private_audio::InputPath>();
            path->endpointId = endpoint;
        }
        plan->paths.push_back(path);
        std::size_t lanes = 0;
        for (const WasapiAudio::InputBinding &binding : bindings)
            lanes += binding.endpointId == endpoint;
        auto group = std::make_unique<private_audio::InputGroup>();
        group->path = path.get();
        group->lanes = std::vector<private_audio::InputLane>(lanes); // lanes hold atomics: sized once
        std::size_t lane = 0;
        for (const WasapiAudio::InputBinding &binding : bindings) {
            if (binding.endpointId != endpoint)
                continue;
            group->lanes[lane].sourceId = binding.sourceId;
            group->lanes[lane].left = binding.left;
            group->lanes[lane].right = binding.right;
            ++lane;
        }
        plan->groups.push_back(std::move(group));
    }
    plan->valid = true;
    return plan;
}

inline std::uint64_t flushes(const private_audio::OutputRoute &route)
{
    return route.path->flushRequested.load();
}

struct Host {
    std::atomic<bool> emergency{false};
    std::unique_ptr<Data> d;
    std::uint64_t sequence = 0;
    // Objects handed over by pointer stay alive here, as in the control side's registries.
    std::vector<std::unique_ptr<parv::session::SessionGraph>> graphs;
    std::vector<std::unique_ptr<MonitorStage>> stages;
    std::vector<std::unique_ptr<private_audio::OutputPlan>> outputs;
    std::vector<std::unique_ptr<private_audio::InputPlan>> inputs;
    bool realtimeClean = true;

    Host()
    {
        d = std::make_unique<Data>(emergency);
        d->mixer = std::make_unique<parv::Mixer>(48000);
        parv::Settings settings;
        settings.micMuted = false;
        settings.emergency = false;
        d->mixer->configure(settings);
        d->hostEmergency = false;
        d->ownMonitorStage = std::make_unique<MonitorStage>(46592);
        d->monitorStage = d->ownMonitorStage.get();
        d->sessionToken.store(kToken);
        d->runningFlag.store(true);
    }

    Command command(std::int32_t kind)
    {
        Command c;
        c.kind = kind;
        c.sessionToken = kToken;
        c.sequence = ++sequence;
        c.settings = d->mixer->settings;
        return c;
    }

    // Pushes and applies; false when the ring was full. The application runs under the real-time trap.
    bool apply(const Command &c)
    {
        if (!d->commands.push(c))
            return false;
        run();
        return true;
    }

    void run()
    {
        parv::testing::RealtimeGuard guard;
        d->applyCommands();
        realtimeClean = realtimeClean && guard.clean();
    }

    // Installs a graph of config (and a fresh stage of capacity) under serial.
    bool install(const parv::session::Config &config, std::uint64_t serial, std::size_t capacity = 46592)
    {
        graphs.push_back(prepareGraph(config));
        stages.push_back(std::make_unique<MonitorStage>(capacity));
        Command c = command(Command::ConfigureSession);
        c.graph = graphs.back().get();
        c.monitorStage = stages.back().get();
        c.ports = sessionPorts();
        c.id = serial;
        return apply(c);
    }

    void bindOutputs(std::unique_ptr<private_audio::OutputPlan> plan, std::uint64_t serial)
    {
        outputs.push_back(std::move(plan));
        Command c = command(Command::SetBindings);
        c.outputPlan = outputs.back().get();
        c.id = serial;
        apply(c);
    }

    void bindInputs(std::unique_ptr<private_audio::InputPlan> plan, std::uint64_t serial)
    {
        inputs.push_back(std::move(plan));
        Command c = command(Command::SetInputBindings);
        c.inputPlan = inputs.back().get();
        c.id = serial;
        apply(c);
    }

    bool acknowledged() { return d->acknowledge.tryAcquire(); }
};

// Stand-in capture pointers: command application only compares them.
// A started session: graph 1, monitor and live routes (plan 10), the microphone on one input device (plan 20).
struct Session : Host {
    Session()
    {
        install(sessionConfig(), 1);
        bindOutputs(outputPlan({{kMonitorMix, true}, {kLiveMix, false}}), 10);
        bindInputs(inputPlan({{kMic, "in-a", 0, 1}}), 20);
        d->acknowledge.drain();
    }
    const private_audio::OutputRoute &monitorRoute() { return d->currentOutputPlan->routes[0]; }
    const private_audio::OutputRoute &liveRoute() { return d->currentOutputPlan->routes[1]; }
};

// Stand-in capture pointers: command application only compares them.
inline ExternalMusic *capture(int n)
{
    static int storage[4];
    return reinterpret_cast<ExternalMusic *>(&storage[n]);
}

inline private_audio::RawEffect voice(std::int32_t effectId, bool preview, std::uint64_t token, bool formal = false)
{
    private_audio::RawEffect v;
    v.effectId = effectId;
    v.preview = preview;
    v.token = token;
    v.active = true;
    v.formal = formal;
    return v;
}

} // namespace parv::engine::producertest
