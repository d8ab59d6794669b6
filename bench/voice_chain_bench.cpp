// Cost of the built-in voice chain and the fixed mixer per stereo frame, at 48 kHz in 240-frame blocks, beside
// their anchors measured in the same run: rnnoise alone per channel, and Debian's LSP plug-ins through
// lv2bench (compressor, limiter, expander, 16-band equaliser).

#include "effects/BusDynamics.h"
#include "effects/Mixer.h"
#include "effects/VoiceState.h"

#include "Lv2BenchAnchor.h"
#include "VoiceProgramme.h"

#include <benchmark/benchmark.h>

#include <rnnoise.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using parv::Mixer;
using parv::VoiceSettings;
using parv::voice::VoiceState;

constexpr std::size_t kBlock = 240;
constexpr float kSmoothing = 0.0026008f;

void nsPerFrame(benchmark::State &state)
{
    state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * kBlock * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The defaults leave the six equaliser bands flat, which the chain skips; this shapes every band and lets two
// follow their level, so all six run their filters and two their detectors and redesigns.
VoiceSettings everyBandWorking()
{
    VoiceSettings v;
    v.eqDb = {3, -2, 1.5f, -3, 2, -1};
    v.eqDynamic[2] = v.eqDynamic[4] = true;
    return v;
}

void runChain(benchmark::State &state, bool denoise, bool sameChannels, bool tail, VoiceSettings v = {})
{
    v.denoise = denoise;
    auto s = std::make_unique<VoiceState>();
    Mixer::initializeDenoise(*s);
    Mixer::clearVoiceDSP(*s, v, 48000);
    const std::size_t blocks = 200;
    std::vector<float> in = voiceProgramme(kBlock * blocks, 3, sameChannels);
    if (tail) { // one burst, then silence: the reverb and filters decay toward denormal range
        for (std::size_t i = 2 * kBlock * 4; i < in.size(); ++i)
            in[i] = 0.0f;
    }
    std::size_t b = 0;
    for (auto _ : state) {
        const float *x = in.data() + 2 * kBlock * b;
        for (std::size_t i = 0; i < kBlock; ++i) {
            float l = x[2 * i], r = x[2 * i + 1];
            if (denoise)
                Mixer::denoiseDSP(*s, v, l, r, kSmoothing);
            float ol, or_;
            Mixer::voiceDSP(*s, v, l, r, ol, or_, 48000, kSmoothing, 0);
            benchmark::DoNotOptimize(ol);
            benchmark::DoNotOptimize(or_);
        }
        b = tail ? std::min(b + 1, blocks - 1) : (b + 1) % blocks;
    }
    nsPerFrame(state);
}

void BM_ChainWithoutDenoise(benchmark::State &s) { runChain(s, false, false, false); }
void BM_ChainWithoutDenoiseEveryBandWorking(benchmark::State &s) { runChain(s, false, false, false, everyBandWorking()); }
void BM_ChainDenoiseIdenticalChannels(benchmark::State &s) { runChain(s, true, true, false); }
void BM_ChainDenoiseDifferentChannels(benchmark::State &s) { runChain(s, true, false, false); }
void BM_ChainTailIntoSilence(benchmark::State &s) { runChain(s, false, false, true); }

void BM_MixerProcessDefaultsUnmuted(benchmark::State &state)
{
    auto mixer = std::make_unique<Mixer>();
    parv::Settings settings;
    settings.micMuted = false;
    settings.emergency = false;
    mixer->configure(settings);
    const std::vector<float> mic = voiceProgramme(kBlock, 5, true), music = voiceProgramme(kBlock, 9, false);
    std::vector<float> out(5 * 2 * kBlock);
    parv::Inputs in;
    in.source[parv::Inputs::Microphone] = mic.data();
    in.source[parv::Inputs::Music] = music.data();
    in.source[parv::Inputs::System] = music.data();
    for (auto _ : state) {
        mixer->process(in, out.data(), out.data() + 480, out.data() + 960, out.data() + 1440, kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    nsPerFrame(state);
}

// A 2 ms true-peak limiter and a programme 12 dB too loud for it.
struct LimiterBench {
    LimiterBench()
        : tp(std::make_unique<parv::voice::TruePeakState>())
        , in(voiceProgramme(kBlock, 11, false))
    {
        Mixer::limiterFilters(phases, decimator);
        parv::voice::armTruePeak(*tp, 2.0f, 48000);
        for (float &x : in)
            x *= 4.0f;
    }
    Mixer::Phases phases;
    Mixer::Decimator decimator;
    std::unique_ptr<parv::voice::TruePeakState> tp;
    std::vector<float> in;
};

void BM_TruePeakLimiter(benchmark::State &state)
{
    LimiterBench b;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBlock; ++i) {
            float l = b.in[2 * i], r = b.in[2 * i + 1];
            Mixer::truePeakLimitDSP(l, r, *b.tp, 0.95f, 0.0003f, true, b.phases, b.decimator);
            benchmark::DoNotOptimize(l);
            benchmark::DoNotOptimize(r);
        }
    }
    nsPerFrame(state);
}

// The same limiter a block at a time (the audio host's monitor stage), the same programme and bits.
void BM_TruePeakLimiterBlock(benchmark::State &state)
{
    LimiterBench b;
    std::vector<float> block(b.in.size());
    for (auto _ : state) {
        std::copy(b.in.begin(), b.in.end(), block.begin());
        Mixer::truePeakLimitBlock(block.data(), kBlock, *b.tp, 0.95f, 0.0003f, true, b.phases, b.decimator);
        benchmark::DoNotOptimize(block.data());
    }
    nsPerFrame(state);
}

// Anchor: one rnnoise model run per 480 samples of one channel, reported per frame of that channel.
void BM_RnnoiseAlonePerChannel(benchmark::State &state)
{
    DenoiseState *st = rnnoise_create(nullptr);
    std::vector<float> in(480), out(480);
    const std::vector<float> p = voiceProgramme(480, 13, true);
    for (std::size_t i = 0; i < 480; ++i)
        in[i] = p[2 * i] * 32768.0f;
    for (auto _ : state) {
        rnnoise_process_frame(st, out.data(), in.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * 480 * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    rnnoise_destroy(st);
}

// Anchor: Debian's LSP plug-in through lv2bench, 4800000 frames in 240-frame blocks.
void lv2Anchor(benchmark::State &state, const char *plugin)
{
    lv2BenchAnchor(state, std::string("http://lsp-plug.in/plugins/lv2/") + plugin, 4800000);
}

void BM_Lv2CompressorStereo(benchmark::State &s) { lv2Anchor(s, "compressor_stereo"); }
void BM_Lv2LimiterStereo(benchmark::State &s) { lv2Anchor(s, "limiter_stereo"); }
void BM_Lv2ExpanderStereo(benchmark::State &s) { lv2Anchor(s, "expander_stereo"); }
void BM_Lv2ParaEqualizerX16Stereo(benchmark::State &s) { lv2Anchor(s, "para_equalizer_x16_stereo"); }

} // namespace

BENCHMARK(BM_ChainWithoutDenoise);
BENCHMARK(BM_ChainWithoutDenoiseEveryBandWorking);
BENCHMARK(BM_ChainDenoiseIdenticalChannels);
BENCHMARK(BM_ChainDenoiseDifferentChannels);
BENCHMARK(BM_ChainTailIntoSilence);
BENCHMARK(BM_MixerProcessDefaultsUnmuted);
BENCHMARK(BM_TruePeakLimiter);
BENCHMARK(BM_TruePeakLimiterBlock);
BENCHMARK(BM_RnnoiseAlonePerChannel);
BENCHMARK(BM_Lv2CompressorStereo)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Lv2LimiterStereo)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Lv2ExpanderStereo)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Lv2ParaEqualizerX16Stereo)->UseManualTime()->Iterations(1);
BENCHMARK_MAIN();
