// Voice transform and voice changer per stereo frame at 48 kHz in 240-frame blocks, beside two anchors
// run by lv2bench in the same run: Debian's rubberband-lv2 pitch shifter (stereo; lv2bench cannot run
// its R3 engine) and x42's autotune (fat1), each with its default controls.

#include "effects/VoiceChangerProcessor.h"
#include "effects/VoiceTransformProcessor.h"

#include "Lv2BenchAnchor.h"
#include "LspAnchor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr std::uint32_t kBlock = 240;
constexpr long kAnchorFrames = 4800000;

// A sung vowel-like tone with a vibrato, so the detector and the shifter have a moving pitch.
std::vector<float> voice(std::size_t frames)
{
    std::vector<float> x(frames * 2);
    double phase = 0.0;
    for (std::size_t n = 0; n < frames; ++n) {
        const double hz = 220.0 * std::exp2(0.3 / 12.0 * std::sin(2.0 * std::numbers::pi * 5.0 * n / kRate));
        phase += 2.0 * std::numbers::pi * hz / kRate;
        const float v = float(0.3 * std::sin(phase) + 0.1 * std::sin(2 * phase) + 0.05 * std::sin(3 * phase));
        x[2 * n] = v;
        x[2 * n + 1] = 0.9f * v;
    }
    return x;
}

template <typename Processor>
void runBlocks(benchmark::State &state, Processor &p)
{
    // Long enough that every block meets analysis steps at different places.
    const std::vector<float> in = voice(kRate);
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBlock; ++i) {
            float l = in[2 * (at + i)], r = in[2 * (at + i) + 1];
            p.process(l, r);
            benchmark::DoNotOptimize(l);
            benchmark::DoNotOptimize(r);
        }
        at = at + 2 * kBlock > std::size_t(kRate) ? 0 : at + kBlock;
    }
    parv::bench::reportNsPerFrame(state, kBlock);
}

void BM_VoiceTransformCorrection(benchmark::State &state)
{
    parv::effects::VoiceTransformProcessor p(kRate);
    parv::effects::CorrectionSettings c;
    c.enabled = true;
    p.configure({}, c);
    runBlocks(state, p);
}

void BM_VoiceTransformMorphAndCorrection(benchmark::State &state)
{
    parv::effects::VoiceTransformProcessor p(kRate);
    parv::effects::MorphSettings m;
    m.enabled = true;
    m.semitones = 4.0f;
    m.formantSemitones = -2.0f;
    m.color = 0.3f;
    m.grain = 0.2f;
    parv::effects::CorrectionSettings c;
    c.enabled = true;
    p.configure(m, c);
    runBlocks(state, p);
}

void BM_VoiceChangerShiftAndTilt(benchmark::State &state)
{
    parv::effects::VoiceChangerSettings s;
    s.semitones = 5.0f;
    s.formantSemitones = -3.0f;
    s.tiltDb = 3.0f;
    s.highpassHz = 80.0f;
    s.lowpassHz = 12000.0f;
    parv::effects::VoiceChangerProcessor p(kRate, s);
    runBlocks(state, p);
}

void BM_VoiceChangerFiltersOnly(benchmark::State &state)
{
    parv::effects::VoiceChangerSettings s;
    s.mode = 1;
    s.ringMix = 0.5f;
    s.tiltDb = 3.0f;
    s.highpassHz = 80.0f;
    parv::effects::VoiceChangerProcessor p(kRate, s);
    runBlocks(state, p);
}

void lv2Anchor(benchmark::State &state, const char *uri) { lv2BenchAnchor(state, uri, kAnchorFrames); }

void BM_Lv2RubberbandStereo(benchmark::State &s) { lv2Anchor(s, "http://breakfastquay.com/rdf/lv2-rubberband#stereo"); }
void BM_Lv2AutotuneFat1(benchmark::State &s) { lv2Anchor(s, "http://gareus.org/oss/lv2/fat1"); }

} // namespace

BENCHMARK(BM_VoiceTransformCorrection)->UseRealTime(); // wall time, as lv2bench reports
BENCHMARK(BM_VoiceTransformMorphAndCorrection)->UseRealTime(); // wall time, as lv2bench reports
BENCHMARK(BM_VoiceChangerShiftAndTilt)->UseRealTime(); // wall time, as lv2bench reports
BENCHMARK(BM_VoiceChangerFiltersOnly)->UseRealTime(); // wall time, as lv2bench reports
BENCHMARK(BM_Lv2RubberbandStereo)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Lv2AutotuneFat1)->UseManualTime()->Iterations(1);
BENCHMARK_MAIN();
