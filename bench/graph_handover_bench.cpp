// Cost of the hand-over between two session graphs on the producer thread: a capacity graph (64 sources,
// 32 channels with 16-stage chains, 160 sends, 5 mixes) taking over the running one after an ordinary edit
// (one parameter of one stage), and after a proven denoise toggle on a channel that feeds all five mixes,
// where every other send's delay line is checked against that channel's routes. The budget is a tenth of
// a 240-frame period (500 us). Beside them, in the same run, one block of the same graph.

#include "graph/DenoiseTransitionProof.h"
#include "graph/SessionGraph.h"
#include "graph/SessionGraphImpl.h"
#include "graph/tests/GraphWorkloads.h"
#include "session/SessionConfig.h"

#include "VoiceProgramme.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace parv::session;

constexpr std::size_t kBlock = 240;
constexpr int kRate = 48000;
constexpr std::uint64_t kDenoiseId = 900;
constexpr std::uint64_t kEditedId = 5000 + 31 * 16 + 15;

// The capacity workload with every channel's chain filled to 16 stages by cheap built-ins; channel 101
// runs a lone denoiser instead (bypassed or not), the shape a proven denoise toggle needs. The last stage
// of the last channel is a stereo utility whose output level is the ordinary edit.
Config capacityWithChains(bool denoiseBypassed, float editedDb)
{
    Config config = workload::capacityConfig();
    for (std::size_t c = 0; c < config.channels.size(); ++c) {
        std::vector<Effect> &chain = config.channels[c].effects;
        if (c == 0) {
            chain = {workload::builtin(EffectType::Denoise, kDenoiseId)};
            chain.front().bypass = denoiseBypassed;
            continue;
        }
        for (std::uint64_t k = chain.size(); k < 16; ++k) {
            Effect e = workload::builtin(k % 2 ? EffectType::Stereo : EffectType::Gain, 5000 + c * 16 + k);
            if (e.id == kEditedId)
                e.stereo.outputDb = editedDb;
            chain.push_back(e);
        }
    }
    return config;
}

std::unique_ptr<SessionGraph> prepareGraph(const Config &config)
{
    Error error = Error::Ok;
    return SessionGraph::prepare(config, kRate, 1024, &error);
}

struct Feed {
    std::vector<float> programme = voiceProgramme(kBlock * 50, 3, false);
    std::vector<SourceBlock> sources;
    std::size_t at = 0;

    explicit Feed(const Config &config)
    {
        for (const Source &source : config.sources)
            sources.push_back({source.nodeId, nullptr, false});
    }
    bool block(SessionGraph &graph)
    {
        for (SourceBlock &s : sources)
            s.samples = programme.data() + 2 * kBlock * at;
        at = (at + 1) % 50;
        return graph.process(sources.data(), sources.size(), kBlock, {}, nullptr);
    }
};

// Alternates between the two configurations, so every timed call is the edit from one to the other with
// a running graph behind it; preparing, rendering and retiring graphs stay outside the timing.
void runHandOver(benchmark::State &state, const Config &a, const Config &b, bool denoiseProof)
{
    std::unique_ptr<SessionGraph> running = prepareGraph(a);
    if (!running) {
        state.SkipWithError("the capacity graph was refused");
        return;
    }
    Feed feed(a);
    for (int i = 0; i < 20; ++i)
        feed.block(*running);
    std::uint64_t serial = 1;
    bool onB = false;
    double seconds = 0.0;
    for (auto _ : state) {
        std::unique_ptr<SessionGraph> next = prepareGraph(onB ? a : b);
        if (!next || !feed.block(*running)) {
            state.SkipWithError("a graph or a block was refused");
            return;
        }
        DenoiseTransitionProof proof;
        if (denoiseProof)
            proof = {0, 0, serial, kDenoiseId, false, false};
        const auto start = std::chrono::steady_clock::now();
        next->adoptState(*running, proof, serial);
        const auto end = std::chrono::steady_clock::now();
        const double took = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(took);
        seconds += took;
        running = std::move(next);
        ++serial;
        onB = !onB;
    }
    // Share of the 500 us budget one hand-over takes, on average.
    if (state.iterations() > 0)
        state.counters["budget_percent"] = 100.0 * seconds / double(state.iterations()) / 500e-6;
}

void BM_HandOverOrdinaryEdit(benchmark::State &state)
{
    runHandOver(state, capacityWithChains(false, 0.0f), capacityWithChains(false, -3.0f), false);
}

void BM_HandOverDenoiseToggleAllMixes(benchmark::State &state)
{
    runHandOver(state, capacityWithChains(false, 0.0f), capacityWithChains(true, 0.0f), true);
}

// Side by side: one block of the same graph.
void BM_ProcessBlock(benchmark::State &state)
{
    const Config config = capacityWithChains(false, 0.0f);
    std::unique_ptr<SessionGraph> graph = prepareGraph(config);
    if (!graph) {
        state.SkipWithError("the capacity graph was refused");
        return;
    }
    Feed feed(config);
    for (auto _ : state)
        if (!feed.block(*graph)) {
            state.SkipWithError("a block was refused");
            return;
        }
}

} // namespace

BENCHMARK(BM_HandOverOrdinaryEdit)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandOverDenoiseToggleAllMixes)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessBlock)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
