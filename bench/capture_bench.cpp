// Nanoseconds per output frame (items per second inverted) of a captured source's render in 240-frame blocks
// at a drifting ratio, beside libsoxr's variable-rate resampler on the same blocks; and the capture's
// 44.1 -> 48 kHz conversion in 512-frame pulls beside libsoxr HQ. The source is fed through a capture whose
// session only hands the benchmark's frames to the sink. And on the simulated platform's real clock, the
// make-before-break replacement of a process tap when a helper joins or leaves the captured application,
// beside one plain device open, start, witness and close of the device layer. Last, in one running engine,
// how long a sound takes from an attached application to "Parv" beside the microphone's own way there.

#include "audio/CaptureDeviceHal.h"
#include "audio/CoreAudioHal.h"
#include "base/EndpointIds.h"
#include "control/ControlState.h"
#include "control/tests/SimulatedDefaultMachine.h"
#include "devices/CaptureSources.h"
#include "devices/tests/ApplicationDocument.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/FirstInventory.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"
#include "sources/ExternalMusic.h"
#include "sources/LoopbackCaptureImpl.h"
#include "sources/StereoRateConverter.h"
#include "time/PlatformClock.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using parv::platform::LoopbackCapture;

// The session now running, or null. The session function sets it and the benchmark reads it to
// deliver frames by hand.
std::atomic<LoopbackCapture::Impl *> running{nullptr};

// A session that reports capturing and waits for its stop; the benchmark delivers through it.
void idleSession(LoopbackCapture::Impl &impl, const parv::platform::LoopbackConfig &)
{
    // Published from inside the session, and cleared again before it returns, so the pointer is
    // not left behind once the session has ended. The stop request is looked at about once a
    // millisecond.
    running.store(&impl);
    impl.state.exchange(parv::platform::CaptureCapturing);
    while (!impl.stopRequested.load())
        parv::platform::sleepForNanoseconds(1'000'000);
    running.store(nullptr);
}

// 240 frames a block give or take two, following a slow sine: the fill level and so the ratio keep moving.
std::size_t blockFrames(std::int64_t block)
{
    // The result stays between 238 and 242. One turn of the sine takes 2 pi times 300, about 1885
    // blocks, and the extra frames of one half are taken back in the other.
    return std::size_t(240 + std::lround(2.0 * std::sin(double(block) / 300.0)));
}

// Interleaved stereo with the same sine in both channels, peak 0.5, about 126 frames to a period.
std::vector<float> tone(std::size_t frames)
{
    std::vector<float> samples(2 * frames);
    for (std::size_t f = 0; f < frames; ++f)
        samples[2 * f] = samples[2 * f + 1] = float(0.5 * std::sin(0.05 * double(f)));
    return samples;
}

// Times one delivery and one render per iteration, with both ends driven from this thread. The
// idle session has to be installed before the start, or the source would not capture through it.
void capturedRender(benchmark::State &bench)
{
    LoopbackCapture::setSession(&idleSession);
    auto music = std::make_unique<parv::engine::ExternalMusic>();
    QString error;
    if (!music->start(QJsonObject{{QStringLiteral("mode"), QStringLiteral("system")}}, {}, error, false)) {
        bench.SkipWithError(error.toUtf8().constData());
        return;
    }
    // start may return before the session function has run, and the deliveries below go through
    // this pointer.
    while (!running.load())
        parv::platform::sleepForNanoseconds(1'000'000);
    const std::vector<float> in = tone(480);
    std::vector<float> out(2 * 240);
    // Two deliveries put 960 frames in before the clock starts, as much as four render blocks, so
    // the first renders do not meet an empty source.
    running.load()->deliver(in.data(), 480);
    running.load()->deliver(in.data(), 480);
    std::int64_t block = 0;
    for (auto _ : bench) {
        // The 480 frames of the tone cover the largest block of 242. The delivery lies inside the
        // timed loop, so its cost is part of the result.
        running.load()->deliver(in.data(), blockFrames(block++));
        music->render(out.data(), 240);
        benchmark::DoNotOptimize(out.data());
    }
    // Underruns would make the render cheaper than it is: shown beside the time.
    bench.counters["underruns"] = music->snapshot().value(QStringLiteral("underruns")).toDouble();
    // The source stops while the idle session is still installed; only then is the session taken
    // away.
    music->stop();
    LoopbackCapture::setSession(nullptr);
    bench.SetItemsProcessed(std::int64_t(bench.iterations()) * 240);
}

// The library's side of the comparison: the same tone and the same sequence of block sizes,
// without a capture or buffer around it.
void soxrVariableRate(benchmark::State &bench)
{
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    // In variable-rate mode the two rates only state the largest input to output ratio, here 2.
    // The ratio in use is set for each block below.
    soxr_t soxr = soxr_create(2.0, 1.0, 2, &error, &io, &quality, nullptr);
    const std::vector<float> in = tone(480);
    std::vector<float> out(2 * 480);
    std::int64_t block = 0, frames = 0;
    for (auto _ : bench) {
        const std::size_t count = blockFrames(block++);
        // A block of 242 frames asks for a ratio of 242 / 240, about 1.0083, reached gradually
        // over 240 output frames.
        soxr_set_io_ratio(soxr, double(count) / 240.0, 240);
        std::size_t used = 0, produced = 0;
        soxr_process(soxr, in.data(), count, &used, out.data(), 480, &produced);
        // The resampler may give more or fewer than 240 frames, so the frames really produced are
        // counted and not assumed.
        frames += std::int64_t(produced);
    }
    soxr_delete(soxr);
    bench.SetItemsProcessed(frames);
}

// Times the converter alone. It fetches its input through a callback, one stereo frame a call, so
// the cost of those calls belongs to the result.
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
        // The input runs in a ring of 1024 frames and does not end, so the callback can return
        // true each time. After frame 1023 comes frame 0 again.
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
    // 470 frames at 44.1 kHz become about 511.6 at 48 kHz, which matches the 512-frame pulls of
    // the converter. The output has room for twice that.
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
// Both this list and the begin time are guarded by the mutex, as the log lines may come from a
// capture thread while the benchmark polls the list.
std::vector<double> replacements;
std::chrono::steady_clock::time_point replacementBegan;
QtMessageHandler previousHandler = nullptr;

// Installed as Qt's message handler, it turns the capture's log lines into times. A change in the
// wording of those lines would leave the benchmark without replacements until its deadline.
void timeReplacements(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Taken before the lock, so a wait for the mutex does not lengthen the measured time.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(replacementsMutex);
        if (message.startsWith(QLatin1String("Mac capture: make-before-break begin")))
            replacementBegan = now;
        else if (message.startsWith(QLatin1String("Mac capture: make-before-break done")))
            replacements.push_back(std::chrono::duration<double>(now - replacementBegan).count());
    }
    // The capture's own lines are kept out of the benchmark's output; others go on to the earlier
    // handler, outside the lock.
    if (!message.startsWith(QLatin1String("Mac capture:")) && previousHandler)
        previousHandler(type, context, message);
}

// The helper is a child of the player and starts without audio, so giving it an audio object later
// changes what the tap has to cover. The microphone is there for plainOpen.
const char *const ReplacementMachine = R"({
  "devices": [{"uid": "spk", "sampleRate": 44100, "output": {"channels": 2, "terminal": "spkr"}},
              {"uid": "mic", "input": {"channels": 2, "terminal": "micr"}}],
  "defaultOutput": "spk",
  "processes": [{"pid": 72001, "path": "/Applications/Player.app/Contents/MacOS/Player",
                 "audio": {"runningOutput": true, "signal": {"kind": "tone"}}},
                {"pid": 72002, "parentPid": 72001, "path": "/Applications/Player.app/Contents/MacOS/Helper"}]
})";

// Accepts the frames and drops them; the capture only needs somewhere to deliver.
bool countingSink(void *, const float *, std::size_t)
{
    return true;
}

// p50 and p99 of the recorded times, as the benchmark's own time.
void report(benchmark::State &bench, std::vector<double> times)
{
    // With 20 times, p50 is the sorted value at index 9 and p99 the one at index 18, as the
    // fraction is cut off. An empty list gives zero, and seconds become milliseconds.
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times.empty() ? 0.0 : times[std::size_t(q * double(times.size() - 1))]; };
    bench.counters["p50_ms"] = 1000 * at(0.5);
    bench.counters["p99_ms"] = 1000 * at(0.99);
}

// Keeps one capture running and changes the application under it in each iteration. The time
// reported is the one between the two log lines, handed over by the message handler.
void makeBeforeBreak(benchmark::State &bench)
{
    QString error;
    if (!parv::platform::sim::loadMachineJson(ReplacementMachine, error)) {
        bench.SkipWithError(error.toUtf8().constData());
        return;
    }
    // Puts the real capture session in place, which must happen before the capture starts.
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
    // Zero while the helper has no audio object. The iterations take turns: the first adds it, the
    // second removes it, so 20 iterations give ten of each.
    AudioObjectID helper = 0;
    for (auto _ : bench) {
        // Counted before the change, so that a replacement finished before the first look is still
        // seen as new.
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
                    // The logged duration is used, so the millisecond between two looks at the
                    // list does not enter the result.
                    bench.SetIterationTime(replacements.back());
                    break;
                }
            }
            // Without this limit a replacement that never comes would hang the run; the state and
            // error code go into the message.
            if (std::chrono::steady_clock::now() > deadline) {
                const std::string why = "no replacement within 10 s, capture state " + std::to_string(capture.state())
                    + " code " + std::to_string(capture.errorCode());
                bench.SkipWithError(why.c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The capture ends before the handler is put back, so what it logs while stopping is still
    // caught.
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
        // The clock covers the whole life of the device, from preparing it to destroying the
        // object, because the end is read after the reset below.
        auto runSafety = std::make_shared<parv::audio::RunSafety>(4);
        parv::engine::CoreAudioHal::Request request;
        request.uid = QStringLiteral("mic");
        auto hal = parv::engine::CoreAudioHal::prepare(request, runSafety, 1, 1, error);
        if (!hal || !hal->start(error)) {
            bench.SkipWithError(error.toUtf8().constData());
            break;
        }
        // A failure ends the wait as well. The two-millisecond step is part of the measured time,
        // unlike in makeBeforeBreak.
        while (!hal->witnessed() && !hal->failed())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        hal->close(error);
        hal.reset();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        bench.SetIterationTime(times.back());
    }
    report(bench, times);
}

// ---- application and microphone to "Parv" ----

namespace sim = parv::platform::sim;

constexpr std::uint32_t TalkerPid = 76001;
const char *const TalkerPath = "/Applications/Talker.app/Contents/MacOS/Talker";

// The recording's frames from `from` on (first channel), and how many it holds in all.
std::vector<float> recordedFrom(const QString &path, sf_count_t from, sf_count_t &total)
{
    // The total is set even when no frames are returned. onset uses this with a start of 1 << 30,
    // over six hours at 48 kHz, to learn the length without reading any samples.
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    total = file ? info.frames : 0;
    if (!file || info.frames <= from || sf_seek(file, from, SEEK_SET) < 0) {
        if (file)
            sf_close(file);
        return {};
    }
    std::vector<float> interleaved(std::size_t(info.frames - from) * std::size_t(info.channels));
    const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames - from);
    sf_close(file);
    std::vector<float> first(std::size_t(std::max<sf_count_t>(read, 0)));
    for (std::size_t f = 0; f < first.size(); ++f)
        first[f] = interleaved[f * std::size_t(info.channels)];
    return first;
}

// One engine runtime in this process, started on a machine whose microphone and one application (on its own
// 44.1 kHz speakers, 1000 ppm fast) are silent; the application attached as a session source whose channel
// goes to the live mix, "Parv" recorded. The two latency rows share it, so they measure the same session.
class LatencyRig
{
public:
    // Each step needs the one before it. At the first failure the constructor returns with ready
    // still false and the reason in why.
    LatencyRig()
    {
        // Both settings formats are sent to the temporary folder before the runtime exists, so it
        // does not pick up the user's own settings.
        for (const auto format : {QSettings::IniFormat, QSettings::NativeFormat})
            QSettings::setPath(format, QSettings::UserScope, folder.path() + "/user");
        live = folder.path() + "/live.wav";
        QJsonObject machine = parv::enginetest::defaultMachine(QJsonObject{{"kind", "silence"}}, {}, live);
        // Qt's JSON values are copies, so the extended list has to be inserted into the machine
        // again.
        QJsonArray devices = machine.value("devices").toArray();
        // At 1000 ppm fast these speakers really run at 44144.1 frames a second, so the capture
        // has both a rate to convert and a drift to follow.
        devices.append(QJsonObject{{"uid", "TalkerSpeakers"}, {"sampleRate", 44100}, {"clockPpm", 1000},
            {"canBeDefault", false}, {"output", QJsonObject{{"channels", 2}, {"terminal", "spkr"}}}});
        machine.insert("devices", devices);
        // The application counts as playing from the beginning, at amplitude zero. It can thus be
        // attached and captured while silent, and later only the amplitude changes.
        machine.insert("processes", QJsonArray{QJsonObject{{"pid", double(TalkerPid)}, {"path", TalkerPath},
            {"audio", QJsonObject{{"runningOutput", true}, {"device", "TalkerSpeakers"},
                {"signal", QJsonObject{{"kind", "tone"}, {"amplitude", 0.0}}}}}}});
        QString error;
        if (!sim::loadMachineJson(QJsonDocument(machine).toJson(), error)) {
            why = error.toStdString();
            return;
        }
        parv::engine::installLoopbackCapture(); // as the engine's start-up does
        runtime = std::make_unique<parv::engine::Runtime>(nullptr, false);
        if (!parv::testing::waitForFirstInventory(*runtime)) {
            why = "no device inventory";
            return;
        }
        parv::engine::CoreState &core = runtime->coreState();
        core.settings.emergency = false;
        core.settings.micMuted = false;
        // The commands come from this process and not from a client, so an unconnected socket
        // takes the controller's place. The runtime is its parent and deletes it.
        runtime->controlState().controller = new QLocalSocket(runtime.get());
        runtime->controlState().ownerGeneration = 1;
        using parv::engine::endpointIdForUid;
        // The command's reply is not the end of the start: the engine must also report running and
        // have no audio change under way. If that wait fails, why keeps its default text.
        if (!command("start", {{"input", endpointIdForUid("BuiltInMicrophoneDevice")},
                               {"monitor", endpointIdForUid("BuiltInHeadphoneOutputDevice")},
                               {"output", endpointIdForUid("io.parv.live.v1")}})
            || !spin([&] { return core.running && !runtime->audioMutationBusy(); }))
            return;
        // The send added here leads the application's channel into the live mix at 0 dB, which is
        // the way to the recording that is measured.
        QJsonObject document = parv::testing::documentWithApplication("app-talker", TalkerPath);
        QJsonArray sends = document.value("sends").toArray();
        sends.append(QJsonObject{{"id", "send-talker-live"}, {"channelId", "channel-app-talker"}, {"mixId", "mix-live"},
            {"enabled", true}, {"gainDb", 0.0}, {"muted", false}, {"effects", QJsonArray()}});
        document.insert("sends", sends);
        // The commit comes first, because the attach names a source that this document brings into
        // the session.
        if (!command("sessionCommit", {{"document", document}, {"schemaVersion", 5}})
            || !command("sourceAttach", {{"sourceId", "app-talker"}, {"pid", double(TalkerPid)}}))
            return;
        const auto &applications = core.captures->applications;
        if (!spin([&] {
                const auto held = applications.find(QStringLiteral("app-talker"));
                return held != applications.end() && held->second->admitted();
            })) {
            why = "the application was not admitted";
            return;
        }
        // Asks for the audio object that belongs to the process id, passed as the qualifier.
        // application() needs the object and not the id.
        const AudioObjectPropertyAddress translate{parvFourCC("id2p"), kAudioObjectPropertyScopeGlobal,
                                                   kAudioObjectPropertyElementMain};
        UInt32 size = sizeof talker;
        const pid_t pid = pid_t(TalkerPid);
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof pid, &pid, &size, &talker);
        // A condition that is never true simply runs the event loop for a second. A plain sleep
        // would hold up the runtime's work on this thread.
        spin([] { return false; }, 1000); // the capture settles meanwhile
        ready = talker != 0;
        if (!ready)
            why = "no process object for the application";
    }

    // The runtime is missing when the machine did not load. Otherwise the stop gets 300 ms of
    // event loop to finish before the runtime is destroyed, and the capture session is removed
    // last.
    ~LatencyRig()
    {
        if (runtime) {
            runtime->command("stop", {});
            spin([] { return false; }, 300);
        }
        runtime.reset();
        LoopbackCapture::setSession(nullptr);
    }

    // Frames on the "Parv" recording from switching a 0.5 tone on to its first sample above 0.01, in seconds;
    // negative when none came within 5 s. The tone goes off again and the recording falls silent before the end.
    double onset(const std::function<void(double amplitude)> &play)
    {
        sf_count_t from = 0, total = 0;
        // The length of the recording just before the tone is the zero point of the measurement.
        recordedFrom(live, 1 << 30, from);
        play(0.5);
        double latency = -1.0;
        spin([&] {
            const std::vector<float> after = recordedFrom(live, from, total);
            const auto loud = std::find_if(after.begin(), after.end(), [](float x) { return std::fabs(x) > 0.01f; });
            // The latency is counted in recorded frames, so how often the file is read does not
            // matter: a first loud sample 480 frames after the mark is 10 ms.
            if (loud != after.end())
                latency = double(loud - after.begin()) / 48000.0;
            return latency >= 0.0;
        }, 5000);
        play(0.0);
        sf_count_t quietFrom = 0;
        recordedFrom(live, 1 << 30, quietFrom);
        spin([&] {
            const std::vector<float> after = recordedFrom(live, quietFrom, total);
            // Half a second must pass before the silence is judged, so that tone still on its way
            // through the engine is not overlooked. Then the last 0.1 s has to be quiet, or the
            // next onset would find the old tone.
            if (after.size() < 24000)
                return false;
            return std::all_of(after.end() - 4800, after.end(), [](float x) { return std::fabs(x) < 1e-4f; });
        }, 5000);
        return latency;
    }

    // Sets the signal at the device itself, so the measured way includes the microphone's input
    // path.
    void microphone(double amplitude)
    {
        sim::InputSignal tone;
        tone.kind = sim::InputSignal::Kind::Tone;
        tone.frequency = 1000;
        tone.amplitude = amplitude;
        QString error;
        sim::setInputSignal(sim::deviceId("BuiltInMicrophoneDevice"), tone, error);
    }

    // The whole audio description is given anew, so the device has to be named again along with
    // the signal.
    void application(double amplitude)
    {
        sim::ProcessAudioSpec audio;
        audio.signal.kind = sim::InputSignal::Kind::Tone;
        audio.signal.frequency = 1000;
        audio.signal.amplitude = amplitude;
        audio.device = QStringLiteral("TalkerSpeakers");
        QString error;
        sim::setProcessAudio(talker, audio, error);
    }

    // Set only after the last step of the constructor; onset must not be used before that.
    bool ready = false;
    std::string why = "the engine did not start";

private:
    // Runs a command and keeps the operation's name and error in why when it is refused, so the
    // benchmark can show them.
    bool command(const char *operation, const QJsonObject &arguments)
    {
        const QJsonObject reply = runtime->command(QString::fromLatin1(operation), arguments);
        if (!reply.value("ok").toBool())
            why = std::string(operation) + ": " + reply.value("error").toString().toStdString();
        return reply.value("ok").toBool();
    }

    // Runs the event loop until the condition holds or the time is up, and tells which by its
    // result.
    template <class Condition>
    static bool spin(Condition condition, int ms = 20000)
    {
        return parv::testing::spinEventLoopUntil(condition, ms);
    }

    // Declared first and so destroyed last, after the runtime that writes the recording into it.
    QTemporaryDir folder;
    QString live;
    std::unique_ptr<parv::engine::Runtime> runtime;
    AudioObjectID talker = 0;
};

// Built by the first latency row that runs, so a filter that leaves out both rows does not start
// an engine.
std::unique_ptr<LatencyRig> latencyRig;

void latencyRow(benchmark::State &bench, bool application)
{
    if (!latencyRig)
        latencyRig = std::make_unique<LatencyRig>();
    // A rig that failed is kept, so the second row reports the same reason and does not try again.
    if (!latencyRig->ready) {
        bench.SkipWithError(latencyRig->why.c_str());
        return;
    }
    std::vector<double> times;
    for (auto _ : bench) {
        const double seconds = application
            ? latencyRig->onset([](double a) { latencyRig->application(a); })
            : latencyRig->onset([](double a) { latencyRig->microphone(a); });
        if (seconds < 0) {
            bench.SkipWithError("the tone never reached Parv");
            break;
        }
        times.push_back(seconds);
        // The time given is the latency found in the recording. The seconds spent waiting for the
        // silence afterwards stay out of it.
        bench.SetIterationTime(seconds);
    }
    report(bench, times);
}

void applicationToParv(benchmark::State &bench)
{
    latencyRow(bench, true);
}

void microphoneToParv(benchmark::State &bench)
{
    latencyRow(bench, false);
}

} // namespace

BENCHMARK(capturedRender)->Name("captured_render_240_drifting");
BENCHMARK(soxrVariableRate)->Name("libsoxr_variable_rate_240_drifting");
BENCHMARK(sessionPull)->Name("capture_pull_44k1_to_48k_512");
BENCHMARK(soxrHq)->Name("libsoxr_hq_44k1_to_48k");
// With manual time only what SetIterationTime reports counts. The fixed 20 iterations keep the
// library from adding more, each of which would cost waiting that the reported time does not show.
BENCHMARK(makeBeforeBreak)->Name("capture_make_before_break")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(plainOpen)->Name("device_open_start_witness_close")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(applicationToParv)->Name("application_to_parv_latency")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(microphoneToParv)->Name("microphone_to_parv_latency")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Standard paths and the default settings format are set before any benchmark can build an
    // engine object that reads them.
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Released while the application object still exists. Left to the end of the program, the
    // runtime would be destroyed after it, without an event loop to stop in.
    latencyRig.reset();
    benchmark::Shutdown();
    return 0;
}
