// Smart tuning's cost on the main thread while a take records: one 100 ms native poll's worth of the
// microphone (4800 frames in the host's 240-frame calibration blocks) fed to the analyser, then the
// "tuning" state block built with its waveform; beside it in the same run, the unforced state broadcast
// of an in-process runtime whose state did not change, which every native poll ends with.
// And how long a user waits from "tuningCompare" to "ready": a runtime running its host on the simulated
// default machine, the microphone speaking, a proposal ready, polled natively every 20 ms; the comparison's
// build on its control thread, its install, the alignment and the matched loudness's three seconds of measuring
// and three of verifying, then the wished side selected. Beside it in the same run and on the same runtime,
// "tuningStart" to "voice": the take's two seconds of room noise through the same host and poll.

#include "InProcessController.h"

#include "runtime/TuningHost.h"
#include "runtime/tests/ClipFiles.h"
#include "runtime/tests/EngineStore.h"
#include "runtime/tests/ReadyProposal.h"
#include "runtime/tests/RunningRuntime.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"
#include "tuning/TuningSnapshot.h"
#include "tuning/TuningState.h"
#include "tuning/tests/TuningTakes.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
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

namespace sim = parv::platform::sim;
using Clock = std::chrono::steady_clock;

// The running runtime both waits are measured on, made once: the microphone loops the take's voice.
struct SpeakingRuntime {
    SpeakingRuntime()
    {
        parv::testing::clearEngineStore();
        sim::setManualClock(false);
        sim::loadDefaultMachine();
        const std::vector<float> &take = parv::tuningtest::take("en-us+m3");
        const QString path = folder.filePath("voice.wav");
        if (take.empty()
            || !parv::testing::writeSignal(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2,
                                           std::int64_t(parv::tuningtest::kVoice), [&](std::int64_t f) {
                                               return take[2 * (parv::tuningtest::kRoom + std::size_t(f))];
                                           }))
            return;
        sim::InputSignal signal;
        signal.kind = sim::InputSignal::Kind::Wav;
        signal.path = path;
        signal.loop = true;
        QString error;
        if (!sim::setInputSignal(sim::deviceId(QString::fromLatin1(parv::testing::hostsound::kMicrophoneUid)), signal,
                                 error))
            return;
        running.start({}, [](parv::engine::Runtime &runtime) {
            parv::engine::SessionModel model;
            QString loadError;
            model.load(parv::tuningtest::withMicrophoneSource(runtime.sessionState().model.document(), true), loadError);
            return model;
        });
        if (!running.runtime || !running.host || !running.host->running())
            return;
        running.runtime->coreState().outputSafetyHold = false; // as a confirmed lease leaves it
        ok = true;
    }
    ~SpeakingRuntime()
    {
        running.stop();
        parv::testing::clearEngineStore();
        sim::loadDefaultMachine();
    }

    QJsonObject block() const { return running.runtime->tuningSnapshot(); }
    QJsonObject command(const char *op, const QJsonObject &args = {})
    {
        return running.runtime->tuningCommand(QString::fromLatin1(op), args);
    }
    // Native polls every 20 ms until done() holds; false after the limit.
    bool pollUntil(const std::function<bool()> &done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end)
                return false;
            running.runtime->pollNative();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    QTemporaryDir folder;
    parv::testing::RunningRuntime running;
    bool ok = false;
};

// Made by the first benchmark that needs it, gone before the application object.
std::unique_ptr<SpeakingRuntime> speaking;

SpeakingRuntime &speakingRuntime()
{
    if (!speaking)
        speaking = std::make_unique<SpeakingRuntime>();
    return *speaking;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TuningCompareToReady(benchmark::State &state)
{
    SpeakingRuntime &rig = speakingRuntime();
    if (!rig.ok) {
        state.SkipWithError("no running runtime (espeak-ng and sox make the voice)");
        return;
    }
    const auto comparison = [&] { return rig.block().value("comparison").toObject(); };
    double installed = 0.0;
    for (auto _ : state) {
        parv::testing::fakeReadyProposal(*rig.running.runtime);
        const auto start = Clock::now();
        const QJsonObject reply = rig.command("tuningCompare", {{"mode", "proposed"}});
        if (!reply.value("ok").toBool()) {
            state.SkipWithError(qPrintable(reply.value("error").toString()));
            return;
        }
        bool matching = false;
        const bool reached = rig.pollUntil([&] {
            const QJsonObject now = comparison();
            const QString status = now.value("status").toString();
            if (!matching && status != "preparing") {
                matching = true;
                installed += secondsSince(start);
            }
            return status == "failed" || (status == "ready" && now.value("mode") == "proposed");
        });
        state.SetIterationTime(secondsSince(start));
        if (!reached || comparison().value("status") != "ready") {
            state.SkipWithError(qPrintable(comparison().value("message").toString()));
            return;
        }
        rig.command("tuningCompare", {{"mode", "off"}});
        rig.pollUntil([&] { return rig.running.runtime->tuningHost().comparisonId() == 0; });
    }
    state.counters["toMatchingS"] = installed / double(state.iterations());
}
BENCHMARK(BM_TuningCompareToReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The anchor: the take's first two seconds through the same host and poll.
void BM_TuningStartToVoice(benchmark::State &state)
{
    SpeakingRuntime &rig = speakingRuntime();
    if (!rig.ok) {
        state.SkipWithError("no running runtime (espeak-ng and sox make the voice)");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        const QJsonObject reply =
            rig.command("tuningStart", {{"channelId", "channel-mic"}, {"sourceId", "source-mic"}});
        if (!reply.value("ok").toBool()) {
            state.SkipWithError(qPrintable(reply.value("error").toString()));
            return;
        }
        const bool reached = rig.pollUntil([&] {
            const QString status = rig.block().value("status").toString();
            return status == "voice" || status == "failed";
        });
        state.SetIterationTime(secondsSince(start));
        if (!reached || rig.block().value("status") != "voice") {
            state.SkipWithError(qPrintable(rig.block().value("message").toString()));
            return;
        }
        rig.command("tuningCancel");
    }
}
BENCHMARK(BM_TuningStartToVoice)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    speaking.reset();
    benchmark::Shutdown();
    return 0;
}
