// The engine IO self test's output and sound-effect checks: which output stream each command flushes, the fixed
// mixer's per-bus levels, mutes and preview copy, sound-effect files prepared and played by the rules, and, last,
// the control socket's request admission and the controller's loss.

#include "selftest/OutputMixerEffectContracts.h"

#include "selftest/Operations.h"
#include "selftest/SelfTestSupport.h"

#include "audio/Capture.h"
#include "audio/Output.h"
#include "base/StorageLocation.h"
#include "control/ControlState.h"
#include "devices/CaptureSources.h"
#include "effects/Mixer.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "sources/ExternalMusic.h"
#include "sources/ExternalMusicBuffer.h"

#include <QAudioFormat>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

// Drives engine objects directly with constant signals and compares the samples or JSON that come
// back, so no audio device has to be opened. The flush check builds its own runtime and the mixer
// check a bare Mixer, while the other three work on the runtime passed in and depend on its state.
// The level check leaves the emergency and microphone mutes on, the effect file check starts from
// there and lifts the emergency mute, and the socket check runs last. Streams lent to a runtime by
// raw pointer are detached by a ScopeExit, because a CHECK can return early.
#define CHECK(condition) PARV_SELFTEST_CHECK(condition, "engine panel contract failed at line %d\n")

namespace parv::engine {

namespace {

using selftest::ok;
using selftest::reply;



QAudioFormat streamFormat()
{
    QAudioFormat format;
    format.setSampleRate(48000);
    format.setChannelCount(2);
    format.setSampleFormat(QAudioFormat::Float);
    return format;
}

// Resets what the device holds, reads once so the reset takes effect, then queues 512 frames of a constant.
void prime(Output &device, float value)
{
    // The reset must be consumed by a read before the push, or it would still be pending and drop
    // the new frames too. The 4096 bytes read are 512 frames of two 4-byte floats.
    device.resetRequested.store(true, std::memory_order_release);
    std::array<char, 4096> bytes{};
    device.read(bytes.data(), bytes.size());
    const std::vector<float> frames(1024, value);
    device.push(frames.data(), 512);
}

// Whether the device's next 512 frames are all exactly zero: what it held was dropped.
bool flushed(Output &device)
{
    // Zero-filled, so whatever the read leaves unwritten counts as silence. The size matches the
    // 512 frames that prime queues, and one nonzero sample is enough to report that the stream was
    // kept.
    std::array<float, 1024> samples{};
    device.read(reinterpret_cast<char *>(samples.data()), qint64(sizeof samples));
    for (const float s : samples)
        if (s != 0.0f)
            return false;
    return true;
}

// "effect.wav": 1024 stereo float frames of 0.125 at 48 kHz, 8236 bytes.
QByteArray effectWave()
{
    QByteArray bytes;
    // Both helpers write the low byte first, as RIFF requires, whatever the host's byte order.
    const auto u32 = [&bytes](quint32 v) {
        for (int i = 0; i < 4; ++i)
            bytes.append(char((v >> (8 * i)) & 0xff));
    };
    const auto u16 = [&bytes](quint16 v) {
        bytes.append(char(v & 0xff));
        bytes.append(char(v >> 8));
    };
    bytes.append("RIFF");
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
    // + 8192 for the data chunk make 8228, and the whole file is 8236.
    u32(8228);
    bytes.append("WAVEfmt ");
    u32(16);
    // Format 3 is IEEE float. The fields after it must agree with each other: 2 channels of 32
    // bits give 8 bytes per frame, and 48000 frames of 8 bytes give 384000 bytes per second.
    u16(3);
    u16(2);
    u32(48000);
    u32(384000);
    u16(8);
    u16(32);
    bytes.append("data");
    u32(8192);
    const float sample = 0.125f;
    for (int i = 0; i < 2048; ++i)
        bytes.append(reinterpret_cast<const char *>(&sample), sizeof sample);
    return bytes;
}

// True only if the open, the complete write and the flush succeed; a short write counts as
// failure. The file closes on return, before the runtime is asked to load it.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

// The preparation record of one slot, or an empty object if the snapshot has none. An empty object
// has no "status", so a caller's comparison with "ready" or "failed" then fails.
QJsonObject slotResult(const Runtime &runtime, int slot)
{
    for (const QJsonValue &value : runtime.effectPreparationSnapshot()) {
        const QJsonObject record = value.toObject();
        if (record.value(QStringLiteral("id")) == QJsonValue(slot))
            return record;
    }
    return {};
}

// Waits until no preparation is pending, for slots of any id, and gives up at the limit. Settled
// does not mean loaded: the caller must still read the slot's status.
bool loadsSettle(Runtime &runtime)
{
    return selftest::waitUntil([&runtime] { return !runtime.effectPreparationPending(); }, 10000);
}

} // namespace

namespace selftest {

// Each row fills both streams with nonzero samples, sends one command and then looks at which
// stream fell silent. An unexpected flush fails the row just as a missing one does.
bool outputFlushes()
{
    const auto runtime = std::make_unique<Runtime>(nullptr, false);
    CoreState &core = runtime->coreState();
    // The store fixture leaves an emergency mute for runtimes to pick up, so the starting state is
    // set here explicitly. The preview starts off so that the first row really changes it.
    core.settings.emergency = false;
    core.settings.previewLive = false;
    core.outputSafetyHold.store(false, std::memory_order_relaxed);
    const auto monitor = std::make_unique<Output>(streamFormat(), core.outputSafetyHold);
    const auto live = std::make_unique<Output>(streamFormat(), core.outputSafetyHold);
    core.monitorStream = monitor.get();
    core.liveStream = live.get();
    // Declared after the streams, so it runs before they are destroyed and the runtime is not left
    // with dangling pointers. The runtime, declared first, outlives both.
    ScopeExit detach([&core] {
        core.monitorStream = nullptr;
        core.liveStream = nullptr;
    });

    // The arguments are a function because they depend on settings that earlier rows change. A row
    // with checked false only moves the state on for the next rows; its flush flags are not read.
    struct Row {
        const char *op;
        std::function<QJsonObject()> args;
        bool checked;
        bool monitorFlushed;
        bool liveFlushed;
    };
    // Sends the opposite of the current value, so the command is a real change whatever the
    // setting was: false now sends true.
    const auto toggled = [](const char *path, bool current) {
        return QJsonObject{{"path", path}, {"value", !current}};
    };
    // The order matters. The second row changes only the live bus, yet flushes both streams,
    // because the first row made the monitor carry the live mix. The third row ends that, so the
    // later monitor and live changes can be seen separately.
    const Row rows[] = {
        {"set", [] { return QJsonObject{{"path", "previewLive"}, {"value", true}}; }, true, true, false},
        {"set", [&] { return toggled("live.effectsMuted", core.settings.live.effectsMuted); }, true, true, true},
        {"set", [] { return QJsonObject{{"path", "previewLive"}, {"value", false}}; }, false, false, false},
        {"set", [&] { return toggled("monitor.musicMuted", core.settings.monitor.musicMuted); }, true, true, false},
        {"effectStop", [] { return QJsonObject{{"id", 0}, {"preview", true}}; }, true, true, false},
        {"effectsStop", [] { return QJsonObject(); }, true, true, true},
        {"externalStop", [] { return QJsonObject(); }, true, true, true},
        {"systemStop", [] { return QJsonObject(); }, true, true, true},
        {"preset",
         [&] {
             // Only one live mute differs from the current state and the monitor bus goes back
             // unchanged, so a preset has to flush just the bus it alters.
             QJsonObject liveBus = runtime->busJson(core.settings.live);
             liveBus.insert(QStringLiteral("systemMuted"), !core.settings.live.systemMuted);
             return QJsonObject{{"version", 4}, {"monitor", runtime->busJson(core.settings.monitor)}, {"live", liveBus}};
         },
         true, false, true},
    };
    for (const Row &row : rows) {
        if (!row.checked) {
            CHECK(ok(*runtime, row.op, row.args()));
            continue;
        }
        prime(*monitor, 0.125f);
        prime(*live, 0.25f);
        // The command runs first in the condition, and the streams are read only if it was
        // accepted.
        CHECK(ok(*runtime, row.op, row.args()) && flushed(*monitor) == row.monitorFlushed
              && flushed(*live) == row.liveFlushed);
    }
    return true;
}

// Works on a Mixer without a runtime. With every monitor level at 1 and the live source levels at
// 0.5, a 0.1 input should give 0.1 on the monitor and 0.1 * 0.5 * 1 = 0.05 live.
bool fixedMixer()
{
    Mixer mixer(48000);
    Settings s;
    s.micMuted = false;
    s.emergency = false;
    s.bus2Separate = true;
    s.bus3Separate = true;
    for (float BusSettings::*level : {&BusSettings::mic, &BusSettings::music, &BusSettings::system, &BusSettings::effects}) {
        s.monitor.*level = 1.0f;
        s.live.*level = 0.5f;
    }
    s.monitor.master = 1.0f;
    s.live.master = 1.0f;
    // Voice processing and its limiter are off on both buses, so the microphone can be held to the
    // same plain gain arithmetic as the other sources.
    for (BusSettings *bus : {&s.monitor, &s.live}) {
        bus->voice.enabled = false;
        bus->voice.limiter = false;
    }
    std::vector<float> monitor(1024), live(1024), bus2(1024), bus3(1024);
    const std::vector<float> tone(1024, 0.1f);
    // Repeats the same 512-frame input; the buffers keep only the last block. 64 blocks are 32768
    // frames, about 0.68 seconds at 48 kHz, which gives gradual gain changes time to settle before
    // sample 1023, the last one, is read.
    const auto run = [&](const Inputs &inputs, int blocks) {
        for (int i = 0; i < blocks; ++i)
            mixer.process(inputs, monitor.data(), live.data(), bus2.data(), bus3.data(), 512);
    };
    // 0.1 has no exact float value, so the gain products are compared within a small tolerance.
    const auto near = [](float value, float expected) { return std::fabs(value - expected) <= 1e-5f; };

    struct Source {
        std::size_t input;
        bool BusSettings::*mute;
    };
    const Source sources[] = {
        {Inputs::Microphone, &BusSettings::micMuted},
        {Inputs::Music, &BusSettings::musicMuted},
        {Inputs::System, &BusSettings::systemMuted},
        {Inputs::Effects, &BusSettings::effectsMuted},
    };
    // One source at a time, so a level or mute wired to the wrong source shows. The mute is set on
    // the live bus alone: live must drop to 0 while the monitor stays at 0.1. The next round's
    // configure lifts it again.
    for (const Source &source : sources) {
        Inputs inputs;
        inputs.source[source.input] = tone.data();
        mixer.configure(s);
        run(inputs, 64);
        CHECK(near(monitor[1023], 0.1f) && near(live[1023], 0.05f));
        Settings muted = s;
        muted.live.*source.mute = true;
        mixer.configure(muted);
        run(inputs, 64);
        CHECK(near(monitor[1023], 0.1f) && near(live[1023], 0.0f));
    }
    // With the live copy on, the monitor hears the live mix, which itself does not change.
    Inputs effects;
    effects.source[Inputs::Effects] = tone.data();
    mixer.configure(s);
    run(effects, 64);
    const std::vector<float> liveBefore = live;
    Settings copied = s;
    copied.previewLive = true;
    mixer.configure(copied);
    // A single block, compared sample by sample and exactly: the monitor must equal the live mix
    // from the block's first sample, with no fade. The live mix must stay bit for bit what it was.
    run(effects, 1);
    CHECK(monitor == live && live == liveBefore);
    mixer.configure(s);
    run(effects, 1);
    // On the way back only the monitor's last sample is checked, so it may move from 0.05 to 0.1
    // within the block. The live mix must again be identical throughout.
    CHECK(near(monitor[1023], 0.1f) && live == liveBefore);
    return true;
}

// Feeds each input by hand, runs one pump and reads the levels from the snapshot, then checks
// which commands may start or stop captures. The shared runtime must be left stopped and muted, as
// effectFiles begins with a play that the emergency mute refuses.
bool levelsAndCaptureStarts(Runtime &runtime)
{
    CoreState &core = runtime.coreState();
    CaptureSources &captures = *core.captures;
    const auto capture = std::make_unique<Capture>(streamFormat());
    const auto monitor = std::make_unique<Output>(streamFormat(), core.outputSafetyHold);
    // A capture that is already open is accepted too; what matters is that the microphone write
    // further down succeeds.
    CHECK(capture->open(QIODevice::WriteOnly | QIODevice::Unbuffered) || capture->isOpen());
    core.captureStream = capture.get();
    core.monitorStream = monitor.get();
    // The later steps use the same runtime, so a failed check must also leave it without these
    // streams, not running and with both captures stopped.
    ScopeExit detach([&core, &captures] {
        core.captureStream = nullptr;
        core.monitorStream = nullptr;
        core.running = false;
        captures.externalCapture.stop();
        captures.systemCapture.stop();
    });
    core.running = true;

    // Both captured sources deliver 2048 frames, a looping clip plays, and the microphone 1024 frames.
    std::vector<float> music(4096), system(4096);
    // The system source differs between left and right to show that its meter keeps the channels
    // apart. The levels are binary fractions, different for each source, so they can be compared
    // exactly and a mix-up is visible.
    for (std::size_t i = 0; i < 2048; ++i) {
        music[2 * i] = music[2 * i + 1] = 0.25f;
        system[2 * i] = 0.375f;
        system[2 * i + 1] = 0.1875f;
    }
    // Hands the samples straight to the receiving function, in place of a real capture. The count
    // is in frames: 4096 floats are 2048 stereo frames.
    ExternalMusic::receive(&captures.externalCapture.startWithoutCapture(), music.data(), 2048);
    ExternalMusic::receive(&captures.systemCapture.startWithoutCapture(), system.data(), 2048);
    QString error;
    CHECK(runtime.startEffect(std::make_shared<const std::vector<float>>(4096, 0.0625f), {{"loop", true}}, error, nullptr));
    const std::vector<float> mic(2048, 0.125f);
    // The write is counted in bytes: 2048 floats of 4 bytes are 8192, that is 1024 stereo frames.
    CHECK(capture->write(reinterpret_cast<const char *>(mic.data()), 8192) == 8192);
    runtime.pump();
    const QJsonObject state = runtime.snapshot();
    // Compares the whole object, so an extra or missing level fails too. The sources are metered
    // although monitor and live are both 0.
    CHECK(state.value(QStringLiteral("levels")).toObject()
          == QJsonObject({{"mic", 0.125}, {"music", 0.25}, {"system", 0.375}, {"effects", 0.0625}, {"monitor", 0},
                          {"live", 0}}));
    // The single system level above, 0.375, is the larger of these two channel peaks.
    CHECK(state.value(QStringLiteral("sourceMeters")).toObject().value(QStringLiteral("system")).toObject()
              .value(QStringLiteral("peak")) == QJsonValue(QJsonArray{0.375, 0.1875}));

    // Capture starts refused under the emergency mute, or of an unknown device or process; a panic stops both.
    const QJsonObject systemStart{{"mode", "system"}, {"deviceId", "invalid"}, {"riskAccepted", true}};
    CHECK(!ok(runtime, "systemStart", systemStart));
    CHECK(ok(runtime, "panic") && !captures.externalCapture.active() && !captures.systemCapture.active()
          && runtime.activeEffects() == 0);
    CHECK(!ok(runtime, "externalStart", {{"mode", "process"}, {"pid", 4}}) && !captures.externalCapture.active());
    CHECK(!ok(runtime, "systemStart", systemStart) && !captures.systemCapture.active());
    // Resuming neither opens the microphone nor restarts the captures that the panic stopped;
    // those need commands of their own.
    CHECK(ok(runtime, "resume") && core.settings.micMuted && !captures.externalCapture.active()
          && !captures.systemCapture.active());
    runtime.stop();
    reply(runtime, "panic");
    // A scene reset must not lift the mutes that the panic set.
    CHECK(ok(runtime, "sceneReset") && core.settings.emergency && core.settings.micMuted);

    // The random identifier makes sure no real input matches. Comparing with an explicit false
    // also requires each key to be present, since a missing value is undefined and not equal to
    // false.
    const QJsonObject probe =
        Runtime::probeInput(QStringLiteral("Parv.nonexistent.") + QUuid::createUuid().toString(QUuid::WithBraces));
    CHECK(probe.value(QStringLiteral("ok")) == QJsonValue(false)
          && probe.value(QStringLiteral("outputOpened")) == QJsonValue(false) && !probe.contains(QStringLiteral("frames")));
    return true;
}

// Takes one clip through refusal, preparation, playing, preview and stopping, then tries a broken
// file. It expects the emergency mute to be on at the start.
bool effectFiles(Runtime &runtime)
{
    CoreState &core = runtime.coreState();
    QTemporaryDir folder(storage::temporaryDirectoryTemplate(QStringLiteral("engine-wave")));
    CHECK(folder.isValid());
    const QString effectPath = folder.filePath(QStringLiteral("effect.wav"));
    const QByteArray wave = effectWave();
    CHECK(wave.size() == 8236 && writeFile(effectPath, wave));
    const QJsonObject request{{"id", 0}, {"path", effectPath}, {"loop", true}};
    // Returns a changed copy, so the base request stays the same for the later plays.
    const auto withKey = [&request](const char *key, const QJsonValue &value) {
        QJsonObject r = request;
        r.insert(QLatin1String(key), value);
        return r;
    };

    // Under the emergency mute a play is refused and loads nothing by itself.
    core.running = true;
    // The result is kept and running is cleared before the check, so a failure here does not
    // return with the shared runtime marked as running.
    const bool refused = !ok(runtime, "effect", request) && !runtime.effectPreparationPending();
    core.running = false;
    CHECK(refused);
    CHECK(ok(runtime, "effectPrepare", request));
    // The wait's result is not needed here: if it runs out, the slot is not "ready" and the next
    // check fails.
    loadsSettle(runtime);
    const QJsonObject ready = slotResult(runtime, 0);
    CHECK(ready.value(QStringLiteral("status")) == QStringLiteral("ready") && runtime.activeEffects() == 0
          && core.inputId.isEmpty());
    const QJsonObject analysis = ready.value(QStringLiteral("analysis")).toObject();
    // 1024 frames at 48000 per second last 0.021333 seconds, and a peak of 0.125 is 20 *
    // log10(0.125) = -18.0618 dB.
    CHECK(std::fabs(analysis.value(QStringLiteral("duration")).toDouble() - 0.021333333333333333) <= 1e-9
          && std::fabs(analysis.value(QStringLiteral("peakDbFS")).toDouble() - -18.06179973983887) <= 1e-5);
    // Running from here on: only the emergency mute refuses the play, until "resume".
    core.running = true;
    CHECK(!ok(runtime, "effect", request) && runtime.activeEffects() == 0);
    CHECK(ok(runtime, "resume"));

    std::vector<float> monitor(1024), live(1024), third(1024);
    const auto pull = [&] { runtime.pullEffects(monitor.data(), live.data(), third.data(), 512); };
    CHECK(ok(runtime, "effect", request));
    pull();
    CHECK(monitor[1023] == 0.125f && live[1023] == 0.125f && third[1023] == 0.125f);
    // Playing a slot that is already looping must not stack a second voice; the count stays at 1.
    // The refused request after it must leave that voice playing.
    CHECK(ok(runtime, "effect", request) && runtime.activeEffects() == 1);
    CHECK(!ok(runtime, "effect", withKey("return", 0.5)) && runtime.activeEffects() == 1);
    CHECK(ok(runtime, "effectsStop") && runtime.activeEffects() == 0);
    CHECK(ok(runtime, "effect", withKey("preview", true)));
    pull();
    // A preview reaches the monitor and the third output but not live, which must be exactly
    // silent.
    CHECK(monitor[1023] == 0.125f && live[1023] == 0.0f && third[1023] == 0.125f);
    reply(runtime, "effectsStop");
    CHECK(runtime.reserveEffectBytes(8388608) && ok(runtime, "effect", request) && ok(runtime, "effectsStop"));

    // A file that is not audio is accepted for preparation and fails there, playing nothing.
    core.running = false;
    const QString malformed = folder.filePath(QStringLiteral("malformed.wav"));
    CHECK(writeFile(malformed, QByteArrayLiteral("not audio")));
    // Uses slot 1, so the result is not confused with the one slot 0 already holds.
    CHECK(ok(runtime, "effectPrepare", {{"id", 1}, {"path", malformed}}));
    CHECK(loadsSettle(runtime));
    CHECK(slotResult(runtime, 1).value(QStringLiteral("status")) == QStringLiteral("failed") && runtime.activeEffects() == 0);
    return true;
}

} // namespace selftest

// Connects a client on this same thread, so the waits must let socket events be handled. It checks
// that a repeated request id is refused and that losing the controller leaves the user's mute
// choices alone.
bool Runtime::controlSocketContract(Runtime &runtime)
{
    if (qgetenv("PARV_TEST_SKIP_UNIX_SOCKET") == "1") {
        std::fputs("SKIP single-owner IPC: test root filesystem does not support Unix sockets\n", stderr);
        return true;
    }
    ControlState &control = *runtime.control_;
    // In the root's own "tmp": a bare name would land in the shared temporary folder.
    const QString name = QDir(QDir(storage::detail::testRoot).filePath(QStringLiteral("tmp")))
                             .filePath(QStringLiteral("P") + QUuid::createUuid().toString(QUuid::Id128).left(8));
    CHECK(runtime.listen(name));
    QLocalSocket client;
    client.connectToServer(control.server->fullServerName(), QIODevice::ReadWrite);
    // The requests below carry the owner generation, so they must not be built before the client
    // has become the controller.
    CHECK(selftest::waitUntil([&control] { return !control.controller.isNull(); }, 3000));

    QByteArray buffer;
    QList<bool> acks;
    // A read may bring part of a line or several lines. Complete lines are taken off the front and
    // an unfinished one waits for the next read; messages other than acks are skipped.
    QObject::connect(&client, &QLocalSocket::readyRead, [&] {
        buffer.append(client.readAll());
        for (qsizetype end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
            const QJsonObject line = QJsonDocument::fromJson(buffer.left(end)).object();
            buffer.remove(0, end + 1);
            if (line.value(QStringLiteral("type")) == QStringLiteral("ack"))
                acks.append(line.value(QStringLiteral("ok")).toBool(false));
        }
    });
    // An id must be higher than the last one accepted: 1 passes, the second 1 is refused, 2
    // passes. The rest of the request is identical, so only the id can explain the refusal.
    for (const int id : {1, 1, 2}) {
        const QJsonObject request{{"id", id},
                                  {"op", "set"},
                                  {"args", QJsonObject{{"path", "live.master"}, {"value", 0.5}}},
                                  {"engineInstance", control.engineInstance},
                                  {"ownerGeneration", QString::number(control.ownerGeneration)}};
        client.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    }
    client.flush();
    // A timeout needs no check of its own, because a short list fails the comparison that follows.
    selftest::waitUntil([&acks] { return acks.size() >= 3; }, 3000);
    CHECK(acks == (QList<bool>{true, false, true}));

    // Both mutes are lifted first, so that a disconnect which wrongly set either of them would
    // show.
    CHECK(ok(runtime, "resume") && ok(runtime, "set", {{"path", "micMuted"}, {"value", false}}));
    client.disconnectFromServer();
    CHECK(selftest::waitUntil([&control] { return control.controller.isNull(); }, 3000));
    const Settings &settings = runtime.coreState().settings;
    QSettings store(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine"));
    // A missing key also reads as false, so the contains checks are what prove that the choices
    // were really stored.
    CHECK(!settings.micMuted && !settings.emergency && !runtime.coreState().running
          && store.value(QStringLiteral("safety/userEmergency")).toBool() == false
          && store.value(QStringLiteral("safety/userMicMuted")).toBool() == false
          && store.contains(QStringLiteral("safety/userEmergency")) && store.contains(QStringLiteral("safety/userMicMuted")));
    return true;
}

} // namespace parv::engine
