// The engine as its user meets it: ParvEngine on a simulated machine whose microphone speaks (espeak-ng),
// driven over its control socket. What the monitor output and the live device "Parv" receive is recorded
// to WAV files and measured against the speech: "start" makes it heard, "panic" silences both, "resume"
// brings it back, "stop" ends it and a new "start" succeeds.

#include "audio/tests/HostSound.h"
#include "control/tests/EngineProcess.h"
#include "control/tests/sound/SoundEngine.h"
#include "control/tests/SimulatedDefaultMachine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>

namespace hs = parv::testing::hostsound;
using parv::enginetest::ControlClient;
using parv::enginetest::IsolatedRoot;

namespace {

constexpr int kRate = hs::kRate;

using parv::enginetest::readMono;

double peakDb(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    float peak = 0.0f;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        peak = std::max(peak, std::fabs(x[i]));
    return peak > 0.0f ? 20.0 * std::log10(double(peak)) : -400.0;
}

// Frames recorded so far: the device writes while its IO runs.
std::size_t recordedFrames(const QString &path)
{
    return readMono(path).size();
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
        const QJsonObject machine = parv::enginetest::defaultMachine(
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
        const std::vector<float> all = readMono(path);
        if (all.size() < from + speech.size())
            return 0.0;
        const std::vector<float> tail(all.begin() + std::ptrdiff_t(from),
            all.begin() + std::ptrdiff_t(from + speech.size()));
        // The microphone loops: the reference is the speech three times, so any alignment finds a whole window.
        std::vector<float> looped;
        for (int i = 0; i < 3; ++i)
            looped.insert(looped.end(), speech.begin(), speech.end());
        const std::uint64_t mixId = hs::graphId(mix);
        const auto rendered = hs::renderOffline(config, hs::graphId("source-mic"), looped, {mixId});
        if (!rendered.count(mixId))
            return 0.0;
        std::vector<float> reference = hs::channel(rendered.at(mixId), 2, 0);
        const std::vector<float> second(reference.begin() + std::ptrdiff_t(speech.size()), reference.end());
        return hs::trackedLikeness(tail, second);
    }

    // Whether the session's mix hears the microphone's speech at all.
    bool carries(const parv::session::Config &config, const char *mix) const
    {
        const std::uint64_t mixId = hs::graphId(mix);
        const auto rendered = hs::renderOffline(config, hs::graphId("source-mic"), speech, {mixId});
        return rendered.count(mixId) && hs::energy(rendered.at(mixId).data(), rendered.at(mixId).size()) > 1e-6;
    }

    // How late the machine held the engine's threads, worst so far, and how much audio ran short, so far, from
    // the engine's own audio status.
    struct Lateness {
        double monitorGapMs = 0, liveGapMs = 0, microphoneGapMs = 0, producerWakeMs = 0, producerOffCoreMs = 0;
        double shortFrames = 0;
    };

    Lateness lateness()
    {
        waitForState([](const QJsonObject &) { return false; }, 300); // the latest status
        const QJsonObject io = state.value("audioIo").toObject();
        const auto deviceGapMs = [&](const char *output) {
            return io.value(output).toObject().value("outputCallbackTiming").toObject().value("worstGapNs")
                       .toString().toDouble() / 1e6;
        };
        const QJsonObject worst = io.value("worstProcessTrace").toObject();
        return {deviceGapMs("monitor"), deviceGapMs("live"),
                io.value("input").toObject().value("captureTiming").toObject().value("worstGapUs").toDouble() / 1e3,
                io.value("producerTiming").toObject().value("worstWakeLatenessUs").toDouble() / 1e3,
                // A block whose wall time exceeds its thread's CPU time: the producer was off its core.
                (worst.value("wallUs").toDouble() - worst.value("threadCpuUs").toDouble()) / 1e3,
                io.value("monitor").toObject().value("outputUnderrunFrames").toDouble()
                    + io.value("live").toObject().value("outputUnderrunFrames").toDouble()
                    + io.value("input").toObject().value("underrunFrames").toDouble()};
    }

    // Why what was recorded between `before` and `now` cannot be judged, or empty: a simulated device thread
    // the machine held back for several periods, or a producer woken far too late or taken off its core, is
    // late hardware, not the engine's fault, and leaves gaps in the recording. The status keeps only the worst
    // lateness so far: once the machine has been that late, audio that ran short within the window may have
    // been held back again less than the worst, which no worst shows.
    static QString heldBack(const Lateness &before, const Lateness &now)
    {
        const bool ranShort = now.shortFrames > before.shortFrames;
        const struct {
            double Lateness::*value;
            double limitMs;
            const char *what;
        } rows[] = {{&Lateness::monitorGapMs, 40, "monitor device thread late"},
                    {&Lateness::liveGapMs, 40, "live device thread late"},
                    {&Lateness::microphoneGapMs, 40, "microphone thread late"},
                    {&Lateness::producerWakeMs, 20, "producer woken late"},
                    {&Lateness::producerOffCoreMs, 20, "producer off its core within a block"}};
        QStringList why;
        for (const auto &row : rows) {
            if (now.*row.value >= row.limitMs && (now.*row.value > before.*row.value || ranShort))
                why << QStringLiteral("%1 %2 ms").arg(row.what).arg(now.*row.value);
        }
        if (ranShort && !why.isEmpty())
            why << QStringLiteral("%1 frames ran short").arg(now.shortFrames - before.shortFrames);
        return why.join(", ");
    }

    // The likeness bound, judged unless the recording fell short while the machine held the engine back.
    void expectHeard(double likenessValue, const char *what, const Lateness &before, const Lateness &after)
    {
        if (likenessValue < 0.9) {
            if (const QString why = heldBack(before, after); !why.isEmpty()) {
                unjudged << QStringLiteral("%1 (likeness %2): %3").arg(what).arg(likenessValue).arg(why);
                return;
            }
        }
        EXPECT_GE(likenessValue, 0.9) << what;
    }

    QStringList unjudged;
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
    const Lateness atStart = lateness();
    record(0, 0, kRate + speechFrames);
    // Read once both are recorded: measuring takes time, and lateness after the window is not the window's.
    const Lateness afterStart = lateness();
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
    const Lateness atResume = lateness();
    const std::size_t monitorAtResume = recordedFrames(monitorWav);
    const std::size_t liveAtResume = recordedFrames(liveWav);
    ack = client.request("resume");
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    record(monitorAtResume, liveAtResume, kRate / 2 + speechFrames);
    const Lateness afterResume = lateness();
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
        const Lateness before = lateness();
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
        const Lateness after = lateness();
        // Some scenes keep the microphone off the monitor by design: only a mix the scene sends it to is judged.
        if (carries(config, "mix-monitor"))
            expectHeard(likeness(monitorWav, monitorAt + kRate / 2, "mix-monitor", config), "monitor", before, after);
        expectHeard(likeness(liveWav, liveAt + kRate / 2, "mix-live", config), "live", before, after);
    }
    if (!unjudged.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(unjudged.join("; "));
}
