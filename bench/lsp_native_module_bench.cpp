// Cost of running a libparv_lsp unit as a native module (LspModule through processChecked, the way
// the session graph runs it) beside the bare parv_lsp_process call on the same unit settings and
// programme: 48 kHz stereo, 240-frame blocks. The overhead is the module's checks, peaks, meter
// reads and copies. Run with --benchmark_repetitions=25 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true and compare the fastest ("min") of each pair: the machine is
// shared and load only ever slows a run.

#include "LspAnchor.h"

#include "effects/LspModule.h"
#include "effects/NativeModuleInstance.h"

#include "parv_lsp.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 240;
constexpr std::size_t kBlocks = 200;
const parv::modules::Format kFormat{int(kRate), 2, kBlock};

using Settings = parv::opensource::LspModule::Parameters;

// Interleaved stereo programme: a tone under noise with louder passages.
std::vector<float> programme(std::size_t frames)
{
    std::vector<float> v(2 * frames);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < v.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float n = float(seed >> 8) / float(1u << 23) - 1.0f;
        const float swell = (i / 2) % 24000 < 6000 ? 1.5f : 0.5f;
        v[i] = swell * (0.4f * std::sin(0.0654f * float(i / 2)) + 0.1f * n);
    }
    return v;
}

void bare(benchmark::State &state, const char *type, Settings settings)
{
    parv_lsp_handle *h = parv_lsp_create(type, kRate, kBlock);
    if (!h) {
        state.SkipWithError("module not built");
        return;
    }
    for (auto const &[id, v] : settings)
        parv_lsp_set(h, id.c_str(), v);
    const std::vector<float> in = programme(kBlock * kBlocks);
    std::vector<float> out(2 * kBlock);
    std::size_t b = 0;
    for (auto _ : state) {
        parv_lsp_process(h, in.data() + 2 * kBlock * b, nullptr, out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        b = (b + 1) % kBlocks;
    }
    parv::bench::reportNsPerFrame(state, kBlock);
    parv_lsp_destroy(h);
}

void module(benchmark::State &state, const char *type, Settings settings)
{
    std::string error;
    auto instance = parv::session::NativeModuleInstance::prepare(
        std::make_unique<parv::opensource::LspModule>(type, std::move(settings), std::vector<std::uint8_t>{}),
        kFormat, error, {});
    if (!instance) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<float> in = programme(kBlock * kBlocks);
    std::vector<float> out(2 * kBlock);
    std::size_t b = 0;
    for (auto _ : state) {
        const parv::modules::Block block{in.data() + 2 * kBlock * b, nullptr, out.data(), kBlock, kBlock, kBlock * b};
        benchmark::DoNotOptimize(parv::modules::processChecked(*instance->processor, kFormat, block, {}));
        b = (b + 1) % kBlocks;
    }
    parv::bench::reportNsPerFrame(state, kBlock);
}

// The fastest repetition: on a shared machine the least disturbed run is the truest.
double fastest(std::vector<double> const &v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

const Settings kCompressor = {{"al", 0.1f}, {"cr", 4.0f}};
const Settings kLimiter = {{"th", 0.5f}};
const Settings kEqualizer = {{"mode", 0.0f}, {"ft_0", 1.0f}, {"f_0", 400.0f}, {"g_0", 1.41254f}, {"ft_1", 1.0f},
    {"f_1", 3000.0f}, {"g_1", 0.70795f}};
const Settings kDeesser = {{"thresh", 0.0316f}};

} // namespace

BENCHMARK_CAPTURE(bare, compressor, "oss.compressor", kCompressor)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(module, compressor, "oss.compressor", kCompressor)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(bare, limiter, "oss.limiter", kLimiter)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(module, limiter, "oss.limiter", kLimiter)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(bare, equalizer_iir, "oss.equalizer", kEqualizer)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(module, equalizer_iir, "oss.equalizer", kEqualizer)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(bare, deesser, "oss.deesser", kDeesser)
    ->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(module, deesser, "oss.deesser", kDeesser)
    ->ComputeStatistics("min", fastest);
BENCHMARK_MAIN();
