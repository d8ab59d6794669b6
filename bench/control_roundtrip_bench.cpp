// The control round trip of the real engine (request line to ack, over its socket) beside a raw AF_UNIX
// ping-pong of the same line in the same run, and the costs of the state broadcast: an unforced
// broadcast when nothing changed, and a state packet built and queued, for the default and the maximal
// session; and "sessionBind" to ack with its store write on a normal service beside the same anchors. With audio
// running on the simulated default machine (a tone at the microphone, a compressor and the live duck inspected):
// the unforced broadcast between polls and the state packet after one poll, each beside the fresh packet of the
// same running state; the support log's counters record of that state; and the curves of the LSP-backed
// effects beside the same module's plain 6144-frame run.

#include "InProcessController.h"
#include "RoundTrips.h"

#include "audio/EndpointTransport.h"
#include "audio/RunSafety.h"
#include "audio/WasapiAudio.h"
#include "base/EndpointIds.h"
#include "base/LiveDevice.h"
#include "control/AudioControlDiagnostic.h"
#include "control/ControlFraming.h"
#include "control/ControlState.h"
#include "control/IsolatedService.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "devices/DeviceInventory.h"
#include "effects/LspModule.h"
#include "effects/OpenSourceResponse.h"
#include "media/MediaDevices.h"
#include "session/DocumentItems.h"
#include "session/tests/MaximalDocument.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"
#include "sources/LoopbackCapture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using parv::bench::FreshSettings;
using parv::bench::InProcessController;

const char *const kOps[] = {"nosuch", "sessionSnapshot"};

// Reads whole lines from a blocking socket; only the "type" of a line is looked at.
class LineReader
{
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line, empty at the end of the stream.
    std::string next()
    {
        for (;;) {
            const auto newline = buffer_.find('\n', scanned_);
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buffer_.size();
            char chunk[1 << 16];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, size_t(n));
        }
    }

    std::string nextAck()
    {
        for (;;) {
            std::string line = next();
            if (line.empty() || line.find(R"("type":"ack")") != std::string::npos)
                return line;
        }
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

void send(int fd, const std::string &line)
{
    (void)!::write(fd, line.data(), line.size());
}

// A private engine and a blocking client, as the user interface starts them: an isolated one, or (service) a
// normal service of its own user on the built-in simulated machine, which has devices to bind and a settings
// store that syncs every routing write.
class EngineConnection
{
public:
    bool open(bool service = false)
    {
        tmp_ = QFileInfo(folder_.path()).canonicalFilePath();
        const QString root = tmp_ + "/root";
        QDir().mkpath(root + "/ui");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", tmp_);
        QString name;
        if (service) {
            name = "Parv.Engine.v1.bench";
            environment.remove("PARV_SIM_MACHINE");
            environment.insert("HOME", tmp_ + "/home");
            environment.insert("XDG_CONFIG_HOME", tmp_ + "/home/config");
            environment.insert("XDG_DATA_HOME", tmp_ + "/home/data");
            QDir().mkpath(tmp_ + "/home");
            engine_.setProcessEnvironment(environment);
            engine_.start(PARV_ENGINE_EXE, {"--socket", name});
        } else {
            name = parv::engine::isolatedSocketName(root);
            environment.insert("PARV_TEST_ROOT", root);
            engine_.setProcessEnvironment(environment);
            engine_.start(PARV_ENGINE_EXE, {"--isolated-test-settings", "--socket", name});
        }
        const QString path = tmp_ + "/" + name;
        for (int i = 0; i < 1000 && !QFileInfo::exists(path); ++i)
            QThread::msleep(10);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        reader = LineReader(fd);
        send(fd, R"({"engineInstance":"-","ownerGeneration":"0","id":1,"op":"x","args":{}})"
                 "\n");
        const std::string ack = reader.nextAck();
        instance_ = field(ack, "engineInstance");
        generation_ = field(ack, "ownerGeneration");
        return !instance_.empty();
    }

    ~EngineConnection()
    {
        if (fd >= 0) {
            send(fd, request("shutdown", "{}"));
            ::close(fd);
        }
        if (!engine_.waitForFinished(5000))
            engine_.kill();
    }

    std::string request(const char *op, const std::string &args)
    {
        return R"({"engineInstance":")" + instance_ + R"(","ownerGeneration":")" + generation_ + R"(","id":)"
            + std::to_string(nextId_++) + R"(,"op":")" + op + R"(","args":)" + args + "}\n";
    }

    int fd = -1;
    LineReader reader{-1};

private:
    static std::string field(const std::string &json, const std::string &key)
    {
        const auto at = json.find("\"" + key + "\":\"");
        if (at == std::string::npos)
            return {};
        const auto begin = at + key.size() + 4;
        return json.substr(begin, json.find('"', begin) - begin);
    }

    QTemporaryDir folder_;
    QString tmp_;
    QProcess engine_;
    std::string instance_;
    std::string generation_;
    long long nextId_ = 2;
};

// A forked peer that echoes every byte back: the floor of a line's round trip over a local socket.
using parv::bench::EchoPeer;

double microsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void percentiles(benchmark::State &state, const char *what, std::vector<double> &micros, double &p50, double &p99)
{
    std::sort(micros.begin(), micros.end());
    p50 = micros[micros.size() / 2];
    p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters[std::string(what) + "_p50_us"] = p50;
    state.counters[std::string(what) + "_p99_us"] = p99;
}

// What rtt.c measures, in one run: each iteration sends the same request line once to an echo peer and
// once to the engine, and waits for the echo and for the ack.
void BM_ControlRoundTrip(benchmark::State &state)
{
    const char *op = kOps[state.range(0)];
    state.SetLabel(op);
    EchoPeer peer;
    LineReader echoes(peer.fd);
    EngineConnection engine;
    if (!engine.open()) {
        state.SkipWithError("engine did not start");
        return;
    }
    std::vector<double> raw, acked;
    raw.reserve(1 << 16);
    acked.reserve(1 << 16);
    for (auto _ : state) {
        const std::string line = engine.request(op, "{}");
        auto start = std::chrono::steady_clock::now();
        send(peer.fd, line);
        benchmark::DoNotOptimize(echoes.next());
        raw.push_back(microsSince(start));
        start = std::chrono::steady_clock::now();
        send(engine.fd, line);
        benchmark::DoNotOptimize(engine.reader.nextAck());
        acked.push_back(microsSince(start));
    }
    double rawP50 = 0, rawP99 = 0, p50 = 0, p99 = 0;
    percentiles(state, "raw", raw, rawP50, rawP99);
    percentiles(state, "engine", acked, p50, p99);
    state.counters["ratio_p50"] = p50 / rawP50;
    state.counters["ratio_p99"] = p99 / rawP99;
}
BENCHMARK(BM_ControlRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

// "sessionBind" to ack on a normal service, the guarded store write included: each request moves the
// headphones' first pair to the other mix (confirmed), so each one changes the routing and writes it. Beside
// it in the same run, the echo floor and the "sessionSnapshot" round trip above.
void BM_SessionBindRoundTrip(benchmark::State &state)
{
    EchoPeer peer;
    LineReader echoes(peer.fd);
    EngineConnection engine;
    if (!engine.open(true)) {
        state.SkipWithError("engine did not start");
        return;
    }
    const std::string endpoint = QByteArray("BuiltInHeadphoneOutputDevice").toBase64().toStdString();
    const auto bindLine = [&](const char *mix) {
        return engine.request("sessionBind", R"({"endpointId":")" + endpoint + R"(","left":0,"mixId":")" + mix
                                                 + R"(","replace":true,"right":1})");
    };
    // The first complete device inventory comes shortly after the socket.
    std::string ack;
    for (int i = 0; i < 500; ++i) {
        send(engine.fd, bindLine("mix-monitor"));
        ack = engine.reader.nextAck();
        if (ack.find("device_inventory_pending") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ack.find(R"("ok":true)") == std::string::npos) {
        state.SkipWithError(("sessionBind refused: " + ack).c_str());
        return;
    }
    std::vector<double> raw, snapshot, bound;
    int step = 0;
    for (auto _ : state) {
        const std::string snapshotLine = engine.request("sessionSnapshot", "{}");
        auto start = std::chrono::steady_clock::now();
        send(peer.fd, snapshotLine);
        benchmark::DoNotOptimize(echoes.next());
        raw.push_back(microsSince(start));
        start = std::chrono::steady_clock::now();
        send(engine.fd, snapshotLine);
        benchmark::DoNotOptimize(engine.reader.nextAck());
        snapshot.push_back(microsSince(start));
        const std::string line = bindLine(++step % 2 ? "mix-live" : "mix-monitor");
        start = std::chrono::steady_clock::now();
        send(engine.fd, line);
        ack = engine.reader.nextAck();
        bound.push_back(microsSince(start));
        if (ack.find(R"("ok":true)") == std::string::npos) {
            state.SkipWithError(("sessionBind refused: " + ack).c_str());
            return;
        }
    }
    double rawP50 = 0, rawP99 = 0, snapshotP50 = 0, snapshotP99 = 0, p50 = 0, p99 = 0;
    percentiles(state, "raw", raw, rawP50, rawP99);
    percentiles(state, "snapshot", snapshot, snapshotP50, snapshotP99);
    percentiles(state, "bind", bound, p50, p99);
    state.counters["bind_vs_raw_p50"] = p50 / rawP50;
    state.counters["bind_vs_snapshot_p50"] = p50 / snapshotP50;
    state.counters["bind_vs_snapshot_p99"] = p99 / snapshotP99;
}
BENCHMARK(BM_SessionBindRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

const char *sessionLabel(benchmark::State &state)
{
    return state.range(0) ? "maximal" : "default";
}

void BM_UnforcedBroadcastUnchanged(benchmark::State &state)
{
    state.SetLabel(sessionLabel(state));
    InProcessController controller(state.range(0) != 0);
    if (!controller.ok) {
        state.SkipWithError("no controller");
        return;
    }
    controller.runtime.broadcast(false);
    controller.settle();
    const quint64 revision = controller.runtime.controlState().stateRevision;
    for (auto _ : state)
        controller.runtime.broadcast(false);
    if (controller.runtime.controlState().stateRevision != revision)
        state.SkipWithError("a packet was sent");
}
BENCHMARK(BM_UnforcedBroadcastUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A state packet built and handed to the socket: forced with nothing changed, after a small block
// changed (the status text), and after a fader edit of the session document.
enum class Change { None, Status, Session };

void BM_StatePacketBuildAndQueue(benchmark::State &state)
{
    const auto change = Change(state.range(1));
    const char *changes[] = {"forced", "status", "session edit"};
    state.SetLabel(std::string(sessionLabel(state)) + ", " + changes[state.range(1)]);
    InProcessController controller(state.range(0) != 0);
    if (!controller.ok) {
        state.SkipWithError("no controller");
        return;
    }
    parv::engine::Runtime &runtime = controller.runtime;
    const QString channel = runtime.snapshot()
                                .value("session")
                                .toObject()
                                .value("channels")
                                .toArray()
                                .first()
                                .toObject()
                                .value("id")
                                .toString();
    int step = 0;
    qsizetype bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        controller.settle();
        ++step;
        if (change == Change::Status)
            runtime.coreState().statusError = QString::number(step);
        if (change == Change::Session) {
            // Committed without the operation, which would send its own packet before the timed one.
            parv::engine::SessionModel edited = runtime.sessionState().model;
            QString error;
            edited.apply("channel.update", QJsonObject{{"id", channel}, {"patch", QJsonObject{{"name", QString::number(step)}}}},
                         error);
            runtime.configureSession(edited, error, false, false, false, {}, false, false);
        }
        state.ResumeTiming();
        runtime.broadcast(change == Change::None);
        bytes = runtime.controlState().controller->bytesToWrite();
    }
    controller.settle();
    state.counters["packet_bytes"] = double(bytes);
}
BENCHMARK(BM_StatePacketBuildAndQueue)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300); // the untimed edits of the maximal document take far longer than the packet

// The reference: a whole fresh snapshot written as one packet, as every broadcast once did.
void BM_FreshSnapshotPacket(benchmark::State &state)
{
    state.SetLabel(sessionLabel(state));
    FreshSettings settings;
    parv::engine::Runtime runtime(nullptr, false);
    if (state.range(0))
        runtime.command("sessionCommit",
                        QJsonObject{{"document", parv::enginetest::maximalDocument()}, {"schemaVersion", 5}});
    quint64 revision = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::control::statePacket(++revision, runtime.snapshot()));
}
BENCHMARK(BM_FreshSnapshotPacket)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A controller's runtime with audio running as a device start leaves it: the host started on the simulated
// default machine, the session and the routing installed; a compressor on the microphone's channel and the live
// mix's duck inspected. One per session kind, shared by the running rows and ended before the program ends.
class RunningController
{
public:
    explicit RunningController(bool maximal) : controller(maximal)
    {
        namespace sim = parv::platform::sim;
        using namespace parv::engine;
        sim::setManualClock(false);
        sim::loadDefaultMachine();
        sim::InputSignal tone;
        tone.kind = sim::InputSignal::Kind::Tone;
        tone.frequency = 1000;
        tone.amplitude = 0.25;
        QString error;
        if (!controller.ok || !sim::setInputSignal(sim::deviceId("BuiltInMicrophoneDevice"), tone, error))
            return;
        Runtime &runtime = controller.runtime;
        CoreState &core = runtime.coreState();
        DeviceNativeFacts facts;
        facts.liveDevice = parv::platform::mac::inspectLiveDevice();
        facts.endpointRoles = parv::platform::LoopbackCapture::endpointRoles(facts.liveDevice);
        core.deviceCache = deviceInventoryFrom(parv::platform::audioInputs(), parv::platform::audioOutputs(), facts);
        core.inventoryComplete = true;
        core.realDiscovery = true;
        parv::Settings settings = core.settings;
        settings.micMuted = settings.emergency = settings.outputMuted = false;
        const auto output = [](const char *id, const char *mix, const char *uid) {
            return QJsonObject{{"id", id}, {"mixId", mix}, {"endpointId", endpointIdForUid(uid)}, {"left", 0}, {"right", 1}};
        };
        const QJsonObject noPreview;
        safety->issue(0, true, std::nullopt, false);
        host = std::make_shared<WasapiAudio>(emergency, safety, stopContext, 1);
        if (!runtime.configureSettings(settings, error, false)
            || !runtime.configureBindings(QJsonArray{output("binding-monitor", "mix-monitor", "BuiltInSpeakerDevice"),
                                                     output("binding-live", "mix-live", "io.parv.live.v1")},
                                          error, &noPreview, "mix-monitor")
            || !runtime.configureInputs(QJsonArray{QJsonObject{{"sourceId", "source-mic"},
                                                               {"endpointId", endpointIdForUid("BuiltInMicrophoneDevice")},
                                                               {"left", 0},
                                                               {"right", 0}}},
                                        error)
            || !host->startSession(core.settings, error, WasapiAudio::Mode::Shared))
            return;
        core.audioHost = host;
        core.running = true;
        QJsonObject document = runtime.sessionState().model.document();
        QJsonArray channels = document.value("channels").toArray();
        // The duck of the first send's mix, triggered by its channel; the compressor on that channel.
        const QJsonObject send = document.value("sends").toArray().first().toObject();
        const QString mixId = send.value("mixId").toString();
        const QString channelId = send.value("channelId").toString();
        for (qsizetype i = 0; i < channels.size(); ++i) {
            QJsonObject channel = channels[i].toObject();
            if (channel.value("id").toString() != channelId)
                continue;
            QJsonArray effects = channel.value("effects").toArray();
            if (effects.size() >= 16)
                effects.removeLast(); // a chain holds at most 16
            effects.append(makeEffect("bench-compressor", "compressor"));
            channel.insert("effects", effects);
            channels.replace(i, channel);
        }
        document.insert("channels", channels);
        SessionModel model;
        ok = model.load(document, error)
             && runtime.configureSession(model, error, false, false, false, {}, false, false)
             && runtime.configureInputs(core.savedInputBindings, error)
             && runtime.configureBindings(core.savedOutputBindings, error, nullptr, QString())
             && runtime.command("effectInspect", {{"id", "bench-compressor"}}).value("ok").toBool()
             && runtime.command("duckInspect", {{"mixId", mixId}, {"targetChannelId", channelId}})
                    .value("ok").toBool();
        // Until the inspections show: the state then has every block it will have.
        for (int i = 0; ok && i < 100; ++i)
            poll(std::chrono::milliseconds(20));
        if (!ok)
            qWarning("running bench runtime: %s", qPrintable(error.isEmpty() ? QStringLiteral("inspection refused") : error));
    }
    ~RunningController() { end(); }

    void end()
    {
        if (!host)
            return;
        host->stop();
        controller.runtime.coreState().audioHost.reset();
        controller.runtime.coreState().running = false;
        host.reset();
    }

    // One native poll after the producer has run for `wait`.
    void poll(std::chrono::milliseconds wait)
    {
        std::this_thread::sleep_for(wait);
        controller.runtime.pollNative();
    }

    InProcessController controller;
    bool ok = false;

private:
    std::atomic<bool> emergency{false};
    std::shared_ptr<parv::audio::RunSafety> safety = std::make_shared<parv::audio::RunSafety>();
    std::shared_ptr<parv::engine::AudioStopContext> stopContext = std::make_shared<parv::engine::AudioStopContext>();
    std::shared_ptr<parv::engine::WasapiAudio> host;
};

std::unique_ptr<RunningController> runningControllers[2];

RunningController *running(benchmark::State &state)
{
    state.SetLabel(std::string(sessionLabel(state)) + ", audio running");
    std::unique_ptr<RunningController> &slot = runningControllers[state.range(0) != 0];
    if (!slot)
        slot = std::make_unique<RunningController>(state.range(0) != 0);
    if (!slot->ok) {
        state.SkipWithError("audio did not start");
        return nullptr;
    }
    return slot.get();
}

// Between two polls nothing changes: an unforced broadcast compares and sends nothing.
void BM_RunningUnforcedBroadcastUnchanged(benchmark::State &state)
{
    RunningController *engine = running(state);
    if (!engine)
        return;
    parv::engine::Runtime &runtime = engine->controller.runtime;
    engine->poll(std::chrono::milliseconds(20));
    runtime.broadcast(false);
    engine->controller.settle();
    const quint64 revision = runtime.controlState().stateRevision;
    for (auto _ : state)
        runtime.broadcast(false);
    if (runtime.controlState().stateRevision != revision)
        state.SkipWithError("a packet was sent");
}
BENCHMARK(BM_RunningUnforcedBroadcastUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The packet of the state after one poll brought a new merged frame, status and spectrum.
void BM_RunningStatePacketAfterPoll(benchmark::State &state)
{
    RunningController *engine = running(state);
    if (!engine)
        return;
    parv::engine::Runtime &runtime = engine->controller.runtime;
    int sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        engine->controller.settle();
        const quint64 revision = runtime.controlState().stateRevision;
        engine->poll(std::chrono::milliseconds(10));
        state.ResumeTiming();
        runtime.broadcast(false);
        sent += runtime.controlState().stateRevision != revision ? 1 : 0;
    }
    engine->controller.settle();
    state.counters["sent"] = double(sent);
}
BENCHMARK(BM_RunningStatePacketAfterPoll)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The reference: the running state's whole fresh snapshot written as one packet.
void BM_RunningFreshSnapshotPacket(benchmark::State &state)
{
    RunningController *engine = running(state);
    if (!engine)
        return;
    engine->poll(std::chrono::milliseconds(20));
    quint64 revision = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::control::statePacket(++revision, engine->controller.runtime.snapshot()));
}
BENCHMARK(BM_RunningFreshSnapshotPacket)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The support log's counters record of the running state, as the broadcast makes it when asked for (no goal:
// only PARV_AUDIO_CONTROL_DIAGNOSTICS=1 runs it), beside the unforced broadcast above.
void BM_RunningAudioControlSample(benchmark::State &state)
{
    RunningController *engine = running(state);
    if (!engine)
        return;
    engine->poll(std::chrono::milliseconds(20));
    const QJsonObject snapshot = engine->controller.runtime.snapshot();
    parv::engine::AudioControlDiagnostic diagnostic;
    quint64 now = 0;
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray record = diagnostic.sample(snapshot, 1, 1, ++now, true);
        bytes = record.size();
        benchmark::DoNotOptimize(record);
    }
    state.counters["record_bytes"] = double(bytes);
}
BENCHMARK(BM_RunningAudioControlSample)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

const char *const kCurveKinds[] = {"oss.equalizer", "oss.compressor", "oss.deesser"};

// The curves of one LSP-backed effect from its parameters: a private module made, warmed up and read.
void BM_OpenSourceSettingsResponse(benchmark::State &state)
{
    const char *kind = kCurveKinds[state.range(0)];
    state.SetLabel(kind);
    for (auto _ : state)
        benchmark::DoNotOptimize(parv::engine::prepareOpenSourceSettingsResponse(kind, {}));
}
BENCHMARK(BM_OpenSourceSettingsResponse)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The anchor: the same module, prepared once, running the 6144 frames of the warm-up.
void BM_LspModulePlainRun(benchmark::State &state)
{
    const char *kind = kCurveKinds[state.range(0)];
    state.SetLabel(kind);
    parv::opensource::LspModule module(kind, {}, {});
    std::string error;
    if (!module.prepare({48000, 2, 512}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<float> in(1024, 0.0f), out(1024);
    std::uint64_t position = 0;
    for (auto _ : state)
        for (int block = 0; block < 12; ++block, position += 512)
            benchmark::DoNotOptimize(module.process({in.data(), nullptr, out.data(), 512, 512, position}, {}));
}
BENCHMARK(BM_LspModulePlainRun)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setDefaultFormat(QSettings::IniFormat);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (auto &engine : runningControllers)
        engine.reset();
    benchmark::Shutdown();
    return 0;
}
