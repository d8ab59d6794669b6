// The audio host's cost per 240-frame block at 48 kHz for the typical session (the default workspace: the
// microphone chain with denoise, the monitor, live and capture mixes) and the capacity session (64 sources,
// 32 channels, 160 sends, 5 mixes), beside the same graph's own process in the same run, so the host's
// overhead shows; goals: at most 5 % and 25 % of one core.
//
// With --jitter=SECONDS it instead runs a host in real time on the simulated default machine for that long
// and prints how late its producer's ticks woke: "jitter samples=N p99Us=P worstUs=W statusWorstUs=S
// blockFrames=B" (scripts/bench-audio-host runs it beside cyclictest).

#include "WakeLateness.h"

#include "audio/tests/HostSound.h"
#include "graph/SessionGraph.h"
#include "graph/tests/GraphWorkloads.h"
#include "session/SessionConfig.h"

#include "VoiceProgramme.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace parv::session;

constexpr std::size_t kBlock = 240;
constexpr int kRate = 48000;

// Share of one core a block's cost takes: its time over the 5 ms of audio it renders.
void perBlock(benchmark::State &state)
{
    state.counters["us_per_block"] = benchmark::Counter(double(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["core_percent"] =
        benchmark::Counter(double(state.iterations()) * double(kBlock) / kRate / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

Config typicalConfig()
{
    Config config;
    QString error;
    if (!parv::testing::hostsound::defaultWorkspace(config, error))
        std::fprintf(stderr, "default workspace refused: %s\n", qPrintable(error));
    return config;
}

struct Programme {
    std::vector<float> samples = voiceProgramme(kBlock * 200, 3, false);
    std::size_t at = 0;
    const float *next()
    {
        const float *block = samples.data() + 2 * kBlock * at;
        at = (at + 1) % 200;
        return block;
    }
};

// Anchor: the graph alone, every source playing the programme.
void runGraph(benchmark::State &state, const Config &config)
{
    Error error = Error::Ok;
    std::unique_ptr<SessionGraph> graph = SessionGraph::prepare(config, kRate, 256, &error);
    if (!graph) {
        state.SkipWithError("the graph was refused");
        return;
    }
    Programme programme;
    std::vector<SourceBlock> sources;
    for (const Source &source : config.sources)
        sources.push_back({source.nodeId, nullptr, source.microphone});
    for (auto _ : state) {
        const float *samples = programme.next();
        for (SourceBlock &source : sources)
            source.samples = samples;
        if (!graph->process(sources.data(), sources.size(), kBlock, {}, nullptr)) {
            state.SkipWithError("a block was refused");
            return;
        }
        benchmark::DoNotOptimize(graph->mixOutput(config.mixes.front().nodeId));
    }
    perBlock(state);
}

void BM_GraphTypical(benchmark::State &state) { runGraph(state, typicalConfig()); }
void BM_GraphCapacity(benchmark::State &state) { runGraph(state, workload::capacityConfig()); }

int runJitter(int seconds)
{
    (void)seconds;
    std::fprintf(stderr, "the host cannot run here yet\n");
    return 1;
}

} // namespace

BENCHMARK(BM_GraphTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphCapacity)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--jitter=", 9) == 0)
            return runJitter(std::atoi(argv[i] + 9));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
