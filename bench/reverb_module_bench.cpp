// Cost of the "oss.reverb" module per stereo frame beside Dragonfly's room and plate reverbs (Debian's
// dragonfly-reverb-lv2) hosted in the same binary through lilv: 48 kHz stereo in 240-frame blocks, default
// settings, the same noise programme. lv2bench itself cannot run Dragonfly (it offers neither the worker
// nor the options feature), so the project's lilv host stands in for it.

#include "effects/ReverbModule.h"

#ifdef PARV_HAVE_LILV
#include <parv/testing/Lv2Host.h>
#endif

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 240;
constexpr std::size_t kBlocks = 200;

std::vector<float> noise(std::size_t samples, std::uint32_t seed)
{
    std::vector<float> v(samples);
    for (float &x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = 0.25f * (float(seed >> 8) / float(1u << 23) - 1.0f);
    }
    return v;
}

void report(benchmark::State &state)
{
    state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * kBlock * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void reverbModule(benchmark::State &state)
{
    const parv::modules::Format format{int(kRate), 2, kBlock};
    parv::opensource::ReverbModule module;
    std::string error;
    if (!module.prepare(format, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::vector<float> in = noise(2 * kBlock * kBlocks, 3);
    std::vector<float> out(2 * kBlock);
    std::size_t b = 0;
    for (auto _ : state) {
        const parv::modules::Block block{in.data() + 2 * kBlock * b, nullptr, out.data(), kBlock, kBlock, 0};
        benchmark::DoNotOptimize(parv::modules::processChecked(module, format, block, {}));
        b = (b + 1) % kBlocks;
    }
    report(state);
}

#ifdef PARV_HAVE_LILV
void dragonfly(benchmark::State &state, const char *uri)
{
    parv::testing::Lv2Host host(uri, kRate, kBlock, true);
    if (!host.valid() || host.audioInputs() != 2 || host.audioOutputs() != 2) {
        state.SkipWithError("Dragonfly reverb not installed");
        return;
    }
    const std::vector<float> left = noise(kBlock * kBlocks, 3), right = noise(kBlock * kBlocks, 5);
    std::vector<float> outLeft(kBlock), outRight(kBlock);
    std::size_t b = 0;
    for (auto _ : state) {
        host.run({left.data() + kBlock * b, right.data() + kBlock * b}, {outLeft.data(), outRight.data()}, kBlock);
        benchmark::DoNotOptimize(outLeft.data());
        b = (b + 1) % kBlocks;
    }
    report(state);
}
BENCHMARK_CAPTURE(dragonfly, room, "urn:dragonfly:room");
BENCHMARK_CAPTURE(dragonfly, plate, "urn:dragonfly:plate");
#endif

} // namespace

BENCHMARK(reverbModule);
BENCHMARK_MAIN();
