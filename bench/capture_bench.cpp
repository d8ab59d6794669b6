// Nanoseconds per output frame (items per second inverted) of a captured source's render in 240-frame blocks
// at a drifting ratio, beside libsoxr's variable-rate resampler on the same blocks; and the capture's
// 44.1 -> 48 kHz conversion in 512-frame pulls beside libsoxr HQ. The source is fed through a capture whose
// session only hands the benchmark's frames to the sink. And on the simulated platform's real clock, the
// make-before-break replacement of a process tap when a helper joins or leaves the captured application,
// beside one plain device open, start, witness and close of the device layer.

#include "audio/CaptureDeviceHal.h"
#include "audio/CoreAudioHal.h"
#include "sim/Simulator.h"
#include "sources/ExternalMusic.h"
#include "sources/LoopbackCaptureImpl.h"
#include "sources/StereoRateConverter.h"
#include "time/PlatformClock.h"

#include <QJsonObject>

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using parv::platform::LoopbackCapture;

std::atomic<LoopbackCapture::Impl *> running{nullptr};

// A session that reports capturing and waits for its stop; the benchmark delivers through it.
void idleSession(LoopbackCapture::Impl &impl, const parv::platform::LoopbackConfig &)
{
    running.store(&impl);
    impl.state.exchange(parv::platform::CaptureCapturing);
    while (!impl.stopRequested.load())
        parv::platform::sleepForNanoseconds(1'000'000);
    running.store(nullptr);
}

// 240 frames a block give or take two, following a slow sine: the fill level and so the ratio keep moving.
std::size_t blockFrames(std::int64_t block)
{
    return std::size_t(240 + std::lround(2.0 * std::sin(double(block) / 300.0)));
}

std::vector<float> tone(std::size_t frames)
{
    std::vector<float> samples(2 * frames);
    for (std::size_t f = 0; f < frames; ++f)
        samples[2 * f] = samples[2 * f + 1] = float(0.5 * std::sin(0.05 * double(f)));
    return samples;
}

void capturedRender(benchmark::State &bench)
{
    LoopbackCapture::setSession(&idleSession);
    auto music = std::make_unique<parv::engine::ExternalMusic>();
    QString error;
    if (!music->start(QJsonObject{{QStringLiteral("mode"), QStringLiteral("system")}}, {}, error, false)) {
        bench.SkipWithError(error.toUtf8().constData());
        return;
    }
    while (!running.load())
        parv::platform::sleepForNanoseconds(1'000'000);
    const std::vector<float> in = tone(480);
    std::vector<float> out(2 * 240);
    running.load()->deliver(in.data(), 480);
    running.load()->deliver(in.data(), 480);
    std::int64_t block = 0;
    for (auto _ : bench) {
        running.load()->deliver(in.data(), blockFrames(block++));
        music->render(out.data(), 240);
        benchmark::DoNotOptimize(out.data());
    }
    // Underruns would make the render cheaper than it is: shown beside the time.
    bench.counters["underruns"] = music->snapshot().value(QStringLiteral("underruns")).toDouble();
    music->stop();
    LoopbackCapture::setSession(nullptr);
    bench.SetItemsProcessed(std::int64_t(bench.iterations()) * 240);
}

void soxrVariableRate(benchmark::State &bench)
{
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    soxr_t soxr = soxr_create(2.0, 1.0, 2, &error, &io, &quality, nullptr);
    const std::vector<float> in = tone(480);
    std::vector<float> out(2 * 480);
    std::int64_t block = 0, frames = 0;
    for (auto _ : bench) {
        const std::size_t count = blockFrames(block++);
        soxr_set_io_ratio(soxr, double(count) / 240.0, 240);
        std::size_t used = 0, produced = 0;
        soxr_process(soxr, in.data(), count, &used, out.data(), 480, &produced);
        frames += std::int64_t(produced);
    }
    soxr_delete(soxr);
    bench.SetItemsProcessed(frames);
}

void sessionPull(benchmark::State &bench)
{
    auto converter = std::make_unique<parv::StereoRateConverter>();
    converter->configure(44100, 48000);
    const std::vector<float> in = tone(1024);
    std::vector<float> out(2 * 512);
    std::size_t at = 0;
    const auto pull = [&](float &left, float &right) {
        left = in[2 * at];
        right = in[2 * at + 1];
        at = (at + 1) % 1024;
        return true;
    };
    for (auto _ : bench) {
        converter->read(pull, out.data(), 512, 1.0);
        benchmark::DoNotOptimize(out.data());
    }
    bench.SetItemsProcessed(std::int64_t(bench.iterations()) * 512);
}

void soxrHq(benchmark::State &bench)
{
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t soxr = soxr_create(44100, 48000, 2, &error, &io, &quality, nullptr);
    const std::vector<float> in = tone(470);
    std::vector<float> out(2 * 1024);
    std::int64_t frames = 0;
    for (auto _ : bench) {
        std::size_t used = 0, produced = 0;
        soxr_process(soxr, in.data(), 470, &used, out.data(), 1024, &produced);
        frames += std::int64_t(produced);
    }
    soxr_delete(soxr);
    bench.SetItemsProcessed(frames);
}


// Seconds between each "make-before-break begin" and its "done" line, taken as the lines are logged.
std::mutex replacementsMutex;
std::vector<double> replacements;
std::chrono::steady_clock::time_point replacementBegan;
QtMessageHandler previousHandler = nullptr;

void timeReplacements(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(replacementsMutex);
        if (message.startsWith(QLatin1String("Mac capture: make-before-break begin")))
            replacementBegan = now;
        else if (message.startsWith(QLatin1String("Mac capture: make-before-break done")))
            replacements.push_back(std::chrono::duration<double>(now - replacementBegan).count());
    }
    if (!message.startsWith(QLatin1String("Mac capture:")) && previousHandler)
        previousHandler(type, context, message);
}

const char *const ReplacementMachine = R"({
  "devices": [{"uid": "spk", "sampleRate": 44100, "output": {"channels": 2, "terminal": "spkr"}},
              {"uid": "mic", "input": {"channels": 2, "terminal": "micr"}}],
  "defaultOutput": "spk",
  "processes": [{"pid": 72001, "path": "/Applications/Player.app/Contents/MacOS/Player",
                 "audio": {"runningOutput": true, "signal": {"kind": "tone"}}},
                {"pid": 72002, "parentPid": 72001, "path": "/Applications/Player.app/Contents/MacOS/Helper"}]
})";

bool countingSink(void *, const float *, std::size_t)
{
    return true;
}

// p50 and p99 of the recorded times, as the benchmark's own time.
void report(benchmark::State &bench, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times.empty() ? 0.0 : times[std::size_t(q * double(times.size() - 1))]; };
    bench.counters["p50_ms"] = 1000 * at(0.5);
    bench.counters["p99_ms"] = 1000 * at(0.99);
}

void makeBeforeBreak(benchmark::State &bench)
{
    QString error;
    if (!parv::platform::sim::loadMachineJson(ReplacementMachine, error)) {
        bench.SkipWithError(error.toUtf8().constData());
        return;
    }
    parv::engine::installLoopbackCapture();
    {
        std::lock_guard lock(replacementsMutex);
        replacements.clear();
    }
    previousHandler = qInstallMessageHandler(&timeReplacements);
    parv::platform::LoopbackConfig config;
    config.processScope = true;
    config.pid = 72001;
    LoopbackCapture capture;
    if (!capture.start(config, &countingSink, nullptr)) {
        bench.SkipWithError("the capture did not start");
        return;
    }
    while (capture.state() == parv::platform::CaptureStarting)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    AudioObjectID helper = 0;
    for (auto _ : bench) {
        const std::size_t before = [] {
            std::lock_guard lock(replacementsMutex);
            return replacements.size();
        }();
        // The helper gains or loses its audio object: the tapped set changes, and the monitor replaces the tap.
        if (helper) {
            parv::platform::sim::removeObject(helper);
            helper = 0;
        } else {
            helper = parv::platform::sim::addAudioProcess(72002, true);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard lock(replacementsMutex);
                if (replacements.size() > before) {
                    bench.SetIterationTime(replacements.back());
                    break;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                const std::string why = "no replacement within 10 s, capture state " + std::to_string(capture.state())
                    + " code " + std::to_string(capture.errorCode());
                bench.SkipWithError(why.c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    capture.stop();
    qInstallMessageHandler(previousHandler);
    LoopbackCapture::setSession(nullptr);
    std::lock_guard lock(replacementsMutex);
    report(bench, replacements);
}

// The anchor: one device of the same machine prepared, started, witnessed and closed through the device layer.
void plainOpen(benchmark::State &bench)
{
    QString error;
    if (!parv::platform::sim::loadMachineJson(ReplacementMachine, error)) {
        bench.SkipWithError(error.toUtf8().constData());
        return;
    }
    std::vector<double> times;
    for (auto _ : bench) {
        const auto began = std::chrono::steady_clock::now();
        auto runSafety = std::make_shared<parv::audio::RunSafety>(4);
        parv::engine::CoreAudioHal::Request request;
        request.uid = QStringLiteral("mic");
        auto hal = parv::engine::CoreAudioHal::prepare(request, runSafety, 1, 1, error);
        if (!hal || !hal->start(error)) {
            bench.SkipWithError(error.toUtf8().constData());
            break;
        }
        while (!hal->witnessed() && !hal->failed())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        hal->close(error);
        hal.reset();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        bench.SetIterationTime(times.back());
    }
    report(bench, times);
}

} // namespace

BENCHMARK(capturedRender)->Name("captured_render_240_drifting");
BENCHMARK(soxrVariableRate)->Name("libsoxr_variable_rate_240_drifting");
BENCHMARK(sessionPull)->Name("capture_pull_44k1_to_48k_512");
BENCHMARK(soxrHq)->Name("libsoxr_hq_44k1_to_48k");
BENCHMARK(makeBeforeBreak)->Name("capture_make_before_break")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(plainOpen)->Name("device_open_start_witness_close")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
