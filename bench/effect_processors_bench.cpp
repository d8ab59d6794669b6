// Cost per stereo frame of the engine's own frame processors (stereo utility, soft clipper at each
// oversampling factor, adaptive equalizer) beside Debian's LSP parametric equalizer and limiter hosted
// in the same binary through lilv: 48 kHz stereo, 240-frame blocks, the same programme signal. The paired case
// runs the adaptive equalizer and its anchor on alternate blocks in one loop and reports their ratio as well.

#include "effects/AdaptiveEqProcessor.h"
#include "effects/SoftClipProcessor.h"
#include "effects/StereoProcessor.h"

#include "LspAnchor.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 240;
constexpr size_t kBlocks = 200;

// Planar stereo programme: a voiced sawtooth with noise, loud enough to reach a clipper's knee.
std::vector<float> programme(size_t frames, uint32_t seed)
{
    std::vector<float> v(frames);
    for (size_t i = 0; i < v.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float n = float(seed >> 8) / float(1u << 23) - 1.0f;
        v[i] = 0.6f * (2.0f * std::fmod(float(i) * 180.0f / kRate, 1.0f) - 1.0f) + 0.1f * n;
    }
    return v;
}

template <class P>
void frames(benchmark::State &state, P &p)
{
    const std::vector<float> l = programme(kBlock * kBlocks, 1), r = programme(kBlock * kBlocks, 7);
    std::vector<float> outL(kBlock), outR(kBlock);
    size_t b = 0;
    for (auto _ : state) {
        const size_t at = kBlock * b;
        for (uint32_t i = 0; i < kBlock; ++i) {
            float x = l[at + i], y = r[at + i];
            p.process(x, y);
            outL[i] = x;
            outR[i] = y;
        }
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
        b = (b + 1) % kBlocks;
    }
    parv::bench::reportNsPerFrame(state, kBlock);
}

void stereo(benchmark::State &state)
{
    parv::effects::StereoProcessor p(kRate);
    parv::effects::StereoSettings s;
    s.width = 1.4f;
    s.outputDb = -3.0f;
    p.configure(s);
    p.reset();
    frames(state, p);
}

void softclip(benchmark::State &state)
{
    parv::effects::SoftClipProcessor p(kRate);
    parv::effects::SoftClipSettings s;
    s.driveDb = 12.0f;
    s.ceilingDb = -1.0f;
    s.oversample = std::uint32_t(state.range(0));
    p.configure(s);
    p.reset();
    frames(state, p);
}

// Block b of the programme (wrapping round at its end), interleaved into `block`, through the equalizer.
void equalizeBlock(parv::effects::AdaptiveEqProcessor &p, const std::vector<float> &l, const std::vector<float> &r,
                   size_t b, std::vector<float> &block)
{
    const size_t at = kBlock * (b % kBlocks);
    for (uint32_t i = 0; i < kBlock; ++i) {
        block[2 * i] = l[at + i];
        block[2 * i + 1] = r[at + i];
    }
    p.processBlock(block.data(), kBlock);
    benchmark::DoNotOptimize(block.data());
}

// The engine renders the equalizer a block at a time; frame by frame is its single-frame call.
void adaptiveeq(benchmark::State &state, bool wholeBlocks)
{
    parv::effects::AdaptiveEqProcessor p(kRate);
    p.configure(parv::effects::AdaptiveEqSettings{});
    p.reset();
    if (!wholeBlocks) {
        frames(state, p);
        return;
    }
    const std::vector<float> l = programme(kBlock * kBlocks, 1), r = programme(kBlock * kBlocks, 7);
    std::vector<float> block(2 * kBlock);
    size_t b = 0;
    for (auto _ : state)
        equalizeBlock(p, l, r, b++, block);
    parv::bench::reportNsPerFrame(state, kBlock);
}

using Settings = parv::bench::LspSettings;

void lsp(benchmark::State &state, const char *plugin, Settings settings)
{
    const std::vector<float> l = programme(kBlock * kBlocks, 1), r = programme(kBlock * kBlocks, 7);
    const std::vector<float> planar[4] = {l, r, l, r};
    parv::bench::runLspAnchor(state, plugin, settings, kRate, kBlock, planar);
}

// Three bands as the adaptive equalizer has them, in LSP's cookbook mode (6): low shelf (5) at 300 Hz,
// bell (1) at 1.5 kHz, high shelf (3) at 3 kHz.
const Settings kThreeBands = {{"mode", 0},  {"ft_0", 5}, {"fm_0", 6}, {"f_0", 300},  {"g_0", 1.41254f},
                              {"ft_1", 1},  {"fm_1", 6}, {"f_1", 1500}, {"g_1", 0.70795f}, {"ft_2", 3},
                              {"fm_2", 6},  {"f_2", 3000}, {"g_2", 1.41254f}};

// The adaptive equalizer and its anchor on alternate blocks, each timed.
void pairedAdaptiveEq(benchmark::State &state)
{
    parv::bench::LspAnchorInstance anchor("para_equalizer_x16_stereo", kThreeBands, kRate);
    if (!anchor.error.empty()) {
        state.SkipWithError(anchor.error.c_str());
        return;
    }
    parv::effects::AdaptiveEqProcessor p(kRate);
    p.configure(parv::effects::AdaptiveEqSettings{});
    p.reset();
    const std::vector<float> l = programme(kBlock * kBlocks, 1), r = programme(kBlock * kBlocks, 7);
    const std::vector<float> planar[4] = {l, r, l, r};
    std::vector<float> block(2 * kBlock);
    parv::bench::timePaired(
        state, kBlock,
        [&](size_t b) { equalizeBlock(p, l, r, b, block); },
        [&](size_t b) { anchor.process(planar, b, kBlock); });
}

} // namespace

BENCHMARK(stereo);
BENCHMARK(softclip)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK_CAPTURE(adaptiveeq, blocks, true);
BENCHMARK_CAPTURE(adaptiveeq, frames, false);
BENCHMARK_CAPTURE(lsp, para_equalizer_x16_stereo, "para_equalizer_x16_stereo", kThreeBands);
BENCHMARK(pairedAdaptiveEq)->Name("paired/adaptiveeq_beside_para_equalizer");
BENCHMARK_CAPTURE(lsp, limiter_stereo, "limiter_stereo", Settings{});
// The limiter oversampling fully (both directions, 3 lobes) at the clipper's factors.
BENCHMARK_CAPTURE(lsp, limiter_stereo_x2, "limiter_stereo", Settings{{"ovs", 12}});
BENCHMARK_CAPTURE(lsp, limiter_stereo_x4, "limiter_stereo", Settings{{"ovs", 16}});
BENCHMARK_CAPTURE(lsp, limiter_stereo_x8, "limiter_stereo", Settings{{"ovs", 20}});
BENCHMARK_MAIN();
