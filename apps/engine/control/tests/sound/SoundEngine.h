#pragma once

// A ParvEngine service on a simulated machine described by the test, driven over its control socket as the
// user interface drives it: the fixture every black-box sound test starts from.

#include "audio/tests/HeldBack.h"
#include "control/tests/EngineProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <vector>

namespace parv::enginetest {

// The start has confirmed the live device: until then the lifecycle refuses edits and most requests.
inline bool startConfirmed(const QJsonObject &state)
{
    return state.value("audioSafety").toObject().value("pendingOperation") == QJsonValue(false);
}

// A float WAV as its frames, averaged over its channels; empty while unreadable.
inline std::vector<float> readMono(const QString &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> interleaved(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t frames = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    std::vector<float> mono(std::size_t(std::max<sf_count_t>(frames, 0)));
    for (std::size_t f = 0; f < mono.size(); ++f) {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c)
            sum += interleaved[f * std::size_t(info.channels) + std::size_t(c)];
        mono[f] = sum / float(info.channels);
    }
    return mono;
}

// Frames a recording holds so far (libsndfile keeps its header current), without reading them; 0 while unreadable.
inline std::size_t recordedFrames(const QString &path)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return 0;
    sf_close(file);
    return std::size_t(std::max<sf_count_t>(info.frames, 0));
}

// The class id the worker's own scan reports for a module's first class; empty when it cannot scan.
inline QString scannedClassId(const QString &module, const QString &folder)
{
    const QString worker = QFileInfo(QStringLiteral(PARV_ENGINE_EXE)).absolutePath() + "/ParvPluginWorker";
    const QString result = folder + "/scan.json";
    QProcess::execute(worker, {"--scan", module, "--result", result});
    QFile file(result);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value("classes").toArray().at(0).toObject()
        .value("id").toString();
}

class SoundEngine : public ::testing::Test {
protected:
    // Starts the engine on `machine` and takes control of it once its first device inventory is there (it
    // comes with the first background device check, whose packet may pass while the handshake waits).
    void launch(const QJsonObject &machine)
    {
        QFile file(place.tmp + "/machine.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(machine).toJson());
        file.close();
        QProcessEnvironment environment = serviceEnvironment(place, place.tmp + "/home");
        for (auto it = extraEnvironment.begin(); it != extraEnvironment.end(); ++it)
            environment.insert(it.key(), it.value());
        engine.setProcessEnvironment(environment);
        engine.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // PARV_TEST_ENGINE names another build's engine (scripts/tsan-plugins: an instrumented one; the test
        // itself stays uninstrumented, as ThreadSanitizer cannot follow this process's fork of it).
        const QString program = qEnvironmentVariable("PARV_TEST_ENGINE", QStringLiteral(PARV_ENGINE_EXE));
        engine.start(program, {"--socket", place.socketName()});
        ASSERT_TRUE(connectAsController(client, place.socketPath(), engine, &state));
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.awaitDeviceInventory()) << "the device inventory arrives";
        state.insert("devices", client.inventoryState().value("devices"));
    }

    // A fresh engine on `machine` in place of the running one (the same home and files).
    void relaunch(const QJsonObject &machine)
    {
        shutDown();
        client.reset();
        state = {};
        launch(machine);
    }

    void TearDown() override { shutDown(); }

    void shutDown()
    {
        if (engine.state() != QProcess::NotRunning) {
            client.request("shutdown");
            if (!engine.waitForFinished(10000)) {
                engine.kill();
                engine.waitForFinished(5000);
            }
        }
    }

    // Reads state packets until the condition holds on the latest state, or `ms` (else the fixture's
    // `stateWaitMs`) have passed.
    template <class Condition>
    bool waitForState(Condition condition, int ms = -1)
    {
        QElapsedTimer clock;
        clock.start();
        const int limit = ms < 0 ? stateWaitMs : ms;
        while (!condition(state) && clock.elapsed() < limit) {
            if (const auto packet = client.next("state", 200))
                state = packet->value("state").toObject();
        }
        return condition(state);
    }

    // Reads state packets for `ms`, keeping the latest: the state as of now, and whatever `ms` bring.
    void followState(int ms) { waitForState([](const QJsonObject &) { return false; }, ms); }

    // How late the machine held the engine's threads, worst so far, and how much audio ran short, so far, from
    // the engine's own audio status.
    parv::testing::hostsound::Lateness lateness()
    {
        followState(300); // the latest status
        return parv::testing::hostsound::latenessOf(state.value("audioIo").toObject());
    }

    // "start" with these arguments, asked again while the lifecycle is busy (an edit's scene save may still
    // be in flight); its last ack.
    QJsonObject startWhenFree(const QJsonObject &args, int ms = 10000)
    {
        QJsonObject ack;
        QElapsedTimer clock;
        clock.start();
        do {
            ack = client.request("start", args);
            if (ack.value("ok").toBool() || ack.value("code").toString() != "lifecycle_busy")
                break;
            QThread::msleep(100);
        } while (clock.elapsed() < ms);
        return ack;
    }

    // "start" on the simulated default machine's microphone, headphones and "Parv", until the start has
    // confirmed the live device and the engine runs.
    void startOnDefaultDevices()
    {
        const QJsonObject ack = startWhenFree({{"input", endpoint("inputs", "BuiltInMicrophoneDevice")},
                                               {"monitor", endpoint("outputs", "BuiltInHeadphoneOutputDevice")},
                                               {"output", endpoint("outputs", "io.parv.live.v1")}});
        ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        ASSERT_TRUE(waitForState([](const QJsonObject &s) { return s.value("running").toBool() && startConfirmed(s); },
                                 15000));
    }

    // The endpoint id of the listed device whose native id is `uid` (or whose id contains it).
    QString endpoint(const char *list, const QString &uid) const
    {
        for (const QJsonValue &value : state.value("devices").toObject().value(list).toArray()) {
            const QJsonObject device = value.toObject();
            if (device.value("nativeId").toString() == uid || device.value("id").toString().contains(uid))
                return device.value("id").toString();
        }
        return {};
    }

    int stateWaitMs = 5000;
    QMap<QString, QString> extraEnvironment; // set before launch
    IsolatedRoot place;
    QProcess engine;
    ControlClient client;
    QJsonObject state;
};

} // namespace parv::enginetest
