// Cost of each built dynamics module of libparv_lsp per stereo frame, at 48 kHz in 240-frame
// blocks with default settings (the duck with a sidechain signal as well).

#include "parv_lsp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 240;

std::vector<float> programme(size_t frames, uint32_t seed)
{
    std::vector<float> v(2 * frames);
    for (size_t i = 0; i < v.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float n = float(seed >> 8) / float(1u << 23) - 1.0f;
        v[i] = 0.6f * std::sin(0.0654f * float(i / 2)) + 0.3f * n;
    }
    return v;
}

void processModule(benchmark::State& state, const char* type, bool sidechain, float ovs)
{
    parv_lsp_handle* h = parv_lsp_create(type, kRate, 1024);
    if (!h) {
        state.SkipWithError("module not built");
        return;
    }
    if (ovs > 0.0f)
        parv_lsp_set(h, "ovs", ovs);
    const size_t blocks = 200;
    const std::vector<float> in = programme(kBlock * blocks, 1), sc = programme(kBlock * blocks, 7);
    std::vector<float> out(2 * kBlock);
    size_t b = 0;
    for (auto _ : state) {
        const size_t at = 2 * kBlock * b;
        parv_lsp_process(h, in.data() + at, sidechain ? sc.data() + at : nullptr, out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        b = (b + 1) % blocks;
    }
    // Frames per second, inverted and scaled: nanoseconds per frame.
    state.counters["ns_per_frame"] = benchmark::Counter(
        double(state.iterations()) * kBlock * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    parv_lsp_destroy(h);
}

void BM_Limiter(benchmark::State& s) { processModule(s, "oss.limiter", false, 0.0f); }
void BM_LimiterTruePeak(benchmark::State& s) { processModule(s, "oss.limiter", false, 22.0f); }
void BM_Compressor(benchmark::State& s) { processModule(s, "oss.compressor", false, 0.0f); }
void BM_Duck(benchmark::State& s) { processModule(s, "oss.duck", true, 0.0f); }

} // namespace

BENCHMARK(BM_Limiter);
BENCHMARK(BM_LimiterTruePeak);
BENCHMARK(BM_Compressor);
BENCHMARK(BM_Duck);
BENCHMARK_MAIN();
