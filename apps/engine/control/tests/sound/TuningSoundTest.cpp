// Smart tuning on the running engine, driven as the user interface drives it: the microphone plays 4 s of
// -60 dBFS pink noise and then espeak-ng speech; a take started on the empty microphone chain becomes a
// proposal, which is applied and undone.

#include "control/tests/EngineProcess.h"
#include "control/tests/sound/SoundEngine.h"
#include "control/tests/SimulatedDefaultMachine.h"
#include "runtime/tests/ClipFiles.h"
#include "tuning/tests/TuningTakes.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

class TuningSound : public parv::enginetest::SoundEngine {
protected:
    TuningSound() { stateWaitMs = 30000; }

    void SetUp() override
    {
        // 4 s of room, then the voice of a take, then silence.
        const std::vector<float> &take = parv::tuningtest::take("en-us+m3");
        ASSERT_FALSE(take.empty()) << "espeak-ng and sox make the take";
        const std::vector<float> room = parv::tuningtest::pinkNoise(4 * 48000, -60.0);
        ASSERT_FALSE(room.empty());
        const QString wav = place.tmp + "/microphone.wav";
        const std::size_t voice = parv::tuningtest::kVoice;
        ASSERT_TRUE(parv::testing::writeSignal(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                                               std::int64_t(room.size() + voice), [&](std::int64_t f) {
                                                   const std::size_t at = std::size_t(f);
                                                   return at < room.size()
                                                              ? room[at]
                                                              : take[2 * (parv::tuningtest::kRoom + at - room.size())];
                                               }));
        // Nothing recorded: the simulated outputs would write their files from their IO threads, whose stalls
        // on a busy disk stall the producer past its catch-up and restart the take's input.
        machine = parv::enginetest::defaultMachine(QJsonObject{{"kind", "wav"}, {"path", wav}, {"loop", false}},
                                                   QString(), QString());
        // The microphone keeps its 512-frame buffer (as many USB microphones do): the input's safety margin
        // grows with it, so a busy machine breaks fewer takes than at the 128 frames the start asks for.
        {
            QJsonArray devices = machine.value("devices").toArray();
            QJsonObject microphone = devices.at(0).toObject();
            microphone.insert("bufferFrames", 512);
            microphone.insert("bufferFrameRange", QJsonArray{512, 512});
            devices.replace(0, microphone);
            machine.insert("devices", devices);
        }
        launch(machine);
    }

    QJsonObject ok(const char *op, const QJsonObject &args = {})
    {
        const QJsonObject reply = client.request(op, args);
        EXPECT_TRUE(reply.value("ok").toBool()) << op << ": " << qPrintable(reply.value("error").toString());
        return reply;
    }
    QString tuningStatus() const { return state.value("tuning").toObject().value("status").toString(); }

    // Starts audio and a take on the microphone channel; the take's end status ("ready" or "failed").
    QString take()
    {
        const QJsonObject args{{"input", endpoint("inputs", "BuiltInMicrophoneDevice")},
                               {"monitor", endpoint("outputs", "BuiltInHeadphoneOutputDevice")},
                               {"output", endpoint("outputs", "io.parv.live.v1")}};
        ok("set", {{"path", "micMuted"}, {"value", false}});
        ok("set", {{"path", "outputMuted"}, {"value", false}});
        const QJsonObject ack = startWhenFree(args);
        EXPECT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
        if (!waitForState([](const QJsonObject &s) { return s.value("running").toBool(); }))
            return {};
        // The input settles after the start (its first re-buffers would count as drops of the take).
        waitForState([](const QJsonObject &) { return false; }, 1000);
        ok("tuningStart", {{"channelId", "channel-mic"}, {"sourceId", "source-mic"}});
        waitForState([this](const QJsonObject &) { return tuningStatus() == "ready" || tuningStatus() == "failed"; });
        return tuningStatus();
    }

    // A take of the microphone's signal, which plays once from the engine's audio start: a take that a
    // starved machine broke (the input ran short of a block or restarted after a stall of the producer,
    // which rightly fails it) is made again by a fresh engine, at most four times in all.
    bool readyTake()
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (attempt > 0)
                relaunch(machine);
            if (take() == "ready")
                return true;
            const QString message = state.value("tuning").toObject().value("message").toString();
            if (!message.startsWith(QStringLiteral("分析输入出现丢帧或设备重缓冲"))) {
                ADD_FAILURE() << qPrintable(QJsonDocument(state.value("tuning").toObject()).toJson());
                return false;
            }
            std::printf("take %d broken by the starved input, made again\n", attempt + 1);
        }
        ADD_FAILURE() << "four takes broken by the input";
        return false;
    }

    QJsonObject machine;
};

} // namespace

TEST_F(TuningSound, ATakeOnTheEmptyChainIsProposedAppliedAndUndone)
{
    ASSERT_TRUE(readyTake());
    const QJsonObject before = state.value("session").toObject();
    EXPECT_FALSE(state.value("tuning").toObject().value("stale").toBool());

    ok("tuningApply");
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        return s.value("tuning").toObject().value("status") == QJsonValue("applied");
    }));
    EXPECT_NE(state.value("session").toObject(), before) << "the proposal is the committed document";
    EXPECT_TRUE(state.value("sessionHistory").toObject().value("canUndo").toBool());

    ok("tuningUndo");
    ASSERT_TRUE(waitForState([&](const QJsonObject &s) {
        return s.value("tuning").toObject().value("status") == QJsonValue("ready")
               && s.value("session").toObject() == before;
    }));
    ok("tuningCancel");
    ASSERT_TRUE(waitForState([](const QJsonObject &s) {
        return s.value("tuning").toObject().value("status") == QJsonValue("idle");
    }));
}
