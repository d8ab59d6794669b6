#pragma once

// What the benchmarks that measure against Debian's LSP plug-ins share: the ns-per-frame counter and
// one plug-in hosted through lilv, run on planar programme blocks.

#ifdef PARV_HAVE_LILV
#include "Lv2Instance.h"
#endif

#include <benchmark/benchmark.h>

#include <chrono>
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

// Our side and its anchor on alternate blocks (block b to each), each block timed, so that both meet the same
// state of the machine: their ratio holds while the machine's speed drifts from one run to the next, as the
// ratio of separate runs does not. Reports both per frame and the ratio.
template <class Ours, class Anchor>
void timePaired(benchmark::State &state, std::uint32_t blockFrames, Ours ours, Anchor anchor)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration oursTime{}, anchorTime{};
    std::size_t b = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours(b);
        const auto t1 = Clock::now();
        anchor(b);
        const auto t2 = Clock::now();
        oursTime += t1 - t0;
        anchorTime += t2 - t1;
        ++b;
    }
    const double frames = double(state.iterations()) * blockFrames;
    state.counters["ours_ns_per_frame"] = std::chrono::duration<double, std::nano>(oursTime).count() / frames;
    state.counters["lsp_ns_per_frame"] = std::chrono::duration<double, std::nano>(anchorTime).count() / frames;
    state.counters["ratio"] = double(oursTime.count()) / double(anchorTime.count());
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
