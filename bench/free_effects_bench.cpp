// The free effects in ns per frame at 48 kHz stereo, 240-frame blocks: the eight-band equaliser with eight
// active bells beside Debian's LSP para_equalizer_x16_stereo with eight bells (IIR, through lilv), and the
// delay in ping-pong. Median of five: --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "FrameRunner.h"
#include "LspAnchor.h"

#include "effects/free/DelayProcessor.h"
#include "effects/free/Equalizer8.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr std::uint32_t kBlock = 240;
// 200 blocks of 240 frames make 48000 frames, one second of signal at kRate.
constexpr std::size_t kBlocks = 200;
constexpr double kBellHz[8] = {60, 150, 400, 900, 2000, 4000, 8000, 14000};

// The generator is seeded by the caller, so a given seed yields the same samples in each call and
// the equalisers compared here are fed identical input. Values stay within half of full scale.
std::vector<float> noise(std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(kBlock * kBlocks);
    for (float &x : v)
        x = d(rng);
    return v;
}

// Seeds 1 and 2 give the two channels different noise; the LSP case uses the same pair, so change
// both together.
template <class P> void runFrames(benchmark::State &state, P &p)
{
    parv::bench::runStereoFrames(state, p, noise(1), noise(2), kBlock);
}

void equalizer8Bells(benchmark::State &state)
{
    parv::freefx::Equalizer8 eq(kRate);
    parv::freefx::EqSettings s;
    for (int i = 0; i < 8; ++i)
        s.bands[i] = parv::freefx::EqBand{true, 0, kBellHz[i], 3.0, 1.0, 12};
    // Settings go in before the reset, and both happen before the timed loop starts.
    eq.configure(s);
    eq.reset();
    runFrames(state, eq);
}

void lspEqualizer8Bells(benchmark::State &state)
{
    parv::bench::LspSettings settings;
    static const char *ft[] = {"ft_0", "ft_1", "ft_2", "ft_3", "ft_4", "ft_5", "ft_6", "ft_7"};
    static const char *f[] = {"f_0", "f_1", "f_2", "f_3", "f_4", "f_5", "f_6", "f_7"};
    static const char *g[] = {"g_0", "g_1", "g_2", "g_3", "g_4", "g_5", "g_6", "g_7"};
    for (int i = 0; i < 8; ++i) {
        settings.push_back({ft[i], 1.0f});
        settings.push_back({f[i], float(kBellHz[i])});
        // Gain here is a linear factor: 10^(3/20) = 1.41254, matching the 3.0 dB given to each
        // band in equalizer8Bells.
        settings.push_back({g[i], 1.41254f});
    }
    const std::vector<float> l = noise(1), r = noise(2);
    const std::vector<float> planar[4] = {l, r, l, r};
    parv::bench::runLspAnchor(state, "para_equalizer_x16_stereo", settings, kRate, kBlock, planar);
}

void delayPingPong(benchmark::State &state)
{
    parv::freefx::DelayProcessor d(kRate);
    parv::freefx::DelaySettings s;
    s.enabled = true;
    // Mode 2 is the ping-pong case.
    s.mode = 2;
    s.feedback = 0.5f;
    s.wet = 0.4f;
    d.configure(s);
    d.reset();
    runFrames(state, d);
}

} // namespace

// Benchmarks run in the order they are registered, which puts the two equalisers next to each
// other in a run.
BENCHMARK(equalizer8Bells);
BENCHMARK(lspEqualizer8Bells);
BENCHMARK(delayPingPong);
BENCHMARK_MAIN();
