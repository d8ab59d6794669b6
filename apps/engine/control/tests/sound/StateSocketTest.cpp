// The state object as the user interface receives it from ParvEngine on the simulated default machine: the
// same 65 keys in every packet from idle through "start", running, "panic", "resume" and "stop"; the audio
// safety block agreeing with the acks; the live output reaching "Parv"; the monitor policy shown in the packet
// that precedes its ack.

#include "control/tests/EngineProcess.h"
#include "control/tests/SimulatedDefaultMachine.h"
#include "control/tests/StateKeys.h"
#include "control/tests/sound/SoundEngine.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

namespace {

class StateSocket : public parv::enginetest::SoundEngine {
protected:
    void SetUp() override
    {
        stateWaitMs = 15000;
        launch(parv::enginetest::defaultMachine(QJsonObject{{"kind", "tone"}, {"frequency", 1000}, {"amplitude", 0.25}},
                                                QString(), QString()));
    }

    // Reads packets until the condition holds; every state packet on the way must have the whole object.
    template <class Condition>
    bool follow(Condition condition, const char *phase, int ms = -1)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition(state) && clock.elapsed() < (ms < 0 ? stateWaitMs : ms)) {
            if (const auto packet = client.next("state", 200)) {
                state = packet->value("state").toObject();
                ++packets;
                EXPECT_EQ(state.keys(), parv::enginetest::stateKeys()) << phase;
            }
        }
        return condition(state);
    }

    QJsonObject request(const char *op, const QJsonObject &args = {})
    {
        const QJsonObject ack = client.request(op, args);
        EXPECT_TRUE(ack.value("ok").toBool()) << op << ": " << qPrintable(ack.value("error").toString());
        return ack;
    }

    // The ack's run-safety figures are those the next packets' "audioSafety" shows.
    bool agrees(const QJsonObject &ack)
    {
        return follow(
            [&ack](const QJsonObject &s) {
                const QJsonObject safety = s.value("audioSafety").toObject();
                return safety.value("generation") == ack.value("generation")
                       && safety.value("gateToken") == ack.value("gateToken")
                       && safety.value("faultEpoch").toDouble() == ack.value("faultEpoch").toDouble();
            },
            "ack");
    }

    int packets = 0;
};

} // namespace

TEST_F(StateSocket, EveryPacketCarriesTheWholeStateThroughARun)
{
    EXPECT_EQ(state.keys(), parv::enginetest::stateKeys()) << "the first packet";
    EXPECT_EQ(state.value("audioSafety").toObject().value("lifecycle").toString(), "stopped");
    request("set", {{"path", "micMuted"}, {"value", false}});
    request("set", {{"path", "outputMuted"}, {"value", false}});
    const QJsonObject startArgs{{"input", endpoint("inputs", "BuiltInMicrophoneDevice")},
                                {"monitor", endpoint("outputs", "BuiltInHeadphoneOutputDevice")},
                                {"output", endpoint("outputs", "io.parv.live.v1")}};
    QJsonObject ack = startWhenFree(startArgs);
    QElapsedTimer clock;
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    EXPECT_TRUE(agrees(ack)) << qPrintable(QJsonDocument(ack).toJson());
    ASSERT_TRUE(follow([](const QJsonObject &s) { return s.value("running").toBool(); }, "starting"));

    // Running: the live mix reaches "Parv", an output that streaming software records from.
    ASSERT_TRUE(follow([](const QJsonObject &s) { return s.value("liveOutputStatus").toObject().value("connected").toBool(); },
                       "running"))
        << qPrintable(QJsonDocument(state.value("liveOutputStatus").toObject()).toJson());
    const QJsonObject live = state.value("liveOutputStatus").toObject();
    EXPECT_EQ(live.value("state").toString(), "transport_ready");
    EXPECT_FALSE(live.value("virtual").toBool());
    EXPECT_EQ(live.value("routes").toArray().size(), 1);
    const QJsonObject safety = state.value("audioSafety").toObject();
    EXPECT_EQ(safety.value("lifecycle").toString(), "running");
    EXPECT_FALSE(safety.value("effectiveSilent").toBool());
    EXPECT_TRUE(state.value("sessionCapabilities").toObject().value("active").toBool());
    EXPECT_TRUE(state.value("monitorSafety").toObject().value("available").toBool());

    // Requests are refused while the start still confirms the live device.
    ASSERT_TRUE(follow(parv::enginetest::startConfirmed, "confirmed"));
    // The packet sent for "monitorCopyPolicy" comes before its ack, and already shows the new policy.
    ASSERT_TRUE(client.send(client.requestBytes("monitorCopyPolicy", {{"policy", "allow-copy"}}, client.nextId++)));
    QJsonObject lastState;
    for (;;) {
        const auto line = client.readLine(5000);
        ASSERT_TRUE(line.has_value());
        const QJsonObject packet = QJsonDocument::fromJson(*line).object();
        if (packet.value("type") == QJsonValue("state"))
            lastState = packet.value("state").toObject();
        if (packet.value("type") == QJsonValue("ack")) {
            EXPECT_TRUE(packet.value("ok").toBool()) << qPrintable(packet.value("error").toString());
            break;
        }
    }
    EXPECT_EQ(lastState.value("monitorSafety").toObject().value("policy").toString(), "allow-copy");

    ack = request("panic");
    EXPECT_TRUE(agrees(ack));
    EXPECT_TRUE(follow([](const QJsonObject &s) { return s.value("audioSafety").toObject().value("userPanic").toBool(); }, "panic"));
    EXPECT_TRUE(state.value("audioSafety").toObject().value("reasons").toArray().contains(QStringLiteral("user_panic")));
    // The panic's safety command is confirmed by the host first.
    clock.start();
    do {
        ack = client.request("resume");
        if (ack.value("ok").toBool())
            break;
        follow([](const QJsonObject &) { return false; }, "panic", 200); // a while, still checking every packet
    } while (clock.elapsed() < 10000);
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    EXPECT_TRUE(follow([](const QJsonObject &s) { return !s.value("audioSafety").toObject().value("userPanic").toBool(); }, "resume"));
    ack = request("stop");
    EXPECT_TRUE(agrees(ack));
    EXPECT_TRUE(follow([](const QJsonObject &s) { return s.value("audioSafety").toObject().value("lifecycle") == QJsonValue("stopped"); },
                       "stop"));
    EXPECT_EQ(state.value("liveOutputStatus").toObject().value("state").toString(), "transport_unavailable");
    EXPECT_GT(packets, 5);
}
