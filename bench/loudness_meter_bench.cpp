// Cost of the loudness meter's feed per stereo frame at 48 kHz in 240-frame blocks, beside libebur128
// measured in the same run: feeding alone (every mode with the histogram), and feeding plus the readings
// the meter keeps current (momentary and short-term every 10 ms, integrated every 100 ms, range every second).

#include "LspAnchor.h" // the ns-per-frame counter
#include "effects/LoudnessMeter.h"

#include <benchmark/benchmark.h>

#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBlock = 240;
// 2000 blocks of 240 frames are 480000 frames, or 960000 interleaved samples.
constexpr std::size_t kBlocks = 2000; // 10 s, cycled

std::vector<float> programme()
{
    std::vector<float> v(2 * kBlock * kBlocks);
    std::uint32_t seed = 5;
    for (std::size_t i = 0; i < v.size() / 2; ++i) {
        // The seed is fixed, so every case is fed the identical signal. The top 24 bits divided by
        // 2^23 span 0 to just under 2, and subtracting 1 centres the noise on zero.
        seed = seed * 1664525u + 1013904223u;
        const float n = float(seed >> 8) / float(1u << 23) - 1.0f;
        v[2 * i] = 0.3f * std::sin(0.0654f * float(i)) + 0.05f * n;
        v[2 * i + 1] = 0.3f * std::sin(0.0311f * float(i)) - 0.05f * n;
    }
    return v;
}

void BM_LoudnessMeterFeed(benchmark::State &state)
{
    const std::vector<float> in = programme();
    auto meter = parv::LoudnessMeter::prepare(kRate, kBlock, nullptr);
    std::size_t block = 0;
    for (auto _ : state) {
        // The offset counts samples, two per frame, so block 1 starts at 480; the index wraps
        // before it can pass the end of the buffer.
        benchmark::DoNotOptimize(meter->feed(in.data() + 2 * kBlock * block, kBlock));
        block = (block + 1) % kBlocks;
    }
    benchmark::DoNotOptimize(meter->snapshot());
    parv::bench::reportNsPerFrame(state, kBlock);
}

ebur128_state *libraryState()
{
    // The mode flags must cover each reading taken later, since the library refuses a reading
    // whose mode was not requested. The caller owns the state and releases it with
    // ebur128_destroy.
    return ebur128_init(2, kRate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA
                            | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
}

void BM_Libebur128AddFrames(benchmark::State &state)
{
    const std::vector<float> in = programme();
    ebur128_state *st = libraryState();
    std::size_t block = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ebur128_add_frames_float(st, in.data() + 2 * kBlock * block, kBlock));
        block = (block + 1) % kBlocks;
    }
    ebur128_destroy(&st);
    parv::bench::reportNsPerFrame(state, kBlock);
}

// Differs from the case above only by the readings, so the gap between the two is their cost.
void BM_Libebur128AddFramesAndReadings(benchmark::State &state)
{
    const std::vector<float> in = programme();
    ebur128_state *st = libraryState();
    std::size_t block = 0;
    std::uint64_t frames = 0;
    double v = 0.0;
    for (auto _ : state) {
        ebur128_add_frames_float(st, in.data() + 2 * kBlock * block, kBlock);
        block = (block + 1) % kBlocks;
        // This total is not wrapped as the block index is, so the intervals hold across the
        // programme's end. Momentary and short-term fall on every 2nd block, integrated on every
        // 20th and range on every 200th, where all of them run together.
        frames += kBlock;
        if (frames % 480 == 0) {
            ebur128_loudness_momentary(st, &v);
            ebur128_loudness_shortterm(st, &v);
        }
        if (frames % 4800 == 0)
            ebur128_loudness_global(st, &v);
        if (frames % 48000 == 0)
            ebur128_loudness_range(st, &v);
        benchmark::DoNotOptimize(v);
    }
    ebur128_destroy(&st);
    parv::bench::reportNsPerFrame(state, kBlock);
}

} // namespace

BENCHMARK(BM_LoudnessMeterFeed);
BENCHMARK(BM_Libebur128AddFrames);
BENCHMARK(BM_Libebur128AddFramesAndReadings);
BENCHMARK_MAIN();
