// State packets, output limits, controller loss and owner exhaustion on an in-process runtime, with a
// plain socket client in the same thread (the event loop is pumped between steps).

#include "EngineProcess.h"

#include "control/ControlState.h"
#include "devices/AudioLifecycle.h"
#include "audio/RunSafety.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "effects/Settings.h"
#include "sim/Simulator.h"
#include "runtime/tests/FirstInventory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

#include <limits>

using parv::engine::Runtime;
using parv::enginetest::ControlClient;
using parv::enginetest::pump;
using parv::enginetest::pumpUntil;

namespace {

// A simulated machine with nothing to discover (no devices, no application capture): the state changes
// only when a test changes it, not when the first device check or source enumeration completes.
struct QuietMachine {
    QuietMachine()
    {
        QString error;
        parv::platform::sim::loadMachineJson(R"({"systemVersion": "13.0"})", error);
    }
    ~QuietMachine() { parv::platform::sim::loadDefaultMachine(); }
};

class InProcessControl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The first device check would send a state packet of its own in the middle of a test.
        ASSERT_TRUE(parv::testing::waitForFirstInventory(runtime));
        name = "parv-test-" + QUuid::createUuid().toString(QUuid::Id128);
        ASSERT_TRUE(runtime.listen(name));
        ASSERT_TRUE(connectClient(client));
    }

    bool connectClient(ControlClient &c)
    {
        if (!c.connectTo(QDir::tempPath() + "/" + name))
            return false;
        return pumpUntil([this] { return !runtime.controlState().controller.isNull(); });
    }

    // Reads the packets that arrived, pumping the engine side meanwhile.
    QList<QJsonObject> drain(ControlClient &c)
    {
        QList<QJsonObject> packets;
        for (int i = 0; i < 20; ++i) {
            pump(10);
            while (auto line = c.readLine(10))
                packets << QJsonDocument::fromJson(*line).object();
        }
        return packets;
    }

    static QList<qint64> revisions(const QList<QJsonObject> &packets)
    {
        QList<qint64> list;
        for (const QJsonObject &p : packets)
            if (p.value("type") == QJsonValue("state"))
                list << p.value("revision").toInteger();
        return list;
    }

    QuietMachine machine;
    Runtime runtime{nullptr, false};
    QString name;
    ControlClient client;
};

} // namespace

TEST_F(InProcessControl, StatePacketsAreSentOnChangeOrForce)
{
    const QList<QJsonObject> first = drain(client);
    ASSERT_EQ(revisions(first), QList<qint64>{1});
    const QJsonObject state = first.first().value("state").toObject();
    EXPECT_EQ(state.value("protocolVersion").toInt(), 2);
    EXPECT_EQ(state.value("mixerSchemaVersion").toInt(), 5);
    EXPECT_EQ(state.value("enginePid").toInteger(), QCoreApplication::applicationPid());

    runtime.broadcast(false);
    runtime.broadcast(false);
    EXPECT_TRUE(revisions(drain(client)).isEmpty());
    runtime.broadcast(true);
    EXPECT_EQ(revisions(drain(client)), QList<qint64>{2});
    runtime.coreState().statusError = "changed";
    runtime.broadcast(false);
    runtime.broadcast(false);
    const QList<QJsonObject> changed = drain(client);
    EXPECT_EQ(revisions(changed), QList<qint64>{3});
    EXPECT_EQ(changed.first().value("state").toObject().value("error").toString(), "changed");
}

TEST_F(InProcessControl, SlowControllerGetsOnlyTheNewestState)
{
    drain(client);
    // Without the loop running, the first packet stays queued; the next ones replace each other.
    for (const char *text : {"a", "b", "c"}) {
        runtime.coreState().statusError = text;
        runtime.broadcast(false);
    }
    const QList<QJsonObject> packets = drain(client);
    ASSERT_EQ(revisions(packets), (QList<qint64>{2, 4}));
    EXPECT_EQ(packets.last().value("state").toObject().value("error").toString(), "c");
    EXPECT_TRUE(runtime.controlState().pendingState.isEmpty());
}

TEST_F(InProcessControl, OversizeStatePacketDisconnects)
{
    drain(client);
    runtime.coreState().statusError = QString(4194304, 'x');
    runtime.broadcast(false);
    EXPECT_TRUE(client.waitForClose(3000));
    EXPECT_TRUE(pumpUntil([this] { return runtime.controlState().controller.isNull(); }));
    EXPECT_EQ(runtime.controlState().stateRevision, 2u); // the revision was taken all the same
}

TEST_F(InProcessControl, ControllerLossStopsAudioAndAdvancesTheOwner)
{
    drain(client);
    parv::Settings chosen = runtime.settings();
    chosen.micMuted = false;
    chosen.outputMuted = true;
    QString error;
    ASSERT_TRUE(runtime.configureSettings(chosen, error, false)) << qPrintable(error);
    runtime.coreState().running = true;
    client.close();
    ASSERT_TRUE(pumpUntil([this] { return runtime.controlState().ownerGeneration == 2; }));
    const parv::engine::CoreState &core = runtime.coreState();
    EXPECT_TRUE(runtime.controlState().controller.isNull());
    EXPECT_FALSE(core.running);
    EXPECT_FALSE(runtime.audioMutationBusy());
    EXPECT_TRUE(core.outputSafetyHold.load());
    EXPECT_TRUE(core.runSafety->state().has(parv::audio::RunSafety::OwnerLost));
    EXPECT_EQ(core.statusError, "控制连接中断，已停止音频；静音开关保持用户选择");
    // The user's mute choices survive the loss.
    EXPECT_FALSE(runtime.settings().micMuted);
    EXPECT_TRUE(runtime.settings().outputMuted);

    // Late writes aimed at the old connection never reach anyone.
    EXPECT_FALSE(runtime.writeControlPacket(nullptr, "{}\n"));

    ControlClient next;
    ASSERT_TRUE(connectClient(next));
    const QList<QJsonObject> packets = drain(next);
    ASSERT_FALSE(packets.isEmpty());
    EXPECT_EQ(packets.first().value("state").toObject().value("error").toString(), core.statusError);
    EXPECT_EQ(runtime.controlState().ownerGeneration, 3u);
}

TEST_F(InProcessControl, ExhaustedOwnerGenerationLatchesAFault)
{
    client.close();
    ASSERT_TRUE(pumpUntil([this] { return runtime.controlState().controller.isNull(); }));
    pump();
    runtime.controlState().ownerGeneration = std::numeric_limits<quint64>::max();

    ControlClient late;
    ASSERT_TRUE(late.connectTo(QDir::tempPath() + "/" + name));
    pump(100);
    qint64 received = -1;
    EXPECT_TRUE(late.waitForClose(3000, &received));
    EXPECT_EQ(received, 0);
    EXPECT_TRUE(runtime.controlState().controller.isNull());
    const auto state = runtime.coreState().runSafety->state();
    EXPECT_TRUE(state.faultLatched());
    EXPECT_EQ(state.faultEpoch, 0xFFFFFFFFu);
}
