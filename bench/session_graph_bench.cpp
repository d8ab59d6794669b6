// Cost of the session graph per 240-frame block at 48 kHz: a graph at capacity (64 sources, 32 compressed
// channels, a quarter soft-clipped, 160 sends, 5 mixes with LSP true-peak protection and loudness meters,
// one voice-only duck) and the typical microphone chain of the default workspace document; beside them,
// in the same run, the modules those graphs call alone (the LSP limiter unit, the ducker, the loudness
// meter) and Debian's LSP limiter through lv2bench, so the graph's own cost can be told from the modules'.

#include "effects/DuckProcessor.h"
#include "effects/LoudnessMeter.h"
#include "graph/SessionGraph.h"
#include "graph/SessionGraphImpl.h"
#include "graph/tests/GraphWorkloads.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include "Lv2BenchAnchor.h"
#include "VoiceProgramme.h"

#include <parv_lsp.h>

#include "BlockCost.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace parv::session;

constexpr std::size_t kBlock = 240;
constexpr int kRate = 48000;

void perBlock(benchmark::State &state)
{
    parv::bench::perBlock(state, kBlock, kRate);
}

Config typicalConfig()
{
    Config config;
    QString error;
    if (!parv::engine::SessionModel::decode(parv::engine::SessionModel::defaults(), config, error))
        std::fprintf(stderr, "default workspace refused: %s\n", qPrintable(error));
    return config;
}

void runGraph(benchmark::State &state, const Config &config)
{
    Error error = Error::Ok;
    std::unique_ptr<SessionGraph> graph = SessionGraph::prepare(config, kRate, 1024, &error);
    if (!graph) {
        state.SkipWithError("the graph was refused");
        return;
    }
    const std::size_t blocks = 200;
    const std::vector<float> programme = voiceProgramme(kBlock * blocks, 3, false);
    std::vector<SourceBlock> sources;
    for (const Source &source : config.sources)
        sources.push_back({source.nodeId, nullptr, false});
    std::size_t at = 0;
    for (auto _ : state) {
        const float *samples = programme.data() + 2 * kBlock * at;
        for (std::size_t s = 0; s < sources.size(); ++s)
            sources[s].samples = samples;
        if (!graph->process(sources.data(), sources.size(), kBlock, {}, nullptr)) {
            state.SkipWithError("a block was refused");
            return;
        }
        benchmark::DoNotOptimize(graph->impl().mixes.front().buffer.data());
        at = (at + 1) % blocks;
    }
    perBlock(state);
    state.counters["mixes"] = double(config.mixes.size());
}

void BM_GraphCapacity(benchmark::State &state) { runGraph(state, workload::capacityConfig()); }
void BM_GraphTypicalMicChain(benchmark::State &state) { runGraph(state, typicalConfig()); }

// The modules alone, as a mix calls them: the LSP limiter unit in place, with the capacity mixes' true-peak
// oversampling (ovs 22) or without it, as Debian's plug-in runs with its defaults.
void BM_LspLimiterAlone(benchmark::State &state, float oversampling)
{
    parv_lsp_handle *limiter = parv_lsp_create("oss.limiter", kRate, 1024);
    if (limiter == nullptr) {
        state.SkipWithError("no limiter unit");
        return;
    }
    parv_lsp_set(limiter, "th", 0.95f);
    parv_lsp_set(limiter, "ovs", oversampling);
    const std::size_t blocks = 200;
    const std::vector<float> programme = voiceProgramme(kBlock * blocks, 3, false);
    std::vector<float> block(2 * kBlock);
    std::size_t at = 0;
    for (auto _ : state) {
        std::copy_n(programme.begin() + std::ptrdiff_t(2 * kBlock * at), 2 * kBlock, block.begin());
        parv_lsp_process(limiter, block.data(), nullptr, block.data(), kBlock);
        benchmark::DoNotOptimize(block.data());
        at = (at + 1) % blocks;
    }
    parv_lsp_destroy(limiter);
    perBlock(state);
}

void BM_DuckerAlone(benchmark::State &state)
{
    parv::DuckProcessor::Settings settings;
    settings.enabled = true;
    settings.onlyVoice = true;
    settings.openSource = true;
    auto duck = parv::DuckProcessor::prepare(settings, kRate, nullptr);
    if (!duck) {
        state.SkipWithError("no ducker");
        return;
    }
    const std::size_t blocks = 200;
    const std::vector<float> programme = voiceProgramme(kBlock * blocks, 3, false);
    std::vector<float> gains(kBlock), speech(kBlock, 0.9f);
    std::size_t at = 0;
    for (auto _ : state) {
        duck->beginBlock();
        duck->processBlock(programme.data() + 2 * kBlock * at, speech.data(), false, gains.data(), kBlock);
        benchmark::DoNotOptimize(gains.data());
        at = (at + 1) % blocks;
    }
    perBlock(state);
}

void BM_LoudnessAlone(benchmark::State &state)
{
    auto meter = parv::LoudnessMeter::prepare(kRate, 1024, nullptr);
    if (!meter) {
        state.SkipWithError("no loudness meter");
        return;
    }
    const std::size_t blocks = 200;
    const std::vector<float> programme = voiceProgramme(kBlock * blocks, 3, false);
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(meter->feed(programme.data() + 2 * kBlock * at, kBlock));
        benchmark::DoNotOptimize(meter->snapshot());
        at = (at + 1) % blocks;
    }
    perBlock(state);
}

// Anchor: Debian's LSP stereo limiter with its defaults, 48000 frames in 240-frame blocks.
void BM_DebianLspLimiter(benchmark::State &state)
{
    lv2BenchAnchor(state, "http://lsp-plug.in/plugins/lv2/limiter_stereo", 48000);
    if (state.counters.count("ns_per_frame") != 0)
        state.counters["us_per_block"] = state.counters["ns_per_frame"] * double(kBlock) * 1e-3;
}

} // namespace

BENCHMARK(BM_GraphCapacity)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphTypicalMicChain)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LspLimiterAlone, true_peak, 22.0f)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LspLimiterAlone, plain, 0.0f)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DuckerAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoudnessAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DebianLspLimiter)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
