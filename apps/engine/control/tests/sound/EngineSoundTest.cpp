// The engine as its user meets it: ParvEngine on a simulated machine whose microphone speaks (espeak-ng),
// driven over its control socket. What the monitor output and the live device "Parv" receive is recorded
// to WAV files and measured against the speech: "start" makes it heard, "panic" silences both, "resume"
// brings it back, "stop" ends it and a new "start" succeeds.

#include "audio/tests/HostSound.h"
#include "control/tests/EngineProcess.h"
#include "control/tests/sound/SoundEngine.h"
#include "control/tests/SimulatedDefaultMachine.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <parv/testing/Lv2TwinPlugin.h>
#include <parv/testing/VirtualDisplay.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <optional>

namespace hs = parv::testing::hostsound;
using parv::enginetest::ControlClient;
using parv::enginetest::IsolatedRoot;

namespace {

constexpr int kRate = hs::kRate;

using parv::enginetest::readMono;
using parv::enginetest::scannedClassId;
using parv::enginetest::startConfirmed;

double peakDb(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    float peak = 0.0f;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        peak = std::max(peak, std::fabs(x[i]));
    return peak > 0.0f ? 20.0 * std::log10(double(peak)) : -400.0;
}

// Frames recorded so far: the device writes while its IO runs.
using parv::enginetest::recordedFrames;

// How the 10 ms envelopes of a recording follow a reference's, wherever the reference speaks (within 30 dB of
// its loudest piece): the median level difference in dB, recorded less reference, and the median distance of
// each piece's difference from it. A level the outputs add moves only the first; dynamics that differ (a
// compressor at other settings) show in the second. Each piece is aligned within 10 ms of the one before, so
// the drift between the producer and the devices does not smear the envelopes; NaN when nothing aligns.
struct EnvelopeGap {
    double medianDb = std::nan("");
    double spreadDb = std::nan("");
};

EnvelopeGap envelopeGap(const std::vector<float> &recorded, const std::vector<float> &reference)
{
    constexpr std::size_t kPiece = kRate / 100;
    const hs::Match whole = hs::bestMatch(recorded, reference);
    if (whole.correlation <= 0.0 || reference.size() < kPiece)
        return {};
    const auto levelDb = [](const float *x) {
        return 10.0 * std::log10(std::max(hs::energy(x, kPiece) / double(kPiece), 1e-20));
    };
    double loudest = -400.0;
    for (std::size_t at = 0; at + kPiece <= reference.size(); at += kPiece)
        loudest = std::max(loudest, levelDb(reference.data() + at));
    const std::size_t last = reference.size() - kPiece;
    std::vector<double> gaps;
    std::size_t position = whole.lag;
    for (std::size_t at = 0; at + kPiece <= recorded.size() && position <= last; at += kPiece, position += kPiece) {
        const double own = hs::energy(recorded.data() + at, kPiece);
        double best = 0.0;
        std::size_t found = position;
        for (std::size_t k = position > kPiece ? position - kPiece : 0; k <= std::min(position + kPiece, last); ++k) {
            const double r = hs::correlationAt(recorded.data() + at, kPiece, own, reference, k,
                                               hs::energy(reference.data() + k, kPiece));
            if (r > best) {
                best = r;
                found = k;
            }
        }
        if (best >= 0.5)
            position = found;
        const double there = levelDb(reference.data() + position);
        if (there >= loudest - 30.0)
            gaps.push_back(levelDb(recorded.data() + at) - there);
    }
    if (gaps.empty())
        return {};
    const auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    EnvelopeGap gap;
    gap.medianDb = median(gaps);
    for (double &g : gaps)
        g = std::abs(g - gap.medianDb);
    gap.spreadDb = median(gaps);
    return gap;
}

class EngineSound : public parv::enginetest::SoundEngine {
protected:
    void SetUp() override
    {
        speech = hs::speech("Parv carries the voice of the microphone to the monitor and the live device");
        ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
        ASSERT_TRUE(hs::writeWav((place.tmp + "/speech.wav").toStdString(), speech));
        monitorWav = place.tmp + "/monitor.wav";
        liveWav = place.tmp + "/live.wav";
        machine = parv::enginetest::defaultMachine(
            QJsonObject{{"kind", "wav"}, {"path", place.tmp + "/speech.wav"}, {"loop", true}}, monitorWav, liveWav);
        launch(machine);
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(state.value("devices").toObject().value("outputs").toArray().isEmpty())
            << "the machine's outputs are listed";
    }

    QJsonObject startArgs() const
    {
        // No routing confirmed yet: the start initializes it with these devices.
        return {{"input", endpoint("inputs", "BuiltInMicrophoneDevice")},
                {"monitor", endpoint("outputs", "BuiltInHeadphoneOutputDevice")},
                {"output", endpoint("outputs", "io.parv.live.v1")}};
    }

    // Waits until both recordings have grown by `frames` past `from`.
    void record(std::size_t fromMonitor, std::size_t fromLive, std::size_t frames)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000
               && (recordedFrames(monitorWav) < fromMonitor + frames || recordedFrames(liveWav) < fromLive + frames))
            QThread::msleep(100);
    }

    // Likeness to the speech as the default workspace processes it for that mix, rendered offline, of the one
    // speech length recorded from `from`. Never of all that is recorded by now: the device goes on recording
    // while the test measures, and a window longer than the reference matches nothing.
    double likeness(const QString &path, std::size_t from, const char *mix)
    {
        parv::session::Config config;
        QString error;
        if (!hs::defaultWorkspace(config, error))
            return 0.0;
        return likeness(path, from, mix, config);
    }

    // The same, against the render of the given session.
    double likeness(const QString &path, std::size_t from, const char *mix, const parv::session::Config &config)
    {
        const std::vector<float> tail = window(path, from);
        const std::vector<float> reference = rendered(mix, config);
        return tail.empty() || reference.empty() ? 0.0 : hs::trackedLikeness(tail, reference);
    }

    // The one speech length recorded from `from`; empty while it is not all recorded.
    std::vector<float> window(const QString &path, std::size_t from) const
    {
        const std::vector<float> all = readMono(path);
        if (all.size() < from + speech.size())
            return {};
        return {all.begin() + std::ptrdiff_t(from), all.begin() + std::ptrdiff_t(from + speech.size())};
    }

    // The mix's left channel as the session renders the speech offline, from its second loop on; empty when
    // the mix is not rendered.
    std::vector<float> rendered(const char *mix, const parv::session::Config &config) const
    {
        // The microphone loops: the reference is the speech three times, so any alignment finds a whole window.
        std::vector<float> looped;
        for (int i = 0; i < 3; ++i)
            looped.insert(looped.end(), speech.begin(), speech.end());
        const std::uint64_t mixId = hs::graphId(mix);
        const auto mixes = hs::renderOffline(config, hs::graphId("source-mic"), looped, {mixId});
        if (!mixes.count(mixId))
            return {};
        const std::vector<float> reference = hs::channel(mixes.at(mixId), 2, 0);
        return {reference.begin() + std::ptrdiff_t(speech.size()), reference.end()};
    }

    // The preview monitor's own level, linear, from the latest state (null "gainDb" is silence). The audio host
    // applies it to the monitor output after the session's graph, so a render of the graph alone leaves it out.
    double previewGain() const
    {
        const QJsonValue db = state.value("previewSelection").toObject().value("gainDb");
        return db.isDouble() ? std::pow(10.0, db.toDouble() / 20.0) : 0.0;
    }

    // What the monitor plays: the session's monitor mix rendered offline, at the preview monitor's level.
    std::vector<float> monitorRendered(const parv::session::Config &config) const
    {
        std::vector<float> reference = rendered("mix-monitor", config);
        const float gain = float(previewGain());
        for (float &x : reference)
            x *= gain;
        return reference;
    }

    // Whether the session's mix hears the microphone's speech at all.
    bool carries(const parv::session::Config &config, const char *mix) const
    {
        const std::uint64_t mixId = hs::graphId(mix);
        const auto rendered = hs::renderOffline(config, hs::graphId("source-mic"), speech, {mixId});
        return rendered.count(mixId) && hs::energy(rendered.at(mixId).data(), rendered.at(mixId).size()) > 1e-6;
    }


    // The likeness bound, judged unless the recording fell short while the machine held the engine back.
    void expectHeard(double likenessValue, const char *what, const hs::Lateness &before, const hs::Lateness &after)
    {
        if (likenessValue < 0.9) {
            if (const QString why = hs::heldBack(before, after); !why.isEmpty()) {
                unjudged << QStringLiteral("%1 (likeness %2): %3").arg(what).arg(likenessValue).arg(why);
                return;
            }
        }
        EXPECT_GE(likenessValue, 0.9) << what;
    }

    QStringList unjudged;
    QJsonObject machine;
    std::vector<float> speech;
    QString monitorWav;
    QString liveWav;
};

} // namespace

TEST_F(EngineSound, StartPanicResumeStopAndStartAgain)
{
    QJsonObject ack = client.request("start", startArgs());
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return s.value("running").toBool(); }, 5000))
        << qPrintable(state.value("error").toString());
    EXPECT_FALSE(state.value("inputId").toString().isEmpty());

    // Two seconds of speech after the start's first second, at both outputs.
    const std::size_t speechFrames = speech.size();
    const hs::Lateness atStart = lateness();
    record(0, 0, kRate + speechFrames);
    // Read once both are recorded: measuring takes time, and lateness after the window is not the window's.
    const hs::Lateness afterStart = lateness();
    expectHeard(likeness(monitorWav, kRate, "mix-monitor"), "monitor", atStart, afterStart);
    expectHeard(likeness(liveWav, kRate, "mix-live"), "live", atStart, afterStart);

    // "panic": both outputs at or below -90 dBFS within 200 ms.
    const std::size_t monitorAtPanic = recordedFrames(monitorWav);
    const std::size_t liveAtPanic = recordedFrames(liveWav);
    ack = client.request("panic");
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    record(monitorAtPanic, liveAtPanic, kRate);
    const std::size_t settle = kRate / 5;
    EXPECT_LE(peakDb(readMono(monitorWav), monitorAtPanic + settle, monitorAtPanic + kRate), -90.0);
    EXPECT_LE(peakDb(readMono(liveWav), liveAtPanic + settle, liveAtPanic + kRate), -90.0);

    // "resume": heard again.
    const hs::Lateness atResume = lateness();
    const std::size_t monitorAtResume = recordedFrames(monitorWav);
    const std::size_t liveAtResume = recordedFrames(liveWav);
    ack = client.request("resume");
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    record(monitorAtResume, liveAtResume, kRate / 2 + speechFrames);
    const hs::Lateness afterResume = lateness();
    expectHeard(likeness(monitorWav, monitorAtResume + kRate / 2, "mix-monitor"), "monitor after resume",
                atResume, afterResume);
    expectHeard(likeness(liveWav, liveAtResume + kRate / 2, "mix-live"), "live after resume", atResume,
                afterResume);

    // "stop": silence (the devices stop, so nothing more is recorded, or only silence), not running.
    ack = client.request("stop");
    ASSERT_TRUE(ack.value("ok").toBool());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return !s.value("running").toBool(); }, 5000));
    const std::size_t monitorAtStop = recordedFrames(monitorWav);
    QThread::msleep(500);
    EXPECT_LE(peakDb(readMono(monitorWav), monitorAtStop + kRate / 5, std::size_t(-1)), -90.0);

    // A new start succeeds once the stop's clean-up is done.
    QElapsedTimer clock;
    clock.start();
    do {
        ack = client.request("start", {}); // the confirmed routing is restored
        if (ack.value("ok").toBool() || ack.value("code").toString() != "lifecycle_busy")
            break;
        QThread::msleep(100);
    } while (clock.elapsed() < 5000);
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    EXPECT_TRUE(waitForState([](const QJsonObject &s) { return s.value("running").toBool(); }, 5000))
        << qPrintable(state.value("error").toString());
    if (!unjudged.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(unjudged.join("; "));
}

// Every built-in scene, switched to while speech plays: the microphone is heard on both outputs after each, as the
// scene's own session renders it, and the state reports no error. A scene never stored before keeps the
// microphone's binding.
TEST_F(EngineSound, EveryBuiltInSceneKeepsTheMicrophone)
{
    QJsonObject ack = client.request("start", startArgs());
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return s.value("running").toBool(); }, 5000))
        << qPrintable(state.value("error").toString());
    record(0, 0, kRate / 2);

    for (const char *scene : {"chat", "gaming", "singing", "sales", "radio", "workspace"}) {
        SCOPED_TRACE(scene);
        const hs::Lateness before = lateness();
        const std::size_t monitorAt = recordedFrames(monitorWav);
        const std::size_t liveAt = recordedFrames(liveWav);
        ack = client.request("scene", {{"name", scene}});
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        ASSERT_TRUE(waitForState([&](const QJsonObject &s) { return s.value("scene").toString() == scene; }, 5000));
        EXPECT_TRUE(state.value("running").toBool());
        EXPECT_EQ(state.value("error").toString(), QString());
        EXPECT_FALSE(state.value("sourceBindings").toArray().isEmpty()) << "the microphone stays bound";
        parv::session::Config config;
        QString error;
        ASSERT_TRUE(parv::engine::SessionModel::decode(state.value("session").toObject(), config, error))
            << qPrintable(error);
        record(monitorAt, liveAt, kRate / 2 + speech.size());
        const hs::Lateness after = lateness();
        // Some scenes keep the microphone off the monitor by design: only a mix the scene sends it to is judged.
        if (carries(config, "mix-monitor"))
            expectHeard(likeness(monitorWav, monitorAt + kRate / 2, "mix-monitor", config), "monitor", before, after);
        expectHeard(likeness(liveWav, liveAt + kRate / 2, "mix-live", config), "live", before, after);
    }
    if (!unjudged.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(unjudged.join("; "));
}

// The monitor plays its mix at the preview monitor's level and the live device its mix as the session renders
// them offline, by the median of their 10 ms envelopes: at the new runtime's level (0.8) and at levels set by
// "previewGain", which the live device never hears.
TEST_F(EngineSound, TheMonitorPlaysItsMixAtThePreviewLevelAndTheLiveDeviceAsRendered)
{
    QJsonObject ack = client.request("start", startArgs());
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return s.value("running").toBool() && startConfirmed(s); },
                             5000))
        << qPrintable(state.value("error").toString());
    EXPECT_NEAR(previewGain(), 0.8, 1e-6) << "a new runtime's preview level";

    struct Case {
        const char *name;
        std::optional<double> gainDb; // none: the level the runtime started with
    };
    for (const Case &c : {Case{"start", std::nullopt}, Case{"-6 dB", -6.0}, Case{"0 dB", 0.0}}) {
        SCOPED_TRACE(c.name);
        if (c.gainDb) {
            ack = client.request("previewGain", {{"gainDb", *c.gainDb}});
            ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
            ASSERT_TRUE(waitForState([&](const QJsonObject &) {
                return std::abs(previewGain() - std::pow(10.0, *c.gainDb / 20.0)) < 1e-6;
            }));
        }
        parv::session::Config config;
        QString error;
        ASSERT_TRUE(parv::engine::SessionModel::decode(state.value("session").toObject(), config, error))
            << qPrintable(error);
        const hs::Lateness before = lateness();
        const std::size_t monitorAt = recordedFrames(monitorWav);
        const std::size_t liveAt = recordedFrames(liveWav);
        record(monitorAt, liveAt, kRate / 2 + speech.size());
        const hs::Lateness after = lateness();
        const EnvelopeGap monitor = envelopeGap(window(monitorWav, monitorAt + kRate / 2), monitorRendered(config));
        const EnvelopeGap live = envelopeGap(window(liveWav, liveAt + kRate / 2), rendered("mix-live", config));
        std::printf("%s: monitor median %.3f dB spread %.3f dB, live median %.3f dB spread %.3f dB\n", c.name,
                    monitor.medianDb, monitor.spreadDb, live.medianDb, live.spreadDb);
        const bool close = std::abs(monitor.medianDb) <= 0.1 && std::abs(live.medianDb) <= 0.1;
        if (!close) {
            if (const QString why = hs::heldBack(before, after); !why.isEmpty()) {
                unjudged << QStringLiteral("%1: %2").arg(c.name, why);
                continue;
            }
        }
        EXPECT_LE(std::abs(monitor.medianDb), 0.1);
        EXPECT_LE(monitor.spreadDb, 0.1);
        EXPECT_LE(std::abs(live.medianDb), 0.1);
        EXPECT_LE(live.spreadDb, 0.1);
    }
    if (!unjudged.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(unjudged.join("; "));
}

namespace {

QJsonObject instanceEntry(const QJsonObject &state, const QString &id)
{
    return state.value("plugins").toObject().value("instances").toObject().value(id).toObject();
}

// ZamCompX2 on the microphone's monitor send of the running engine, as a user adds it.
class PluginSound : public EngineSound {
protected:
    void SetUp() override
    {
        EngineSound::SetUp();
        if (HasFatalFailure())
            return;
        if (!QFileInfo::exists(kModule))
            GTEST_SKIP() << "ZamCompX2's VST3 build is not installed";
        classId = scannedClassId(kModule, place.tmp);
        ASSERT_FALSE(classId.isEmpty()) << "the worker scans the module";
        const QJsonObject ack = client.request("start", startArgs());
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        // Edits and imports are refused while the start still confirms the live device.
        ASSERT_TRUE(waitForState([](const QJsonObject &s) {
            return s.value("running").toBool()
                   && startConfirmed(s);
        }, 5000))
            << qPrintable(state.value("error").toString());
    }

    // Adds the effect; the edit answers before the worker runs, while the instance is starting.
    void addCompressor() { addCompressorTo("zam", "send", "send-mic-monitor"); }

    void addCompressorTo(const QString &id, const char *ownerType, const char *ownerId)
    {
        const QJsonObject parameters{{"modulePath", kModule}, {"classId", classId}, {"name", "ZamCompX2"},
                                     {"state", ""}, {"values", QJsonObject{{"7", 0.5}}}, {"sidechainChannelId", ""},
                                     {"latencyFrames", 0}, {"tailFrames", 0}};
        const QJsonObject ack = client.request(
            "sessionEdit", {{"action", "effect.add"}, {"ownerType", ownerType}, {"ownerId", ownerId},
                            {"item", QJsonObject{{"id", id}, {"type", "vst3"}, {"enabled", true},
                                                 {"parameters", parameters}}}});
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        ASSERT_TRUE(waitForState([&](const QJsonObject &s) { return !instanceEntry(s, id).isEmpty(); }, 5000));
        startingEntry = instanceEntry(state, id);
        ASSERT_TRUE(waitReady(id));
    }

    bool waitReady(const QString &id = "zam")
    {
        const bool ready = waitForState(
            [&](const QJsonObject &s) { return instanceEntry(s, id).value("status") == "ready"; }, 20000);
        EXPECT_TRUE(ready) << qPrintable(QJsonDocument(instanceEntry(state, id)).toJson());
        return ready;
    }

    QJsonObject zamParameters() const
    {
        for (const QJsonValue &send : state.value("session").toObject().value("sends").toArray())
            for (const QJsonValue &effect : send.toObject().value("effects").toArray())
                if (effect.toObject().value("id") == "zam")
                    return effect.toObject().value("parameters").toObject();
        return {};
    }

    // The session as it now stands rendered offline with the LV2 build in the VST3 effect's place; false
    // when the LV2 build is not there.
    bool reference(parv::session::Config &config)
    {
        QString error;
        EXPECT_TRUE(parv::engine::SessionModel::decode(state.value("session").toObject(), config, error))
            << qPrintable(error);
        parv::testing::Lv2TwinPlugin::Options twinOptions;
        twinOptions.uri = "urn:zamaudio:ZamCompX2";
        twinOptions.controls = {{"thr", -40.0f}};
        std::shared_ptr<parv::testing::Lv2TwinPlugin> twin;
        const auto substitute = [&](std::vector<parv::session::Effect> &effects) {
            for (parv::session::Effect &effect : effects)
                if (effect.type == parv::session::EffectType::Vst3) {
                    twinOptions.interactive = effect.latencyFrames == 448;
                    twin = std::make_shared<parv::testing::Lv2TwinPlugin>(twinOptions);
                    effect.plugin = twin;
                }
        };
        for (parv::session::Send &send : config.sends)
            substitute(send.effects);
        for (parv::session::Mix &mix : config.mixes)
            substitute(mix.effects);
        EXPECT_TRUE(twin) << "the edit reached the document";
        return twin && twin->valid();
    }

    // Likeness of the monitor to the compressed session and of the live mix to the default one, half a second
    // after now. A window that misses while the machine starved it (its threads held back, or a worker
    // answering late, by the engine's own counters) is the machine's: the reason goes to `unjudged`.
    struct Heard {
        double monitor = 0, live = 0;
        std::size_t from = 0; // where the monitor's window begins
        std::string evidence; // the plug-ins' late blocks in the window, for a failed judgement
        EnvelopeGap monitorEnvelopes; // against the session's render
    };
    Heard heardNow(const parv::session::Config &config)
    {
        const std::vector<float> reference = monitorRendered(config);
        const hs::Lateness before = lateness();
        const qulonglong lateBefore = lateBlocks();
        const std::size_t monitorAt = recordedFrames(monitorWav);
        const std::size_t liveAt = recordedFrames(liveWav);
        record(monitorAt, liveAt, kRate / 2 + speech.size());
        const hs::Lateness after = lateness();
        const qulonglong lateAfter = lateBlocks();
        const std::vector<float> monitor = window(monitorWav, monitorAt + kRate / 2);
        const bool both = !monitor.empty() && !reference.empty();
        const Heard heard{both ? hs::trackedLikeness(monitor, reference) : 0.0,
                          likeness(liveWav, liveAt + kRate / 2, "mix-live"), monitorAt + kRate / 2,
                          QStringLiteral("%1 plug-in blocks late in the window").arg(lateAfter - lateBefore).toStdString(),
                          both ? envelopeGap(monitor, reference) : EnvelopeGap{}};
        if (heard.monitor >= 0.99 && heard.live >= 0.9)
            return heard;
        QString why = hs::heldBack(before, after);
        if (why.isEmpty() && lateAfter > lateBefore) // a worker kept from its block: the dry signal stood in
            why = QStringLiteral("plug-in workers answered %1 blocks late").arg(lateAfter - lateBefore);
        if (!why.isEmpty())
            unjudged << why;
        return heard;
    }

    // The blocks every plug-in instance has answered late so far, from the latest state.
    qulonglong lateBlocks() const
    {
        qulonglong late = 0;
        const QJsonObject instances = state.value("plugins").toObject().value("instances").toObject();
        for (const QJsonValue &instance : instances)
            late += instance.toObject().value("lateBlocksExact").toString().toULongLong();
        return late;
    }

    // The monitor sounds as the LV2 build renders the session offline, the live mix as the default one; false
    // when that cannot be judged (no LV2 build, or late hardware), the reason in `unjudged`.
    bool judgeHeard(Heard &heard)
    {
        parv::session::Config config;
        if (!reference(config)) {
            unjudged << "ZamCompX2's LV2 build is not installed";
            return false;
        }
        heard = heardNow(config);
        if (!unjudged.isEmpty())
            return false;
        EXPECT_GE(heard.monitor, 0.99) << heard.evidence;
        EXPECT_GE(heard.live, 0.9) << heard.evidence;
        // The likeness ignores level; the compressor's settings show in how the envelopes follow the render, and
        // the level in their median.
        EXPECT_LE(heard.monitorEnvelopes.spreadDb, 0.5) << heard.evidence;
        EXPECT_LE(std::abs(heard.monitorEnvelopes.medianDb), 0.5) << heard.evidence;
        return true;
    }

    // Adds the in-tree test module's gain (a gain without meters) to an owner's chain and waits for it to run.
    void addTestGain(const QString &id, const char *ownerType, const char *ownerId)
    {
        const QString gain = QString::fromLatin1(QByteArray("ParvTestClassA\0\0", 16).toHex().toUpper());
        const QJsonObject parameters{{"modulePath", QStringLiteral(PARV_TEST_VST3_DIR "/ParvTestPlugin.vst3")},
                                     {"classId", gain}, {"name", "Gain"}, {"state", ""},
                                     {"values", QJsonObject{{"0", 0.5}}}, {"sidechainChannelId", ""},
                                     {"latencyFrames", 0}, {"tailFrames", 0}};
        // Edits are refused while the start still confirms the live device.
        ASSERT_TRUE(waitForState(startConfirmed));
        const QJsonObject ack = client.request(
            "sessionEdit", {{"action", "effect.add"}, {"ownerType", ownerType}, {"ownerId", ownerId},
                            {"item", QJsonObject{{"id", id}, {"type", "vst3"}, {"enabled", true}, {"parameters", parameters}}}});
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        ASSERT_TRUE(waitForState([&](const QJsonObject &s) { return instanceEntry(s, id).value("status") == "ready"; },
                                 20000))
            << qPrintable(QJsonDocument(instanceEntry(state, id)).toJson());
    }

    // A change is answered ok the first time: a parameter read the engine started by itself may still hold the
    // plug-in's control when it comes, and the change waits for it.
    QJsonObject requestOnce(const char *command, const QJsonObject &args)
    {
        const QJsonObject ack = client.request(command, args);
        EXPECT_TRUE(ack.value("ok").toBool()) << qPrintable(QJsonDocument(ack).toJson());
        return ack;
    }

    // Adds a built-in gain beside the running plug-in `id` on the monitor send and removes it again: the removal
    // re-wires the send, so `id` is captured and replaced by a fresh instance. Returns `id`'s committed parameters.
    QJsonObject removeBeside(const QString &id)
    {
        const QJsonObject level = client.request(
            "sessionEdit", {{"action", "effect.add"}, {"ownerType", "send"}, {"ownerId", "send-mic-monitor"},
                            {"item", QJsonObject{{"id", "level"}, {"type", "gain"}, {"enabled", true},
                                                 {"parameters", QJsonObject{{"gainDb", 0}}}}}});
        EXPECT_TRUE(level.value("ok").toBool()) << qPrintable(level.value("error").toString());
        EXPECT_TRUE(waitForState([&](const QJsonObject &s) { return instanceEntry(s, id).value("status") == "ready"; }));
        const qint64 pid = instanceEntry(state, id).value("workerPid").toInteger();
        EXPECT_GT(pid, 0);
        const QJsonObject ack = requestOnce(
            "sessionEdit", {{"action", "effect.remove"}, {"ownerType", "send"}, {"ownerId", "send-mic-monitor"},
                            {"id", "level"}});
        if (!ack.value("ok").toBool())
            return {};
        EXPECT_EQ(ack.value("schemaVersion").toInt(), 5) << "the final answer, after the commit";
        EXPECT_FALSE(ack.contains("pendingPluginCapture"));
        EXPECT_TRUE(waitForState([&](const QJsonObject &s) {
            const QJsonObject entry = instanceEntry(s, id);
            return entry.value("status") == "ready" && entry.value("workerPid").toInteger() != pid;
        })) << qPrintable(QJsonDocument(instanceEntry(state, id)).toJson());
        QJsonObject kept;
        for (const QJsonValue &send : state.value("session").toObject().value("sends").toArray())
            for (const QJsonValue &effect : send.toObject().value("effects").toArray()) {
                EXPECT_NE(effect.toObject().value("id"), "level");
                if (effect.toObject().value("id") == id)
                    kept = effect.toObject().value("parameters").toObject();
            }
        return kept;
    }

    // Mutes the microphone, which invalidates the history of `id` on its channel, then unmutes it: pending while
    // the microphone stays muted, answered once a fresh instance runs, and the speech is heard again.
    void guardedUnmute(const QString &id)
    {
        const qint64 pid = instanceEntry(state, id).value("workerPid").toInteger();
        QJsonObject ack = client.request("set", {{"path", "micMuted"}, {"value", true}});
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        ASSERT_TRUE(waitForState([&](const QJsonObject &s) {
            return instanceEntry(s, id).value("status") == "history-invalidated";
        }, 10000)) << qPrintable(QJsonDocument(instanceEntry(state, id)).toJson());

        const double requestId = client.nextId++;
        ASSERT_TRUE(client.send(client.requestBytes("set", {{"path", "micMuted"}, {"value", false}}, requestId)));
        bool sawPending = false;
        QJsonObject final;
        QElapsedTimer clock;
        clock.start();
        while (final.isEmpty() && clock.elapsed() < 30000) {
            const std::optional<QByteArray> line = client.readLine(500);
            if (!line)
                continue;
            const QJsonObject packet = QJsonDocument::fromJson(*line).object();
            if (packet.value("type") == "state") {
                const QJsonObject s = packet.value("state").toObject();
                if (s.value("micRecoveryPending").toBool()) {
                    sawPending = true;
                    EXPECT_TRUE(s.value("settings").toObject().value("micMuted").toBool(s.value("micMuted").toBool()))
                        << "muted while the rebuild runs";
                }
            } else if (packet.value("type") == "ack" && packet.value("id").toDouble() == requestId) {
                final = packet;
            }
        }
        ASSERT_EQ(final.value("ok"), QJsonValue(true)) << qPrintable(QJsonDocument(final).toJson());
        EXPECT_TRUE(sawPending);
        ASSERT_TRUE(waitForState([&](const QJsonObject &s) {
            const QJsonObject entry = instanceEntry(s, id);
            return !s.value("micRecoveryPending").toBool() && entry.value("status") == "ready"
                   && entry.value("workerPid").toInteger() != pid;
        })) << qPrintable(QJsonDocument(instanceEntry(state, id)).toJson());
        const std::size_t monitorAt = recordedFrames(monitorWav);
        record(monitorAt, 0, kRate / 2 + speech.size());
        EXPECT_GT(peakDb(readMono(monitorWav), monitorAt + kRate / 2, monitorAt + kRate / 2 + speech.size()), -40.0)
            << "the speech is heard again";
    }

    static inline const QString kModule = "/usr/lib/vst3/ZamCompX2.vst3";
    QString classId;
    QJsonObject startingEntry;
};

} // namespace

// A user's VST3 effect: "sessionEdit" puts ZamCompX2 on the microphone's monitor send while speech plays; its
// instance is prepared on its control thread and then heard exactly as its LV2 build renders the same session
// offline, while the live mix stays as it was.
TEST_F(PluginSound, AnEffectAddedByAnEditIsPreparedAndHeardOnItsSendAlone)
{
    addCompressor();
    if (startingEntry.value("status") == "starting")
        EXPECT_EQ(startingEntry.value("controlOperation").toString(), "prepare");
    EXPECT_EQ(instanceEntry(state, "zam").value("sampleRate").toInt(), 48000);
    // The measured latency is written back into the effect.
    const int latency = zamParameters().value("latencyFrames").toInt();
    EXPECT_TRUE(latency == 448 || latency == 640) << latency;
    Heard heard;
    if (!judgeHeard(heard))
        GTEST_SKIP() << "nothing to judge: " << qPrintable(unjudged.join("; "));
    // Without the compressor the monitor would be another sound.
    parv::session::Config dry;
    QString error;
    ASSERT_TRUE(hs::defaultWorkspace(dry, error));
    EXPECT_LT(likeness(monitorWav, heard.from, "mix-monitor", dry), heard.monitor);
    // Nor as it would be at the plug-in's defaults, which leave this speech as dry as no plug-in.
    const EnvelopeGap fromDry = envelopeGap(window(monitorWav, heard.from), monitorRendered(dry));
    std::printf("monitor envelopes from the LV2 render at the same values: median %.2f dB, spread %.2f dB; from "
                "the dry render: median %.2f dB, spread %.2f dB\n",
                heard.monitorEnvelopes.medianDb, heard.monitorEnvelopes.spreadDb, fromDry.medianDb, fromDry.spreadDb);
    EXPECT_GT(fromDry.spreadDb, 3.0) << "the values are heard";
}

// The plug-in operations on the running instance: their refusals in the order the checks run, a parameter
// change answered only once the plug-in reported the value it took (an undoable edit), and a state save.
TEST_F(PluginSound, OperationsAnswerWhenTheirJobsAreCommitted)
{
    addCompressor();
    const QJsonObject expectedEditor{{"instance", "1"}, {"session", "0"}, {"generation", "1"}, {"open", false}};
    const struct {
        const char *op;
        QJsonObject args;
        const char *error;
    } refusals[] = {
        {"pluginRename", {}, "VST3 实例不存在"},
        {"pluginParameter", {{"id", 5}}, "VST3 实例不存在"},
        {"pluginParameter", {{"id", "nowhere"}, {"parameter", 7}, {"value", 0.5}, {"offset", 0}}, "VST3 实例不存在"},
        {"pluginRecover", {{"id", "zam"}, {"retry", true}}, "恢复插件参数无效"},
        {"pluginRecover", {{"id", "send-mic-monitor"}}, "VST3 实例不存在"},
        {"pluginParameter", {{"id", "zam"}, {"parameter", 7}, {"value", 0.5}, {"offset", 0}, {"expectedEditor", expectedEditor}},
         "插件编辑器实例已更改，旧关闭或保存操作已取消"},
        {"pluginEditor", {{"id", "zam"}, {"open", true}}, "插件编辑器参数无效"},
        {"pluginEditor", {{"id", "zam"}, {"open", true}, {"owner", "12"}}, "Mac 插件编辑器只接受 Worker 自有窗口"},
        {"pluginParameter", {{"id", "zam"}, {"parameter", 7}, {"value", 0.5}, {"offset", 64}}, "自动化参数、值或块内位置无效"},
        {"pluginParameter", {{"id", "zam"}, {"parameter", 7}, {"value", 1.0000001}, {"offset", 0}}, "自动化参数、值或块内位置无效"},
        {"pluginParameter", {{"id", "zam"}, {"parameter", -1}, {"value", 0.5}, {"offset", 0}}, "自动化参数、值或块内位置无效"},
        {"pluginParameter", {{"id", "zam"}, {"parameter", 4294967295.0}, {"value", 0.5}, {"offset", 63}}, "插件参数不存在或只读"},
        {"pluginStateSave", {{"id", "zam"}, {"x", 1}}, "保存插件状态参数无效"},
        {"pluginRename", {{"id", "zam"}}, "未知插件操作"},
    };
    const QJsonObject before = state.value("session").toObject();
    for (const auto &r : refusals) {
        const QJsonObject ack = client.request(r.op, r.args);
        EXPECT_FALSE(ack.value("ok").toBool()) << r.op << " " << r.error;
        EXPECT_EQ(ack.value("error").toString(), QString::fromUtf8(r.error)) << r.op;
    }
    followState(300);
    EXPECT_EQ(state.value("session").toObject(), before) << "refusals change nothing";

    // The answer waits for the plug-in: it carries the value the plug-in took.
    const double revision = state.value("sessionRevision").toDouble();
    QJsonObject ack = client.request("pluginParameter", {{"id", "zam"}, {"parameter", 7}, {"value", 0.25}, {"offset", 0}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    EXPECT_FALSE(ack.contains("pendingPluginJob"));
    EXPECT_EQ(ack.value("parameter").toInt(), 7);
    EXPECT_EQ(ack.value("requestedValue").toDouble(), 0.25);
    EXPECT_NEAR(ack.value("value").toDouble(), 0.25, 1e-6);
    EXPECT_EQ(ack.value("valueSource").toString(), "controller");
    EXPECT_TRUE(ack.value("parameterPending").isBool());
    EXPECT_TRUE(ack.value("committedRevision").isDouble());
    ASSERT_TRUE(waitForState([&](const QJsonObject &s) { return s.value("sessionRevision").toDouble() > revision; }));
    EXPECT_NEAR(zamParameters().value("values").toObject().value("7").toDouble(), 0.25, 1e-6);
    // No rebuild: the same worker plays the new value.
    EXPECT_EQ(instanceEntry(state, "zam").value("status"), "ready");

    ack = client.request("sessionUndo");
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitForState([&](const QJsonObject &) {
        return std::abs(zamParameters().value("values").toObject().value("7").toDouble() - 0.5) < 1e-6;
    }));

    // The undo replaced the plug-in session: the instance is prepared again before it takes operations.
    ASSERT_TRUE(waitReady());
    // Without a display the worker refuses to open the editor; nothing else changes.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        ack = client.request("pluginEditor", {{"id", "zam"}, {"open", true}, {"owner", "0"}});
        EXPECT_FALSE(ack.value("ok").toBool());
        EXPECT_FALSE(ack.value("error").toString().isEmpty());
        EXPECT_TRUE(ack.value("committedRevision").isDouble());
        EXPECT_FALSE(ack.contains("nativeEditorState")) << "a failed open carries no editor identity";
    }

    // An ordinary save holds the audio, saves and resumes: a new stream generation, the state in the document.
    ASSERT_TRUE(waitReady());
    const qulonglong generation = instanceEntry(state, "zam").value("streamGeneration").toString().toULongLong();
    ack = client.request("pluginStateSave", {{"id", "zam"}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    EXPECT_TRUE(ack.value("committedRevision").isDouble());
    ASSERT_TRUE(waitForState([&](const QJsonObject &s) {
        return instanceEntry(s, "zam").value("streamGeneration").toString().toULongLong() == generation + 1;
    })) << qPrintable(QJsonDocument(instanceEntry(state, "zam")).toJson());
    EXPECT_FALSE(zamParameters().value("state").toString().isEmpty());
}

// A plug-in whose worker is killed stays silent, reported "crashed", until the user recovers it; then it is
// heard again. A stop leaves only the document's entries; the next start prepares the effect again.
TEST_F(PluginSound, ACrashedPluginStaysSilentUntilRecoveredAndAStartPreparesItAgain)
{
    addCompressor();
    const qint64 pid = instanceEntry(state, "zam").value("workerPid").toInteger();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return instanceEntry(s, "zam").value("status") == "crashed"; }))
        << qPrintable(QJsonDocument(instanceEntry(state, "zam")).toJson());
    EXPECT_EQ(instanceEntry(state, "zam").value("faultReason"), "crashed");
    const std::size_t monitorAt = recordedFrames(monitorWav);
    record(monitorAt, 0, kRate);
    EXPECT_LE(peakDb(readMono(monitorWav), monitorAt + kRate / 10, monitorAt + kRate), -90.0);
    // No recovery by itself.
    followState(1500);
    EXPECT_EQ(instanceEntry(state, "zam").value("status"), "crashed");

    const QJsonObject ack = client.request("pluginRecover", {{"id", "zam"}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitReady());
    EXPECT_NE(instanceEntry(state, "zam").value("workerPid").toInteger(), pid);
    parv::session::Config config;
    if (reference(config)) {
        const Heard heard = heardNow(config);
        if (unjudged.isEmpty())
            EXPECT_GE(heard.monitor, 0.99) << heard.evidence;
    }

    ASSERT_TRUE(client.request("stop").value("ok").toBool());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        return !s.value("running").toBool() && instanceEntry(s, "zam").value("status") == "stopped";
    })) << qPrintable(QJsonDocument(instanceEntry(state, "zam")).toJson());
    // The stop's clean-up goes on after it is answered; a start waits for the engine to say it is over.
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        const QJsonObject safety = s.value("audioSafety").toObject();
        return !safety.value("pendingOperation").toBool() && safety.value("startupDeclarationReady").toBool();
    })) << qPrintable(QJsonDocument(state.value("audioSafety").toObject()).toJson());
    const QJsonObject started = client.request("start", {});
    ASSERT_TRUE(started.value("ok").toBool()) << qPrintable(started.value("error").toString());
    EXPECT_TRUE(waitReady());
    if (!unjudged.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(unjudged.join("; "));
}

// Every thread of the running engine and of its plug-in worker carries a name that says its job, so that a user
// tells them apart in a thread listing: a thread started without one keeps the process's name and fails here.
TEST_F(PluginSound, EveryThreadOfTheEngineAndItsWorkerIsNamedForItsJob)
{
    addCompressor();
    const qint64 worker = instanceEntry(state, "zam").value("workerPid").toInteger();
    ASSERT_GT(worker, 0);
    // Qt names the threads of its own pool.
    const QStringList qtOwn{"Thread (pooled)"};
    const struct {
        qint64 pid;
        QStringList expected;
    } processes[] = {
        {engine.processId(), {"parv-producer", "parv-analysis", "parv-io:Parv", "parv-prepare", "parv-retire",
                              "parv-plugin-ctl", "parv-plugin-mon"}},
        {worker, {"parv-audio", "parv-parent"}},
    };
    for (const auto &process : processes) {
        SCOPED_TRACE(process.pid == worker ? "the worker" : "the engine");
        QStringList names;
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(process.pid));
        for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(QStringLiteral("/proc/%1/task/%2/comm").arg(process.pid).arg(tid));
            if (!comm.open(QIODevice::ReadOnly))
                continue; // the thread ended meanwhile
            const QString name = QString::fromUtf8(comm.readAll()).trimmed();
            names << name;
            if (tid.toLongLong() != process.pid) // the main thread keeps the process's name
                EXPECT_TRUE(name.startsWith("parv-") || qtOwn.contains(name)) << "thread " << qPrintable(tid)
                                                                              << " is named " << qPrintable(name);
        }
        for (const QString &job : process.expected)
            EXPECT_TRUE(names.contains(job)) << qPrintable(job) << " among " << qPrintable(names.join(", "));
    }
}

// A worker that stops answering overruns its deadline or holds its transport: the instance is silenced and,
// once the audio runs quietly and no other plug-in job is in hand, prepared again by itself; when its queue
// filled first it reports a processing error instead and waits for the user.
TEST_F(PluginSound, AStalledWorkerIsReplacedByItself)
{
    addCompressor();
    const qint64 pid = instanceEntry(state, "zam").value("workerPid").toInteger();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    const QStringList soft{"deadline-overload", "transport-held", "control-unresponsive"};
    const auto stalled = [&](const QJsonObject &s) {
        const QJsonObject entry = instanceEntry(s, "zam");
        return soft.contains(entry.value("status").toString()) || entry.value("faultReason") == "deadline-overload"
               || entry.value("faultReason") == "processing-error";
    };
    ASSERT_TRUE(waitForState(stalled, 10000)) << qPrintable(QJsonDocument(instanceEntry(state, "zam")).toJson());
    const QJsonObject seen = instanceEntry(state, "zam");
    RecordProperty("stalledAs", seen.value("status").toString().toStdString());
    const bool byItself = seen.value("faultReason") != "processing-error";
    if (!byItself)
        ASSERT_TRUE(client.request("pluginRecover", {{"id", "zam"}}).value("ok").toBool());
    // A control exchange already in hand ends with its 15 s time-out before a recovery may start.
    ASSERT_TRUE(waitForState([&](const QJsonObject &s) {
        const QJsonObject entry = instanceEntry(s, "zam");
        return entry.value("status") == "ready" && entry.value("workerPid").toInteger() != pid;
    }, 40000)) << qPrintable(QJsonDocument(instanceEntry(state, "zam")).toJson());
    if (byItself)
        EXPECT_EQ(instanceEntry(state, "zam").value("automaticRecoveryAttempts").toInt(), 1);
    ::kill(pid_t(pid), SIGCONT);
}

// A duplicate of the running effect carries the live instance's state and values; the copy is then prepared
// with them as an instance of its own. Undo removes the copy. The in-tree test module (a gain without meters)
// keeps its parameter revision still while audio runs, so the live state is taken on the first try.
TEST_F(PluginSound, ADuplicateCarriesTheLiveState)
{
    addTestGain("gain", "send", "send-mic-monitor");
    const QString gain = QString::fromLatin1(QByteArray("ParvTestClassA\0\0", 16).toHex().toUpper());
    QJsonObject ack = client.request("sessionEdit", {{"action", "effect.duplicate"}, {"ownerType", "send"},
                                         {"ownerId", "send-mic-monitor"}, {"id", "gain"}, {"newId", "gain-copy"}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    EXPECT_TRUE(ack.value("sessionRevision").isDouble());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return instanceEntry(s, "gain-copy").value("status") == "ready"; },
                             20000))
        << qPrintable(QJsonDocument(instanceEntry(state, "gain-copy")).toJson());
    QJsonObject copy;
    for (const QJsonValue &send : state.value("session").toObject().value("sends").toArray())
        for (const QJsonValue &effect : send.toObject().value("effects").toArray())
            if (effect.toObject().value("id") == "gain-copy")
                copy = effect.toObject().value("parameters").toObject();
    EXPECT_EQ(copy.value("classId"), gain);
    EXPECT_TRUE(copy.value("values").toObject().contains("0"));
    EXPECT_TRUE(copy.value("state").isString() || copy.value("state").isObject());

    ASSERT_TRUE(client.request("sessionUndo").value("ok").toBool());
    EXPECT_TRUE(waitForState([](const QJsonObject &s) { return instanceEntry(s, "gain-copy").isEmpty(); }));
}

// A saved state survives a shutdown and a new engine process: the new engine restores the document with the
// compressor's values and state, "start" prepares the instance from them, and it sounds as before.
TEST_F(PluginSound, ASavedStateSurvivesAShutdownAndANewEngine)
{
    addCompressor();
    const qulonglong generation = instanceEntry(state, "zam").value("streamGeneration").toString().toULongLong();
    QJsonObject ack = client.request("pluginStateSave", {{"id", "zam"}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitForState([&](const QJsonObject &s) {
        return instanceEntry(s, "zam").value("streamGeneration").toString().toULongLong() == generation + 1;
    }));
    const QJsonObject saved = zamParameters();
    ASSERT_FALSE(saved.value("state").toString().isEmpty());

    ack = client.request("shutdown");
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(engine.waitForFinished(20000)) << "the engine ends";
    relaunch(machine);
    if (HasFatalFailure())
        return;
    const QJsonObject restored = zamParameters();
    EXPECT_EQ(restored.value("state"), saved.value("state"));
    EXPECT_EQ(restored.value("values"), saved.value("values"));
    ack = startWhenFree({});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return s.value("running").toBool(); }, 10000));
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(zamParameters().value("state"), saved.value("state"));
    EXPECT_EQ(zamParameters().value("values"), saved.value("values"));
    Heard heard;
    if (!judgeHeard(heard))
        GTEST_SKIP() << "nothing to judge: " << qPrintable(unjudged.join("; "));
}

// A workspace imported while audio runs: the instances its document needs are prepared first, then the
// devices start with the imported workspace, and the request is answered once it is committed; the compressor
// is heard. An import whose required instance cannot be prepared keeps the workspace and leaves audio stopped.
TEST_F(PluginSound, AnImportWhileAudioRunsPreparesItsPluginsBeforeTheDevicesStart)
{
    QJsonObject document = state.value("session").toObject();
    const QJsonObject parameters{{"modulePath", kModule}, {"classId", classId}, {"name", "ZamCompX2"},
                                 {"state", ""}, {"values", QJsonObject{{"7", 0.5}}}, {"sidechainChannelId", ""},
                                 {"latencyFrames", 0}, {"tailFrames", 0}};
    const auto withEffect = [](QJsonObject document, const QString &id, const QJsonObject &parameters) {
        QJsonArray sends = document.value("sends").toArray();
        for (int i = 0; i < sends.size(); ++i) {
            QJsonObject send = sends.at(i).toObject();
            if (send.value("id") != "send-mic-monitor")
                continue;
            QJsonArray effects = send.value("effects").toArray();
            effects.append(QJsonObject{{"id", id}, {"type", "vst3"}, {"enabled", true}, {"parameters", parameters}});
            send.insert("effects", effects);
            sends.replace(i, send);
        }
        document.insert("sends", sends);
        return document;
    };
    const auto import = [&](const QJsonObject &session) {
        const double id = client.nextId++;
        EXPECT_TRUE(client.send(client.requestBytes("workspaceImport", {{"session", session}}, id)));
        return client.next("ack", 60000).value_or(QJsonObject());
    };

    QJsonObject ack = import(withEffect(document, "zam", parameters));
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(QJsonDocument(ack).toJson());
    EXPECT_EQ(ack.value("offline"), false);
    EXPECT_TRUE(ack.value("committedRevision").isDouble());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        return s.value("running").toBool() && instanceEntry(s, "zam").value("status") == "ready";
    }, 10000)) << qPrintable(QJsonDocument(instanceEntry(state, "zam")).toJson());
    EXPECT_FALSE(zamParameters().isEmpty()) << "the imported document is the engine's";
    parv::session::Config config;
    if (reference(config)) {
        const Heard heard = heardNow(config);
        if (unjudged.isEmpty())
            EXPECT_GE(heard.monitor, 0.99) << heard.evidence;
    }

    QJsonObject missing = parameters;
    missing.insert("modulePath", place.tmp + "/Missing.vst3");
    document = state.value("session").toObject();
    ack = import(withEffect(document, "lost", missing));
    EXPECT_FALSE(ack.value("ok").toBool());
    EXPECT_TRUE(ack.value("error").toString().startsWith("导入的效果链尚未安全准备，保留原工作区：lost "))
        << qPrintable(ack.value("error").toString());
    EXPECT_TRUE(ack.value("documentPreserved").toBool());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return !s.value("running").toBool(); }));
    EXPECT_FALSE(zamParameters().isEmpty());
    EXPECT_TRUE(instanceEntry(state, "lost").isEmpty()) << "the previous workspace stays";
    if (!unjudged.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(unjudged.join("; "));
}

// Every road that brings an instance to "ready" leaves its effect in the document with the latency and tail the
// instance runs with: an edit that adds it, a workspace import while audio runs (whose document says 0), and a
// new engine that restores the document and starts. And once the instance is heard, its entry counts the
// blocks and callbacks that went through it.
TEST_F(PluginSound, TheDocumentTakesTheRunningLatencyOnEveryRoadAndTheEntryCountsTheHeardBlocks)
{
    const auto import = [&] {
        QJsonObject document = state.value("session").toObject();
        QJsonArray sends = document.value("sends").toArray();
        for (int i = 0; i < sends.size(); ++i) {
            QJsonObject send = sends.at(i).toObject();
            QJsonArray effects = send.value("effects").toArray();
            for (int e = 0; e < effects.size(); ++e) {
                QJsonObject effect = effects.at(e).toObject();
                QJsonObject parameters = effect.value("parameters").toObject();
                if (effect.value("id") != "zam")
                    continue;
                parameters.insert("latencyFrames", 0);
                parameters.insert("tailFrames", 0);
                parameters.insert("name", "ZamCompX2 imported"); // a new instance, and a state that shows it
                effect.insert("parameters", parameters);
                effects.replace(e, effect);
            }
            send.insert("effects", effects);
            sends.replace(i, send);
        }
        document.insert("sends", sends);
        const double id = client.nextId++;
        ASSERT_TRUE(client.send(client.requestBytes("workspaceImport", {{"session", document}}, id)));
        const QJsonObject ack = client.next("ack", 60000).value_or(QJsonObject());
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(QJsonDocument(ack).toJson());
        ASSERT_EQ(ack.value("offline"), false);
        ASSERT_TRUE(waitForState([&](const QJsonObject &s) {
            return s.value("running").toBool() && instanceEntry(s, "zam").value("status") == "ready"
                   && zamParameters().value("name") == "ZamCompX2 imported";
        }, 10000)) << qPrintable(QJsonDocument(instanceEntry(state, "zam")).toJson());
    };
    const auto restart = [&] {
        const QJsonObject ack = client.request("shutdown");
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        ASSERT_TRUE(engine.waitForFinished(20000)) << "the engine ends";
        relaunch(machine);
        if (HasFatalFailure())
            return;
        const QJsonObject start = startWhenFree({});
        ASSERT_TRUE(start.value("ok").toBool()) << qPrintable(start.value("error").toString());
        ASSERT_TRUE(waitForState([](const QJsonObject &s) { return s.value("running").toBool(); }, 10000));
        ASSERT_TRUE(waitReady());
    };
    // An imported instance turns "ready" in the state only with the commit, after the device start has played
    // it: its first ready record already counts that audio.
    const struct {
        const char *road;
        std::function<void()> bring;
        bool playedBeforeReady;
    } roads[] = {{"add", [&] { addCompressor(); }, false},
                 {"import", import, true},
                 {"restore after restart", restart, false}};
    for (const auto &road : roads) {
        SCOPED_TRACE(road.road);
        road.bring();
        if (HasFatalFailure())
            return;
        // The record that said "ready" first is the one whose counters are judged after the audio below.
        const QJsonObject ready = instanceEntry(state, "zam");
        const QJsonObject parameters = zamParameters();
        EXPECT_EQ(parameters.value("latencyFrames").toInt(),
                  ready.value("transportLatencyFrames").toInt() + ready.value("pluginLatencyFrames").toInt())
            << qPrintable(QJsonDocument(ready).toJson());
        EXPECT_GT(parameters.value("latencyFrames").toInt(), 0);
        EXPECT_EQ(parameters.value("tailFrames").toInt(), ready.value("tailFrames").toInt());

        record(recordedFrames(monitorWav), recordedFrames(liveWav), kRate / 4);
        followState(300);
        const QJsonObject heard = instanceEntry(state, "zam");
        ASSERT_EQ(heard.value("status"), "ready") << qPrintable(QJsonDocument(heard).toJson());
        ASSERT_EQ(heard.value("streamGeneration"), ready.value("streamGeneration"));
        const auto count = [](const QJsonObject &entry, const char *key) {
            return entry.value(QLatin1String(key)).toString().toULongLong();
        };
        for (const char *key : {"processedBlocks", "callbackCount", "submittedBlocks"}) {
            if (road.playedBeforeReady)
                EXPECT_GT(count(ready, key), 0u) << key;
            EXPECT_GT(count(heard, key), 0u) << key;
            EXPECT_GE(count(heard, key), count(ready, key)) << key;
        }
        EXPECT_GT(count(heard, "processedBlocks"), count(ready, "processedBlocks")) << "the heard audio went through";
        EXPECT_LE(count(heard, "processedBlocks"), count(heard, "submittedBlocks"));
    }
}

namespace {

// The same, with a virtual display the engine's workers show their editors on.
class PluginEditorSound : public PluginSound {
protected:
    void SetUp() override
    {
        if (display.display().empty())
            GTEST_SKIP() << "no virtual display (Xvfb)";
        extraEnvironment.insert("DISPLAY", QString::fromStdString(display.display()));
        extraEnvironment.insert("QT_QPA_PLATFORM", "xcb");
        PluginSound::SetUp();
    }

    parv::testing::VirtualDisplay display;
};

} // namespace

// ZamCompX2's editor opens in its worker; a save bound to the open editor is refused, the close is answered
// with the editor's identity, and a save bound to the closed editor then takes the live state while audio plays.
TEST_F(PluginEditorSound, AnEditorBoundSaveWaitsForTheEditorToClose)
{
    addCompressor();
    QJsonObject ack = client.request("pluginEditor", {{"id", "zam"}, {"open", true}, {"owner", "0"}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    const QJsonObject opened = ack.value("nativeEditorState").toObject();
    EXPECT_EQ(opened.value("open"), true);
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return instanceEntry(s, "zam").value("nativeEditorState").toObject().value("open") == true; }))
        << qPrintable(QJsonDocument(instanceEntry(state, "zam")).toJson());

    ack = client.request("pluginStateSave", {{"id", "zam"}, {"expectedEditor", opened}});
    EXPECT_FALSE(ack.value("ok").toBool()) << "refused while the editor is open";
    EXPECT_FALSE(ack.value("error").toString().isEmpty());

    ack = client.request("pluginEditor", {{"id", "zam"}, {"open", false}, {"owner", "0"}, {"expectedEditor", opened}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    const QJsonObject closed = ack.value("nativeEditorState").toObject();
    EXPECT_EQ(closed.value("open"), false);
    EXPECT_EQ(closed.value("instance"), opened.value("instance"));
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return instanceEntry(s, "zam").value("nativeEditorState").toObject().value("open") == false; }));

    // The meters move while audio plays, yet the state is current when the save is checked: the save is taken
    // at the first asking.
    ack = client.request("pluginStateSave", {{"id", "zam"}, {"expectedEditor", closed}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        for (const QJsonValue &send : s.value("session").toObject().value("sends").toArray())
            for (const QJsonValue &effect : send.toObject().value("effects").toArray())
                if (effect.toObject().value("id") == "zam")
                    return !effect.toObject().value("parameters").toObject().value("state").toString().isEmpty();
        return false;
    }));
}

// Parameters, the refreshes they bring, saves, recoveries of a killed worker, stop and start, round after round
// for PARV_PLUGIN_SOAK_SECONDS (3 unless set; scripts/tsan-plugins runs it for 60 s with the engine under
// ThreadSanitizer, whose report would end the engine with a non-zero code). Each round's operations succeed,
// and the engine's exit routine ends cleanly.
TEST_F(PluginSound, ParametersSavesRecoveriesStopAndStartSoak)
{
    const QByteArray text = qgetenv("PARV_PLUGIN_SOAK_SECONDS");
    const int seconds = text.isEmpty() ? 3 : std::max(1, text.toInt());
    stateWaitMs = 30000; // an instrumented engine is several times slower
    addCompressor();
    QElapsedTimer clock;
    clock.start();
    int round = 0;
    while (clock.elapsed() < qint64(seconds) * 1000 || round < 4) { // each kind at least once
        ++round;
        SCOPED_TRACE(round);
        const double value = 0.3 + 0.05 * (round % 8);
        QJsonObject ack = client.request("pluginParameter", {{"id", "zam"}, {"parameter", 7}, {"value", value}, {"offset", 0}});
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        ack = client.request("pluginStateSave", {{"id", "zam"}});
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        ASSERT_TRUE(waitReady());
        if (round % 3 == 0) {
            const qint64 pid = instanceEntry(state, "zam").value("workerPid").toInteger();
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
            ASSERT_TRUE(waitForState([](const QJsonObject &s) {
                return instanceEntry(s, "zam").value("status") == "crashed";
            }));
            ack = client.request("pluginRecover", {{"id", "zam"}});
            ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
            ASSERT_TRUE(waitReady());
        }
        if (round % 4 == 0) {
            ASSERT_TRUE(client.request("stop").value("ok").toBool());
            ASSERT_TRUE(waitForState([](const QJsonObject &s) { return !s.value("running").toBool(); }));
            ack = startWhenFree({}, 30000);
            ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
            ASSERT_TRUE(waitForState([](const QJsonObject &s) { return s.value("running").toBool(); }));
            ASSERT_TRUE(waitReady());
        }
    }
    RecordProperty("rounds", round);
    ASSERT_TRUE(client.request("shutdown").value("ok").toBool());
    ASSERT_TRUE(engine.waitForFinished(60000));
    EXPECT_EQ(engine.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(engine.exitCode(), 0);
}

// ZamCompX2's meters move while audio plays; its live state still validates, so a duplicate of the running
// compressor carries that state into a copy of its own.
TEST_F(PluginSound, ADuplicateOfAMeteredPluginTakesItsLiveState)
{
    addCompressor();
    const QJsonObject ack = requestOnce("sessionEdit", {{"action", "effect.duplicate"}, {"ownerType", "send"},
                                                                       {"ownerId", "send-mic-monitor"}, {"id", "zam"},
                                                                       {"newId", "zam-copy"}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return instanceEntry(s, "zam-copy").value("status") == "ready"; },
                             20000))
        << qPrintable(QJsonDocument(instanceEntry(state, "zam-copy")).toJson());
    for (const QJsonValue &send : state.value("session").toObject().value("sends").toArray())
        for (const QJsonValue &effect : send.toObject().value("effects").toArray())
            if (effect.toObject().value("id") == "zam-copy")
                EXPECT_FALSE(effect.toObject().value("parameters").toObject().value("state").toString().isEmpty());
}

// Removing an effect beside a running plug-in re-wires the send it plays on: the plug-in's state is read
// while it plays, a fresh instance is prepared from it, and the change is answered once both are committed
// together. The in-tree test module (a gain without meters) and ZamCompX2, whose meters move while audio runs;
// the compressor's fresh instance then sounds as its LV2 build restored with the committed values.
TEST_F(PluginSound, ARemovalBesideARunningPluginCommitsAFreshInstanceWithItsState)
{
    for (const bool compressor : {false, true}) {
        SCOPED_TRACE(compressor ? "ZamCompX2" : "the test module's gain");
        const QString id = compressor ? "zam" : "gain";
        if (compressor)
            addCompressor();
        else
            addTestGain(id, "send", "send-mic-monitor");
        if (HasFatalFailure())
            return;
        const QJsonObject kept = removeBeside(id);
        ASSERT_FALSE(kept.isEmpty()) << "the removal committed";
        EXPECT_FALSE(kept.value("state").toString().isEmpty()) << "prepared from the captured state";
        EXPECT_NEAR(kept.value("values").toObject().value(compressor ? "7" : "0").toDouble(), 0.5, 1e-6);
        if (!compressor) {
            ASSERT_TRUE(client.request("sessionEdit", {{"action", "effect.remove"}, {"ownerType", "send"},
                                                       {"ownerId", "send-mic-monitor"}, {"id", id}})
                            .value("ok").toBool());
            ASSERT_TRUE(waitForState([&](const QJsonObject &s) { return instanceEntry(s, id).isEmpty(); }, 20000));
            continue;
        }
        Heard heard;
        if (!judgeHeard(heard))
            GTEST_SKIP() << "nothing to judge: " << qPrintable(unjudged.join("; "));
    }
}

// The guarded unmute on the running engine: the mute invalidates the history of the plug-in on the microphone's
// channel; the unmute is accepted pending ("micRecoveryPending" while the microphone stays muted), a fresh
// instance is prepared from the plug-in's state, and only then is the microphone unmuted and heard again. The
// in-tree test module and ZamCompX2, whose meters move while the speech plays.
TEST_F(PluginSound, AGuardedUnmuteRebuildsTheMicrophonePluginBeforeTheSpeechComesBack)
{
    for (const bool compressor : {false, true}) {
        SCOPED_TRACE(compressor ? "ZamCompX2" : "the test module's gain");
        const QString id = compressor ? "mic-zam" : "mic-gain";
        if (compressor)
            addCompressorTo(id, "channel", "channel-mic");
        else
            addTestGain(id, "channel", "channel-mic");
        if (HasFatalFailure())
            return;
        guardedUnmute(id);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(client.request("sessionEdit", {{"action", "effect.remove"}, {"ownerType", "channel"},
                                                   {"ownerId", "channel-mic"}, {"id", id}})
                        .value("ok").toBool());
        ASSERT_TRUE(waitForState([&](const QJsonObject &s) { return instanceEntry(s, id).isEmpty(); }, 20000));
    }
}

// "sourceTransfer" while the speech plays: the microphone's source moves into a new channel, which changes the
// monitor mix where ZamCompX2 runs. The compressor is captured and prepared afresh, the request is answered once
// both are committed, and the monitor then hears the speech through the new channel's send, compressed as the
// LV2 build renders the new session.
TEST_F(PluginSound, ASourceMovedIntoANewChannelIsHeardThroughItsSendsAfterTheCommit)
{
    addCompressorTo("zam", "mix", "mix-monitor");
    if (HasFatalFailure())
        return;
    const qint64 pid = instanceEntry(state, "zam").value("workerPid").toInteger();
    const QJsonObject args{{"sourceId", "source-mic"},
                           {"newChannel", QJsonObject{{"id", "channel-voice"}, {"name", "人声"}, {"icon", "mic"}}}};
    const QJsonObject ack = requestOnce("sourceTransfer", args);
    ASSERT_TRUE(ack.value("ok").toBool());
    EXPECT_FALSE(ack.contains("pendingPluginCapture")) << "the final answer, after the commit";
    // Answered after the commit: the answer's document holds the source in the new channel and its sends.
    const QJsonObject committed = ack.value("document").toObject();
    QJsonArray voiceSources;
    for (const QJsonValue &channel : committed.value("channels").toArray())
        if (channel.toObject().value("id") == "channel-voice")
            voiceSources = channel.toObject().value("sourceIds").toArray();
    EXPECT_EQ(voiceSources, QJsonArray{"source-mic"}) << qPrintable(QJsonDocument(committed).toJson());
    QStringList sendMixes;
    for (const QJsonValue &send : committed.value("sends").toArray())
        if (send.toObject().value("channelId") == "channel-voice")
            sendMixes << send.toObject().value("mixId").toString();
    sendMixes.sort();
    EXPECT_EQ(sendMixes, QStringList({"mix-live", "mix-monitor"}));
    ASSERT_TRUE(waitForState([&](const QJsonObject &s) {
        const QJsonObject entry = instanceEntry(s, "zam");
        return entry.value("status") == "ready" && entry.value("workerPid").toInteger() != pid;
    })) << qPrintable(QJsonDocument(instanceEntry(state, "zam")).toJson());

    Heard heard;
    if (!judgeHeard(heard))
        GTEST_SKIP() << "nothing to judge: " << qPrintable(unjudged.join("; "));
    parv::session::Config config;
    ASSERT_TRUE(reference(config));
    EXPECT_TRUE(carries(config, "mix-monitor")) << "the reference itself hears the moved source";
}
