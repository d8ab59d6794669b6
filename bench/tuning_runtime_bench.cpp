// Smart tuning's cost on the main thread while a take records: one 100 ms native poll's worth of the
// microphone (4800 frames in the host's 240-frame calibration blocks) fed to the analyser, then the
// "tuning" state block built with its waveform; beside it in the same run, the unforced state broadcast
// of an in-process runtime whose state did not change, which every native poll ends with.

#include "InProcessController.h"

#include "tuning/TuningSnapshot.h"
#include "tuning/TuningState.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>

#include <cmath>
#include <vector>

namespace {

void BM_TuningPollDuringVoice(benchmark::State &state)
{
    parv::engine::TuningState tuning;
    if (!tuning.analyser.beginCapture()) {
        state.SkipWithError("no capture");
        return;
    }
    tuning.setStatus(QStringLiteral("voice"), QStringLiteral("请按平时音量说话或唱歌。"));
    std::vector<float> block(2 * 240);
    for (std::size_t i = 0; i < 240; ++i)
        block[2 * i] = block[2 * i + 1] = 0.1f * float(std::sin(0.05 * double(i)));
    const parv::engine::TuningWatch watch{0, {}, 0, 0};
    for (auto _ : state) {
        // A take ends after 8 s: start over where a poll of the voice part would be.
        if (tuning.analyser.framesProcessed + 4800 > parv::SmartTuning::kTakeFrames) {
            state.PauseTiming();
            tuning.analyser.beginCapture();
            state.ResumeTiming();
        }
        for (int b = 0; b < 20; ++b)
            tuning.analyser.process(block.data(), 240);
        benchmark::DoNotOptimize(parv::engine::tuningBlock(tuning, watch));
    }
}
BENCHMARK(BM_TuningPollDuringVoice)->Unit(benchmark::kMicrosecond);

// The anchor: an unforced broadcast of the default session with nothing changed.
void BM_UnforcedBroadcastUnchanged(benchmark::State &state)
{
    parv::bench::InProcessController controller(false);
    if (!controller.ok) {
        state.SkipWithError("no controller");
        return;
    }
    controller.runtime.broadcast(false);
    controller.settle();
    for (auto _ : state)
        controller.runtime.broadcast(false);
}
BENCHMARK(BM_UnforcedBroadcastUnchanged)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
