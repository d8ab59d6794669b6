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

// One plug-in hosted through lilv, set up and run block by block on the planar signals (input pair, then
// sidechain pair); `error` says why it is not ready.
class LspAnchorInstance {
public:
    LspAnchorInstance(const char *plugin, const LspSettings &settings, double rate)
#ifdef PARV_HAVE_LILV
        : p_((std::string("http://lsp-plug.in/plugins/lv2/") + plugin).c_str(), rate)
    {
        if (!p_.ready()) {
            error = "Debian's LSP plug-in is not installed";
            return;
        }
        for (const auto &[id, v] : settings)
            if (!p_.set(id, v)) {
                error = id;
                return;
            }
    }
#else
    {
        (void)plugin, (void)settings, (void)rate;
        error = "built without lilv";
    }
#endif

    std::string error;

    // Block b of the signals, wrapping round at their end.
    void process(const std::vector<float> (&planar)[4], std::size_t b, std::uint32_t blockFrames)
    {
#ifdef PARV_HAVE_LILV
        const std::size_t at = blockFrames * (b % (planar[0].size() / blockFrames));
        const float *inputs[4] = {planar[0].data() + at, planar[1].data() + at, planar[2].data() + at,
                                  planar[3].data() + at};
        outL_.resize(blockFrames);
        outR_.resize(blockFrames);
        p_.process(inputs, outL_.data(), outR_.data(), blockFrames);
        benchmark::DoNotOptimize(outL_.data());
#else
        (void)planar, (void)b, (void)blockFrames;
#endif
    }

private:
#ifdef PARV_HAVE_LILV
    parv::lsp::test::Lv2Instance p_;
#endif
    std::vector<float> outL_, outR_;
};

// Runs the plug-in on successive blocks of the planar signals (input pair, then sidechain pair).
inline void runLspAnchor(benchmark::State &state, const char *plugin, const LspSettings &settings, double rate,
                         std::uint32_t blockFrames, const std::vector<float> (&planar)[4])
{
    LspAnchorInstance anchor(plugin, settings, rate);
    if (!anchor.error.empty()) {
        state.SkipWithError(anchor.error.c_str());
        return;
    }
    std::size_t b = 0;
    for (auto _ : state)
        anchor.process(planar, b++, blockFrames);
    reportNsPerFrame(state, blockFrames);
}

} // namespace parv::bench
