#pragma once

// Renders one input through an edit of a session three ways: the graph before the edit alone, the graph
// after it alone, and the switched run (the old graph up to a block boundary, then the new graph after it
// took over the old one's state between two blocks). Every source hears the same mono signal; the left
// and right samples of each mix output are kept per mix id. The hand-over itself runs under the
// real-time trap.

#include "graph/DenoiseTransitionProof.h"
#include "graph/SessionGraph.h"
#include "graph/SessionGraphImpl.h"
#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>
#include <parv/testing/ScriptedPlugin.h>
#include <parv/testing/ScriptedProcessor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace parv::session::handover {

constexpr int kRate = 48000;
constexpr std::size_t kFadeFrames = 384; // fixed-length transitions at 48 kHz

// Plug-in and module instances that the two configurations of one run share, as the runtime reuses them
// across a rebuild; every run makes its own, so the steady renders never disturb each other's state.
struct Instances {
    std::shared_ptr<testing::ScriptedPlugin> plugin;
    std::shared_ptr<NativeModuleInstance> delayModule;   // a steady latency on one channel
    std::shared_ptr<NativeModuleInstance> toggledModule; // the module an edit may bypass

    static Instances fresh()
    {
        Instances i;
        testing::ScriptedPlugin::Options options;
        options.latencyFrames = 300;
        i.plugin = std::make_shared<testing::ScriptedPlugin>(options);
        auto delay = std::make_shared<testing::ProcessorScript>();
        delay->latencyFrames = 77;
        i.delayModule = testing::scriptedModule(delay, {kRate, 2, 1024});
        auto toggled = std::make_shared<testing::ProcessorScript>();
        toggled->latencyFrames = 131;
        i.toggledModule = testing::scriptedModule(toggled, {kRate, 2, 1024});
        return i;
    }
};

using ConfigEdit = std::function<void(Config &, Instances &)>;

// How a render feeds its graph: block capacity and the frames pushed per block.
struct Shape {
    std::size_t maxFrames = 256;
    std::size_t block = 240;
};

// Per mix id: interleaved stereo output of the whole run (zeros where the graph has no such mix).
struct Render {
    std::map<std::uint64_t, std::vector<float>> mixes;
    std::map<std::uint64_t, std::int32_t> latency; // mixLatencyFrames of the graph(s) that rendered
    bool accepted = true;
};

// What the switched run saw of the hand-over.
struct Switch {
    bool realtimeClean = true;
    std::size_t allocations = 0, frees = 0, locks = 0, waits = 0;
};

inline std::unique_ptr<SessionGraph> prepareGraph(const Config &config, std::size_t maxFrames)
{
    Error error = Error::Ok;
    auto graph = SessionGraph::prepare(config, kRate, maxFrames, &error);
    EXPECT_TRUE(graph) << "preparation failed with code " << int(error);
    return graph;
}

// Pushes frames [from, to) of the mono input through the graph in blocks of shape.block, appending each
// listed mix's output to render.
inline void push(SessionGraph &graph, const std::vector<float> &mono, std::size_t from, std::size_t to,
                 std::size_t block, const std::vector<std::uint64_t> &mixIds, Render &render)
{
    std::vector<float> stereo(2 * block);
    std::vector<SourceBlock> blocks;
    for (const Source &source : graph.config().sources)
        blocks.push_back({source.nodeId, stereo.data(), false});
    for (std::size_t at = from; at < to; at += block) {
        const std::size_t n = std::min(block, to - at);
        for (std::size_t f = 0; f < n; ++f)
            stereo[2 * f] = stereo[2 * f + 1] = mono[at + f];
        render.accepted = graph.process(blocks.data(), blocks.size(), n, {}, nullptr) && render.accepted;
        for (std::uint64_t id : mixIds) {
            std::vector<float> &out = render.mixes[id];
            const float *samples = graph.mixOutput(id);
            if (samples)
                out.insert(out.end(), samples, samples + 2 * n);
            else
                out.insert(out.end(), 2 * n, 0.0f);
        }
    }
}

inline void noteLatency(const SessionGraph &graph, const std::vector<std::uint64_t> &mixIds, Render &render)
{
    for (std::uint64_t id : mixIds)
        render.latency[id] = std::max(render.latency[id], graph.mixLatencyFrames(id));
}

// The whole input through one configuration.
inline Render renderAlone(const ConfigEdit &make, Shape shape, const std::vector<float> &mono,
                          const std::vector<std::uint64_t> &mixIds)
{
    Render render;
    Instances instances = Instances::fresh();
    Config config;
    make(config, instances);
    std::unique_ptr<SessionGraph> graph = prepareGraph(config, shape.maxFrames);
    if (!graph)
        return render;
    noteLatency(*graph, mixIds, render);
    push(*graph, mono, 0, mono.size(), shape.block, mixIds, render);
    return render;
}

// Old graph for the frames before switchFrame, then the new one. With adopt false the new graph starts
// from its prepared state (what a host without hand-over would do). A proof makes the call the
// three-argument form for the running graph's serial.
inline Render renderSwitched(const ConfigEdit &before, const ConfigEdit &after, Shape oldShape, Shape newShape,
                             const std::vector<float> &mono, std::size_t switchFrame,
                             const std::vector<std::uint64_t> &mixIds, bool adopt,
                             const std::optional<DenoiseTransitionProof> &proof, std::uint64_t serial,
                             Switch *seen = nullptr)
{
    Render render;
    Instances instances = Instances::fresh();
    Config oldConfig, newConfig;
    before(oldConfig, instances);
    after(newConfig, instances);
    std::unique_ptr<SessionGraph> old = prepareGraph(oldConfig, oldShape.maxFrames);
    std::unique_ptr<SessionGraph> next = prepareGraph(newConfig, newShape.maxFrames);
    if (!old || !next)
        return render;
    noteLatency(*old, mixIds, render);
    noteLatency(*next, mixIds, render);
    push(*old, mono, 0, switchFrame, oldShape.block, mixIds, render);
    if (adopt) {
        Switch s;
        {
            testing::RealtimeGuard guard;
            if (proof)
                next->adoptState(*old, *proof, serial);
            else
                next->adoptState(*old);
            s = {guard.clean(), guard.allocations(), guard.frees(), guard.locks(), guard.waits()};
        }
        if (seen)
            *seen = s;
    }
    old.reset(); // retired outside the trap, as the host's main thread does
    push(*next, mono, switchFrame, mono.size(), newShape.block, mixIds, render);
    return render;
}

// Largest step between neighbouring samples of either side over frames [from, to).
inline float largestStep(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    float step = 0.0f;
    from = std::max<std::size_t>(from, 1);
    to = std::min(to, x.size() / 2);
    for (std::size_t f = from; f < to; ++f)
        for (std::size_t side = 0; side < 2; ++side)
            step = std::max(step, std::fabs(x[2 * f + side] - x[2 * (f - 1) + side]));
    return step;
}

inline float windowPeak(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    float p = 0.0f;
    for (std::size_t i = 2 * from; i < std::min(2 * to, x.size()); ++i)
        p = std::max(p, std::fabs(x[i]));
    return p;
}

// Largest difference between two renders over frames [from, to).
inline float largestDifference(const std::vector<float> &a, const std::vector<float> &b, std::size_t from,
                               std::size_t to)
{
    float d = 0.0f;
    const std::size_t end = std::min({2 * to, a.size(), b.size()});
    for (std::size_t i = 2 * from; i < end; ++i)
        d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

} // namespace parv::session::handover
