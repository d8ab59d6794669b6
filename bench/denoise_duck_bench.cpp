// Cost of the "denoise" processor per 10 ms of stereo (48, 44.1 and 96 kHz; channels different or identical)
// beside rnnoise_process_frame alone on the same 10 ms, and of the mix ducker per frame (own engine, both
// modes, and the LSP engine) beside Debian's LSP sc_compressor_stereo through lv2bench, in 240-frame blocks,
// all measured in the same run.

#include "effects/DenoiseProcessor.h"
#include "effects/DuckProcessor.h"
#include "effects/Mixer.h"
#include "effects/RnnoiseState.h"

#include "Lv2BenchAnchor.h"
#include "VoiceProgramme.h"

#include <benchmark/benchmark.h>

#include <rnnoise.h>

#include <algorithm>
#include <vector>

namespace {

constexpr std::size_t kBlock = 240;

// ns per 10 ms of audio from the iteration count, each iteration being one block of `frames` at `rate`.
void perTenMs(benchmark::State &state, int rate, std::size_t frames)
{
    state.counters["ns_per_10ms"] = benchmark::Counter(double(state.iterations()) * double(frames) * 100.0 / rate
                                                           * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Denoise(benchmark::State &state, int rate, bool sameChannels)
{
    auto p = parv::DenoiseProcessor::prepare({}, rate, nullptr);
    const std::size_t blocks = 400;
    const std::vector<float> in = voiceProgramme(kBlock * blocks, 3, sameChannels);
    std::vector<float> block(2 * kBlock);
    std::size_t at = 0;
    for (auto _ : state) {
        std::copy_n(in.begin() + std::ptrdiff_t(2 * kBlock * at), 2 * kBlock, block.begin());
        p->beginBlock();
        for (std::size_t i = 0; i < kBlock; ++i)
            p->process(block[2 * i], block[2 * i + 1]);
        benchmark::DoNotOptimize(block.data());
        at = (at + 1) % blocks;
    }
    perTenMs(state, rate, kBlock);
}

// Anchor: rnnoise alone on 10 ms at 48 kHz of the same programme, once (identical channels) or once per
// channel.
void BM_RnnoiseAlone(benchmark::State &state, int channels)
{
    DenoiseState *models[2] = {parv_rnnoise_create(), parv_rnnoise_create()};
    parv::Mixer::warmDenoiseModel(models[0]);
    const std::vector<float> in = voiceProgramme(480 * 100, 3, channels == 1); // what the processor gets
    std::vector<float> frame(480), out(480);
    std::size_t at = 0;
    for (auto _ : state) {
        for (int c = 0; c < channels; ++c) {
            for (std::size_t i = 0; i < 480; ++i)
                frame[i] = in[2 * (480 * at + i) + std::size_t(c)] * 32768.0f;
            rnnoise_process_frame(models[c], out.data(), frame.data());
            benchmark::DoNotOptimize(out.data());
        }
        at = (at + 1) % 100;
    }
    perTenMs(state, 48000, 480);
    rnnoise_destroy(models[0]);
    rnnoise_destroy(models[1]);
}

void nsPerFrame(benchmark::State &state)
{
    state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * kBlock * 1e-9,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Duck(benchmark::State &state, bool openSource, int mode)
{
    parv::DuckProcessor::Settings s;
    s.enabled = true;
    s.openSource = openSource;
    s.mode = mode;
    auto p = parv::DuckProcessor::prepare(s, 48000, nullptr);
    const std::size_t blocks = 400;
    const std::vector<float> trigger = voiceProgramme(kBlock * blocks, 3, false);
    std::vector<float> gains(kBlock);
    std::size_t at = 0;
    for (auto _ : state) {
        p->beginBlock();
        p->processBlock(trigger.data() + 2 * kBlock * at, nullptr, false, gains.data(), kBlock);
        benchmark::DoNotOptimize(gains.data());
        at = (at + 1) % blocks;
    }
    nsPerFrame(state);
}

// Anchor: Debian's LSP sidechain compressor, 4800000 frames.
void BM_Lv2ScCompressorStereo(benchmark::State &state)
{
    lv2BenchAnchor(state, "http://lsp-plug.in/plugins/lv2/sc_compressor_stereo", 4800000);
}

} // namespace

BENCHMARK_CAPTURE(BM_Denoise, 48k_different, 48000, false);
BENCHMARK_CAPTURE(BM_Denoise, 48k_identical, 48000, true);
BENCHMARK_CAPTURE(BM_Denoise, 44k1_different, 44100, false);
BENCHMARK_CAPTURE(BM_Denoise, 44k1_identical, 44100, true);
BENCHMARK_CAPTURE(BM_Denoise, 96k_different, 96000, false);
BENCHMARK_CAPTURE(BM_Denoise, 96k_identical, 96000, true);
BENCHMARK_CAPTURE(BM_RnnoiseAlone, two_channels, 2);
BENCHMARK_CAPTURE(BM_RnnoiseAlone, one_channel, 1);
BENCHMARK_CAPTURE(BM_Duck, own_mode0, false, 0);
BENCHMARK_CAPTURE(BM_Duck, own_mode1, false, 1);
BENCHMARK_CAPTURE(BM_Duck, lsp, true, 0);
BENCHMARK(BM_Lv2ScCompressorStereo)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
