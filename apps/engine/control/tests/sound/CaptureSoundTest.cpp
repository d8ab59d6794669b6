// Captured sound in a running engine: an application speaking to "Parv", taken over by the system capture
// that scene "gaming" mixes; an application speaking on its own drifting device, attached as a session
// source, and back by itself when it quits and starts again; and the music capture's cushion under drift.

#include "audio/tests/HostSound.h"
#include "control/tests/EngineProcess.h"
#include "control/tests/SimulatedDefaultMachine.h"
#include "control/tests/sound/SoundEngine.h"
#include "devices/tests/ApplicationDocument.h"
#include "session/SessionModel.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QThread>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace hs = parv::testing::hostsound;

namespace {

constexpr int kRate = hs::kRate;
constexpr int kPlayerPid = 75001;
constexpr int kAppPid = 75101;
constexpr int kHelperPid = 75201;
const char *const kAppPath = "/Applications/Talker.app/Contents/MacOS/Talker";

using parv::enginetest::readMono;
using parv::enginetest::startConfirmed;

double rmsDb(const std::vector<float> &x)
{
    const double e = hs::energy(x.data(), x.size());
    return x.empty() || e <= 0 ? -400.0 : 10.0 * std::log10(e / double(x.size()));
}

class CaptureSound : public parv::enginetest::SoundEngine {
protected:
    // Starts the engine on a machine where the speech plays from one application: to the default output
    // (empty `device`), which the engine's start moves to "Parv", or to its own drifting 44.1 kHz speakers. A scripted life (real clock, from the machine's load) may end that instance
    // after `exitAfterMs` and start a new instance of the same program `restartAfterMs` later, or start a
    // helper of it after `helperAfterMs` that plays a tone on the same device.
    void launchWithSpeechOn(const char *device, int exitAfterMs = 0, int restartAfterMs = 0, int helperAfterMs = 0)
    {
        speech = hs::speech("The player speaks through its own speakers until the engine takes it over");
        ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
        ASSERT_TRUE(hs::writeWav((place.tmp + "/speech.wav").toStdString(), speech));
        liveWav = place.tmp + "/live.wav";
        appWav = place.tmp + "/app.wav";
        QJsonObject machine = parv::enginetest::defaultMachine(QJsonObject{{"kind", "silence"}},
            place.tmp + "/monitor.wav", liveWav);
        QJsonArray devices = machine.value("devices").toArray();
        devices.append(QJsonObject{{"uid", "PlayerSpeakers"}, {"name", "Player Speakers"}, {"sampleRate", 44100},
            {"clockPpm", 1000}, {"canBeDefault", false},
            {"output", QJsonObject{{"channels", 2}, {"terminal", "spkr"}, {"record", appWav}}}});
        machine.insert("devices", devices);
        const bool own = QLatin1String(device) == QLatin1String("PlayerSpeakers");
        QJsonObject audio{{"runningOutput", true},
            {"signal", QJsonObject{{"kind", "wav"}, {"path", place.tmp + "/speech.wav"}, {"loop", true}}}};
        if (*device)
            audio.insert("device", device); // else it follows the default output
        QJsonObject first{{"pid", own ? kAppPid : kPlayerPid},
            {"path", own ? kAppPath : "/Applications/Player.app/Contents/MacOS/Player"}, {"audio", audio}};
        QJsonArray processes;
        if (exitAfterMs > 0) {
            first.insert("exitAfterMs", exitAfterMs);
            processes.append(QJsonObject{{"pid", kAppPid + 1}, {"path", first.value("path")}, {"audio", audio},
                {"startAfterMs", exitAfterMs + restartAfterMs}});
        }
        if (helperAfterMs > 0)
            processes.append(QJsonObject{{"pid", kHelperPid}, {"parentPid", first.value("pid")},
                {"path", "/Applications/Talker.app/Contents/MacOS/Talker Helper"}, {"startAfterMs", helperAfterMs},
                {"audio", QJsonObject{{"runningOutput", true}, {"device", device},
                    {"signal", QJsonObject{{"kind", "tone"}, {"frequency", 660}, {"amplitude", 0.25}}}}}});
        processes.prepend(first);
        machine.insert("processes", processes);
        // Installed applications, as the list of what could be captured finds them.
        QJsonArray bundles;
        for (const char *name : {"Talker", "Player"})
            bundles.append(QJsonObject{{"path", QString("/Applications/%1.app").arg(name)}, {"packageType", "APPL"},
                {"name", name}, {"executable", QString("/Applications/%1.app/Contents/MacOS/%1").arg(name)}});
        machine.insert("bundles", bundles);
        stateWaitMs = 20000;
        launched.start();
        launch(machine);
        if (HasFatalFailure())
            return;
        startAudio();
    }

    // Audio on the microphone, the headphones as monitor and "Parv" as the live output.
    void startAudio()
    {
        const QJsonObject started = client.request("start",
            {{"input", endpoint("inputs", "BuiltInMicrophoneDevice")},
             {"monitor", endpoint("outputs", "BuiltInHeadphoneOutputDevice")},
             {"output", endpoint("outputs", "io.parv.live.v1")}});
        ASSERT_TRUE(started.value("ok").toBool()) << started.value("error").toString().toStdString();
    }

    // Waits until the recording holds `frames` more than `from`, and returns that stretch.
    std::vector<float> recorded(const QString &path, std::size_t from, std::size_t frames)
    {
        QElapsedTimer clock;
        clock.start();
        std::vector<float> all;
        while (clock.elapsed() < 30000 && (all = readMono(path)).size() < from + frames)
            QThread::msleep(100);
        if (all.size() < from + frames)
            return {};
        return {all.begin() + std::ptrdiff_t(from), all.begin() + std::ptrdiff_t(from + frames)};
    }

    // The talker as a session source with a channel sent to the live mix, attached to its running instance
    // and heard on that channel.
    void attachTalker()
    {
        // Edits are refused while the start still confirms the live device.
        ASSERT_TRUE(waitForState([](const QJsonObject &s) {
            return s.value("running").toBool()
                   && startConfirmed(s);
        }));
        QJsonObject document = parv::testing::documentWithApplication("app-talker", kAppPath);
        QJsonArray sends = document.value("sends").toArray();
        sends.append(QJsonObject{{"id", "send-talker-live"}, {"channelId", "channel-app-talker"},
            {"mixId", "mix-live"}, {"enabled", true}, {"gainDb", 0.0}, {"muted", false}, {"effects", QJsonArray()}});
        document.insert("sends", sends);
        const QJsonObject commit = client.request("sessionCommit", {{"document", document}, {"schemaVersion", 5}});
        ASSERT_TRUE(commit.value("ok").toBool()) << commit.value("error").toString().toStdString();
        const QJsonObject attach = client.request("sourceAttach", {{"sourceId", "app-talker"}, {"pid", kAppPid}});
        ASSERT_TRUE(attach.value("ok").toBool()) << attach.value("error").toString().toStdString();
        ASSERT_TRUE(waitForState([](const QJsonObject &s) { return talkerPeak(s) > 0.01; }))
            << "the application's channel carries it";
    }

    static double talkerUnderruns(const QJsonObject &s)
    {
        return s.value("sessionMeters").toObject().value("sources").toObject().value("app-talker").toObject()
            .value("status").toObject().value("underruns").toDouble();
    }

    // The talker's source is captured from this instance and in the graph.
    static bool talkerOnline(const QJsonObject &s, int pid)
    {
        const QJsonObject source = s.value("sessionMeters").toObject().value("sources").toObject()
            .value("app-talker").toObject();
        return source.value("online").toBool() && source.value("status").toObject().value("pid").toInt() == pid;
    }

    static double talkerPeak(const QJsonObject &s)
    {
        const QJsonArray peak = s.value("sessionMeters").toObject().value("channels").toObject()
            .value("channel-app-talker").toObject().value("peak").toArray();
        return peak.isEmpty() ? 0.0 : peak.at(0).toDouble();
    }

    // What "Parv" recorded is like the offline render of the engine's current session with the speech playing
    // from that source, tracked over the looped speech, and at its level: heard once.
    void expectLikeTheRender(const std::vector<float> &live, const char *source)
    {
        parv::session::Config config;
        QString error;
        ASSERT_TRUE(parv::engine::SessionModel::decode(state.value("session").toObject(), config, error))
            << error.toStdString();
        std::vector<float> looped;
        for (int i = 0; i < 3; ++i)
            looped.insert(looped.end(), speech.begin(), speech.end());
        const std::uint64_t mix = hs::graphId("mix-live");
        const auto rendered = hs::renderOffline(config, hs::graphId(source), looped, {mix});
        ASSERT_TRUE(rendered.count(mix));
        const std::vector<float> reference = hs::channel(rendered.at(mix), 2, 0);
        const std::vector<float> tail(reference.begin() + std::ptrdiff_t(speech.size()), reference.end());
        const std::vector<float> second(tail.begin(), tail.begin() + std::ptrdiff_t(speech.size()));
        ASSERT_GT(rmsDb(second), -60.0) << "the session sends " << source << " to the live mix";
        EXPECT_GE(hs::trackedLikeness(live, tail), 0.9);
        EXPECT_NEAR(rmsDb(live), rmsDb(second), 1.0) << "heard once, at its own level";
    }

    std::vector<float> speech;
    QString liveWav, appWav;
    QElapsedTimer launched; // started before the engine loads its machine, so its lives run no sooner
};

// Scene "gaming" mixes the system capture, which takes over what the application plays to the default
// output, moved to "Parv" by the engine's start: heard there once, through the engine's mix (its own mix
// not captured back), like the offline render of the scene's graph and at its level.
TEST_F(CaptureSound, InSceneGamingAnApplicationPlayingToParvIsHeardThereOnce)
{
    launchWithSpeechOn("");
    if (HasFatalFailure())
        return;
    // Until the start has confirmed the live device the lifecycle refuses a scene.
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        return s.value("running").toBool() && startConfirmed(s);
    }));
    const QJsonObject ack = client.request("scene", {{"name", "gaming"}});
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        return s.value("scene").toString() == "gaming"
            && s.value("system").toObject().value("captureState").toString() == "capturing";
    })) << QJsonDocument(state.value("system").toObject()).toJson().toStdString();
    QThread::msleep(1000);
    const std::vector<float> live = recorded(liveWav, readMono(liveWav).size(), speech.size());
    ASSERT_FALSE(live.empty());
    expectLikeTheRender(live, "source-system");
}


// An application speaking on its own 44.1 kHz device, whose clock runs 1000 ppm fast, is added to the
// session as an application source with a channel sent to the live mix and attached: heard at "Parv" like
// the offline render of the same graph and at its level, and gone from its own device meanwhile.
TEST_F(CaptureSound, AnAttachedApplicationIsHeardAtParvAndGoneFromItsOwnDevice)
{
    launchWithSpeechOn("PlayerSpeakers");
    if (HasFatalFailure())
        return;
    attachTalker();
    if (HasFatalFailure())
        return;
    QThread::msleep(1000);
    const std::vector<float> live = recorded(liveWav, readMono(liveWav).size(), speech.size());
    const std::vector<float> app = recorded(appWav, readMono(appWav).size(), 44100);
    ASSERT_FALSE(live.empty());
    ASSERT_FALSE(app.empty());
    EXPECT_LT(rmsDb(app), -80.0) << "muted on its own device while captured";

    expectLikeTheRender(live, "app-talker");
}

// A helper of the attached application starts and plays on the same device: the capture takes its tree
// over make-before-break, so the helper falls silent there too while the talker's channel goes on without
// an underrun.
TEST_F(CaptureSound, AHelperJoiningAnAttachedApplicationIsTakenOverWithoutAnUnderrun)
{
    constexpr int kHelperAfterMs = 20000;
    launchWithSpeechOn("PlayerSpeakers", 0, 0, kHelperAfterMs);
    if (HasFatalFailure())
        return;
    attachTalker();
    if (HasFatalFailure())
        return;
    QThread::msleep(1000);
    ASSERT_LT(launched.elapsed(), kHelperAfterMs) << "attached and settled before the helper starts";
    const double underruns = talkerUnderruns(state);
    const std::size_t joined = readMono(appWav).size()
        + std::size_t(double(kHelperAfterMs - launched.elapsed()) / 1000.0 * 44100.0);
    std::vector<float> after;
    ASSERT_FALSE(recorded(appWav, joined, 44100).empty()) << "the helper has started";
    QElapsedTimer clock;
    clock.start();
    do {
        after = recorded(appWav, readMono(appWav).size(), 4410);
    } while (rmsDb(after) > -80.0 && clock.elapsed() < 10000);
    EXPECT_LT(rmsDb(after), -80.0) << "the helper is taken over on its device";
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return talkerPeak(s) > 0.01; }));
    EXPECT_EQ(talkerUnderruns(state), underruns) << "no underrun across the replacement";
    EXPECT_TRUE(talkerOnline(state, kAppPid));
}

// The attached application quits and a new instance of the same program starts: the selection brings it back
// by itself, heard on its channel again within 5 s of the new start and at "Parv" like the offline render
// and at its level, with no request in between.
TEST_F(CaptureSound, AnAttachedApplicationThatRestartsIsHeardAgainWithinFiveSeconds)
{
    // Long enough for a busy machine to launch the engine and attach before the first instance quits.
    constexpr int kExitAfterMs = 20000, kRestartAfterMs = 1500;
    launchWithSpeechOn("PlayerSpeakers", kExitAfterMs, kRestartAfterMs);
    if (HasFatalFailure())
        return;
    attachTalker();
    if (HasFatalFailure())
        return;
    ASSERT_LT(launched.elapsed(), kExitAfterMs) << "attached while the first instance still plays";
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return !talkerOnline(s, kAppPid); }, kExitAfterMs + 10000))
        << "the capture of the first instance ends when it quits";
    const qint64 restartAt = kExitAfterMs + kRestartAfterMs;
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return talkerOnline(s, kAppPid + 1) && talkerPeak(s) > 0.01; },
        int(restartAt + 20000 - launched.elapsed())))
        << QJsonDocument(state.value("sessionMeters").toObject().value("sources").toObject()).toJson().toStdString();
    // Measured from the latest the new instance can have started on the engine's clock.
    const qint64 back = launched.elapsed() - restartAt;
    std::printf("heard again at most %lld ms after the new instance started\n", static_cast<long long>(back));
    EXPECT_LT(back, 5000);

    QThread::msleep(1000);
    const std::vector<float> live = recorded(liveWav, readMono(liveWav).size(), speech.size());
    ASSERT_FALSE(live.empty());
    expectLikeTheRender(live, "app-talker");
}

// "externalStart" of a player's tone on a 256-frame device whose clock runs fast or slow: the drift-correcting
// ratio holds the ring where it balances the clocks, 960 frames plus 480000 per unit of drift (10 ms more per
// +1000 ppm). The capture delivers in the device's 256-frame cycles, which the 10 ms of -1000 ppm outlasts
// unless the machine holds a thread back. The ratio moves the fill by about a tenth of its distance a
// second, so a 30 s run is judged over its settled end; nothing is dropped throughout.
class CaptureDrift : public CaptureSound, public ::testing::WithParamInterface<int> {};

TEST_P(CaptureDrift, ExternalMusicSettlesItsCushionWhereTheClocksBalance)
{
    const int ppm = GetParam();
    QJsonObject machine = parv::enginetest::defaultMachine(QJsonObject{{"kind", "silence"}}, {}, {});
    QJsonArray devices = machine.value("devices").toArray();
    devices.append(QJsonObject{{"uid", "PlayerSpeakers"}, {"name", "Player Speakers"}, {"sampleRate", kRate},
        {"clockPpm", ppm}, {"canBeDefault", false}, {"bufferFrames", 256},
        {"output", QJsonObject{{"channels", 2}, {"terminal", "spkr"}}}});
    machine.insert("devices", devices);
    machine.insert("processes", QJsonArray{QJsonObject{{"pid", kPlayerPid},
        {"path", "/Applications/Player.app/Contents/MacOS/Player"},
        {"audio", QJsonObject{{"runningOutput", true}, {"device", "PlayerSpeakers"},
            {"signal", QJsonObject{{"kind", "tone"}, {"frequency", 440}, {"amplitude", 0.25}}}}}}});
    stateWaitMs = 20000;
    launch(machine);
    if (HasFatalFailure())
        return;
    startAudio();
    if (HasFatalFailure())
        return;
    // Requests are refused while the start still confirms the live device.
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        return s.value("running").toBool() && startConfirmed(s);
    }));
    const QJsonObject music = client.request("externalStart", {{"mode", "process"}, {"pid", kPlayerPid}});
    ASSERT_TRUE(music.value("ok").toBool()) << music.value("error").toString().toStdString();
    const auto external = [this] { return state.value("external").toObject(); };
    ASSERT_TRUE(waitForState([&](const QJsonObject &) { return external().value("status").toString() == "playing"; }))
        << QJsonDocument(external()).toJson().toStdString();
    // The mean of each 2.5 s after the first 12.5 s and at least 20 s after the last underrun (one starts the
    // cushion again at 960 frames, and at -1000 ppm it was seen still 3 ms over its balance 10 s later); their
    // median is where the ring settled.
    QElapsedTimer run;
    run.start();
    std::vector<double> windows;
    double sum = 0.0, underruns = 0.0;
    int samples = 0;
    qint64 settledFrom = 12500, windowEnd = settledFrom + 2500;
    while (run.elapsed() < 30000) {
        const auto packet = client.next("state", 200);
        if (!packet)
            continue;
        state = packet->value("state").toObject();
        if (const double now = external().value("underruns").toDouble(); now != underruns) {
            underruns = now;
            settledFrom = std::max<qint64>(settledFrom, run.elapsed() + 20000);
            windows.clear();
            sum = 0.0;
            samples = 0;
            windowEnd = settledFrom + 2500;
        }
        if (run.elapsed() < settledFrom)
            continue;
        sum += external().value("bufferedSeconds").toDouble();
        ++samples;
        if (run.elapsed() >= windowEnd && samples > 3) {
            windows.push_back(sum / samples);
            sum = 0.0;
            samples = 0;
            windowEnd += 2500;
        }
    }
    EXPECT_EQ(external().value("droppedFrames").toDouble(), 0.0);
    if (windows.size() < 2)
        GTEST_SKIP() << "the machine was too busy to hold the cushion: " << underruns << " underruns";
    std::sort(windows.begin(), windows.end());
    const double settled = windows[windows.size() / 2];
    const double balance = (960.0 + 480000.0 * ppm * 1e-6) / 48000.0;
    std::printf("drift %+d ppm: settled at %.2f ms (windows %.2f to %.2f ms), balance %.2f ms, %g underruns\n",
        ppm, settled * 1e3, windows.front() * 1e3, windows.back() * 1e3, balance * 1e3,
        external().value("underruns").toDouble());
    // The balance is the fill each render finds. Read at any moment the ring holds less: half a 240-frame
    // block between the producer's blocks, more when a held-back producer catches up in a burst; what is
    // left of the start adds a little. So 6 ms under to 2 ms over, where the rows lie 10 ms apart.
    EXPECT_NEAR(settled, balance - 0.002, 0.004);
    EXPECT_EQ(external().value("status").toString(), "playing");
}

INSTANTIATE_TEST_SUITE_P(Drift, CaptureDrift, ::testing::Values(-1000, 0, 1000),
    [](const ::testing::TestParamInfo<int> &info) {
        return info.param < 0 ? std::string("Slow") : info.param > 0 ? std::string("Fast") : std::string("Nominal");
    });

} // namespace
