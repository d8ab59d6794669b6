#pragma once

// What the benchmarks that measure against Debian's LSP plug-ins share: the ns-per-frame counter and
// one plug-in hosted through lilv, run on planar programme blocks.

#ifdef PARV_HAVE_LILV
#include "Lv2Instance.h"
#endif

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace parv::bench {

using LspSettings = std::vector<std::pair<const char *, float>>;

// Frames per second, inverted and scaled: nanoseconds per frame.
inline void reportNsPerFrame(benchmark::State &state, std::uint32_t blockFrames)
{
    state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * blockFrames * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs the plug-in on successive blocks of the planar signals (input pair, then sidechain pair).
inline void runLspAnchor(benchmark::State &state, const char *plugin, const LspSettings &settings, double rate,
                         std::uint32_t blockFrames, const std::vector<float> (&planar)[4])
{
#ifdef PARV_HAVE_LILV
    parv::lsp::test::Lv2Instance p((std::string("http://lsp-plug.in/plugins/lv2/") + plugin).c_str(), rate);
    if (!p.ready()) {
        state.SkipWithError("Debian's LSP plug-in is not installed");
        return;
    }
    for (const auto &[id, v] : settings)
        if (!p.set(id, v)) {
            state.SkipWithError(id);
            return;
        }
    const std::size_t blocks = planar[0].size() / blockFrames;
    std::vector<float> outL(blockFrames), outR(blockFrames);
    std::size_t b = 0;
    for (auto _ : state) {
        const std::size_t at = blockFrames * b;
        const float *inputs[4] = {planar[0].data() + at, planar[1].data() + at, planar[2].data() + at,
                                  planar[3].data() + at};
        p.process(inputs, outL.data(), outR.data(), blockFrames);
        benchmark::DoNotOptimize(outL.data());
        b = (b + 1) % blocks;
    }
    reportNsPerFrame(state, blockFrames);
#else
    (void)plugin, (void)settings, (void)rate, (void)blockFrames, (void)planar;
    state.SkipWithError("built without lilv");
#endif
}

} // namespace parv::bench
