// The pro voice chain in ns per frame at 48 kHz stereo, 240-frame blocks: enabled at its defaults (one
// compressor band) and with four compressor bands, beside Debian's LSP mb_compressor_stereo with four
// bands (through lilv). Median of five: --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "FrameRunner.h"
#include "LspAnchor.h"

#include "effects/pro/ProVoiceProcessor.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr std::uint32_t kBlock = 240;
constexpr std::size_t kBlocks = 200;

std::vector<float> noise(std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> v(kBlock * kBlocks);
    for (float &x : v)
        x = d(rng);
    return v;
}

void runChain(benchmark::State &state, const parv::pro::Settings &settings)
{
    parv::pro::ProVoiceProcessor p(kRate);
    if (!p.configure(settings)) {
        state.SkipWithError("settings refused");
        return;
    }
    parv::bench::runStereoFrames(state, p, noise(1), noise(2), kBlock);
}

void proChainEnabledDefaults(benchmark::State &state)
{
    parv::pro::Settings s;
    s.enabled = true;
    runChain(state, s);
}

void proChainFourBands(benchmark::State &state)
{
    parv::pro::Settings s;
    s.enabled = true;
    s.multibandEnabled = true;
    s.multibandCount = 4;
    runChain(state, s);
}

void lspMultibandCompressorFourBands(benchmark::State &state)
{
    const parv::bench::LspSettings settings = {{"cbe_1", 1.0f}, {"sf_1", 250.0f},  {"cbe_2", 1.0f},
                                               {"sf_2", 2500.0f}, {"cbe_3", 1.0f}, {"sf_3", 6000.0f}};
    const std::vector<float> l = noise(1), r = noise(2);
    const std::vector<float> planar[4] = {l, r, l, r};
    parv::bench::runLspAnchor(state, "mb_compressor_stereo", settings, kRate, kBlock, planar);
}

} // namespace

BENCHMARK(proChainEnabledDefaults);
BENCHMARK(proChainFourBands);
BENCHMARK(lspMultibandCompressorFourBands);
BENCHMARK_MAIN();
