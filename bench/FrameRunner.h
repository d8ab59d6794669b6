#pragma once

// Runs a per-frame stereo processor (anything with process(float &, float &)) over successive blocks of
// two prepared signals and reports ns per frame.

#include "LspAnchor.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace parv::bench {

template <class P>
void runStereoFrames(benchmark::State &state, P &p, const std::vector<float> &left, const std::vector<float> &right,
                     std::uint32_t blockFrames)
{
    const std::size_t blocks = left.size() / blockFrames;
    std::vector<float> outL(blockFrames), outR(blockFrames);
    std::size_t b = 0;
    for (auto _ : state) {
        const std::size_t at = blockFrames * b;
        for (std::uint32_t j = 0; j < blockFrames; ++j) {
            float x = left[at + j], y = right[at + j];
            p.process(x, y);
            outL[j] = x, outR[j] = y;
        }
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
        b = (b + 1) % blocks;
    }
    reportNsPerFrame(state, blockFrames);
}

} // namespace parv::bench
