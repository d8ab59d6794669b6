// Captured sound in a running engine: an application speaking to "Parv", taken over by the system capture
// that scene "gaming" mixes, and an application speaking on its own drifting device, attached as a session
// source.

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

#include <cmath>

namespace hs = parv::testing::hostsound;

namespace {

constexpr int kRate = hs::kRate;
constexpr int kPlayerPid = 75001;
constexpr int kAppPid = 75101;
const char *const kAppPath = "/Applications/Talker.app/Contents/MacOS/Talker";

using parv::enginetest::readMono;

double rmsDb(const std::vector<float> &x)
{
    const double e = hs::energy(x.data(), x.size());
    return x.empty() || e <= 0 ? -400.0 : 10.0 * std::log10(e / double(x.size()));
}

class CaptureSound : public parv::enginetest::SoundEngine {
protected:
    // Starts the engine on a machine where the speech plays from one application: to "Parv" or to its own
    // drifting 44.1 kHz speakers.
    void launchWithSpeechOn(const char *device)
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
        const QJsonObject audio{{"runningOutput", true}, {"device", device},
            {"signal", QJsonObject{{"kind", "wav"}, {"path", place.tmp + "/speech.wav"}, {"loop", true}}}};
        machine.insert("processes", QJsonArray{QJsonObject{{"pid", own ? kAppPid : kPlayerPid},
            {"path", own ? kAppPath : "/Applications/Player.app/Contents/MacOS/Player"}, {"audio", audio}}});
        stateWaitMs = 20000;
        launch(machine);
        if (HasFatalFailure())
            return;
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
        ASSERT_TRUE(waitForState([](const QJsonObject &s) { return s.value("running").toBool(); }));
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
};

// Scene "gaming" mixes the system capture, which takes over what the application plays to "Parv": heard
// there once, through the engine's mix, like the offline render of the scene's graph and at its level.
TEST_F(CaptureSound, InSceneGamingAnApplicationPlayingToParvIsHeardThereOnce)
{
    launchWithSpeechOn("io.parv.live.v1");
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return s.value("running").toBool(); }));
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

} // namespace
