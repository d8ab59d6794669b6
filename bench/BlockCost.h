#pragma once

// Per-block cost counters of the graph and host benchmarks: a block's time and its share of one core.

#include <benchmark/benchmark.h>

#include <cstddef>

namespace parv::bench {

// Share of one core a block's cost takes: its time over the audio it renders.
inline void perBlock(benchmark::State &state, std::size_t blockFrames, int rate)
{
    state.counters["us_per_block"] = benchmark::Counter(double(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["core_percent"] =
        benchmark::Counter(double(state.iterations()) * double(blockFrames) / rate / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace parv::bench
