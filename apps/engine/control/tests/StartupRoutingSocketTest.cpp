// Start-up routing and the workspace import through the real engine's control socket, as the user interface
// meets them: "start" pre-checks, the unavailable device auto-switch report, "startupRouting", and an
// export imported again.

#include "EngineProcess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <gtest/gtest.h>

using namespace parv::enginetest;

namespace {

// Runs an isolated engine process and talks to it through its control socket, checking replies,
// state packets and finally the settings file. Each test connects, takes the first state, shakes
// hands and waits for the device inventory before its requests. Since state packets queue up
// beside the replies, lastState() reads until none is left and returns the newest state, or an
// empty object if none came. Both tests end with a shutdown request and a wait for the process to
// exit.
QJsonObject lastState(ControlClient &client)
{
    QJsonObject state;
    while (auto packet = client.next("state", 300))
        state = packet->value("state").toObject();
    return state;
}

} // namespace

TEST(StartupRoutingSocket, StartPreChecksAndTheAutoSwitchReport)
{
    IsolatedEngine engine;
    ASSERT_TRUE(engine.start());
    ControlClient client;
    ASSERT_TRUE(client.connectTo(engine.socketPath()));
    const auto first = client.next("state");
    ASSERT_TRUE(first);
    const QJsonObject initial = first->value("state").toObject();
    // Before any refused start the report is an empty object, not a missing key: a missing one
    // would read as undefined and fail this comparison.
    EXPECT_EQ(initial.value("deviceAutoSwitch"), QJsonValue(QJsonObject()));
    const QJsonObject routing = initial.value("startupRouting").toObject();
    EXPECT_EQ(routing.size(), 13);
    EXPECT_FALSE(routing.value("initialized").toBool());
    EXPECT_FALSE(routing.value("ready").toBool());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.awaitDeviceInventory()) << "the device inventory arrives";

    // Each row gives one bad argument and leaves out the rest, so the error can only come from
    // that one. Mode names must match exactly: "Shared" with a capital is unknown.
    const struct {
        QJsonObject args;
        QString error;
    } refusals[] = {
        {{{"mode", "exclusive-low-latency"}}, "Core Audio 当前仅支持共享模式"},
        {{{"mode", "Shared"}}, "未知音频模式"},
        {{{"routing", QJsonObject{{"intent", "restore"}, {"revision", 1}}}}, "设备绑定尚未初始化"},
    };
    for (const auto &r : refusals)
        EXPECT_EQ(client.request("start", r.args).value("error").toString(), r.error);
    QJsonObject state = lastState(client);
    // Compared as a whole object, so an extra or missing key fails too. Sequence 1 after three
    // refusals shows that the two mode errors make no report; only the routing refusal does.
    const QJsonObject unavailable{{"sequence", 1},
                                  {"status", "unavailable"},
                                  {"message", "设备绑定尚未初始化"},
                                  {"reason", "no-safe-device-plan"},
                                  {"changes", QJsonArray()}};
    EXPECT_EQ(state.value("deviceAutoSwitch"), QJsonValue(unavailable));

    // The same refusal is not reported again; another one is, with the next sequence.
    client.request("start", {{"routing", QJsonObject{{"intent", "restore"}, {"revision", 1}}}});
    // Revision 2 gets a different message from revision 1, so it counts as a new refusal. The
    // sequence goes 1, 1, 2 over the first refusal, its repeat and this one; a reported repeat
    // would have made it 3.
    client.request("start", {{"routing", QJsonObject{{"intent", "restore"}, {"revision", 2}}}});
    state = lastState(client);
    EXPECT_EQ(state.value("deviceAutoSwitch").toObject().value("sequence").toInt(), 2);
    EXPECT_EQ(state.value("deviceAutoSwitch").toObject().value("message").toString(), "设备绑定已改变，请刷新后重新选择");

    // The admission passes a plannable start on to the start itself.
    EXPECT_NE(client.request("start", {}).value("error").toString(), "不支持的操作：start");

    client.request("shutdown");
    EXPECT_TRUE(engine.waitForExit(10000));
}

TEST(StartupRoutingSocket, AnExportImportsAgainOffline)
{
    IsolatedEngine engine;
    ASSERT_TRUE(engine.start());
    ControlClient client;
    ASSERT_TRUE(client.connectTo(engine.socketPath()));
    ASSERT_TRUE(client.next("state"));
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.awaitDeviceInventory()) << "the device inventory arrives";

    const QJsonObject exported = client.request("sessionCapture");
    ASSERT_TRUE(exported.value("ok").toBool());
    const QJsonObject routing = exported.value("workspaceRouting").toObject();
    // QJsonObject::keys() returns sorted keys, so the expected list has to be alphabetical.
    EXPECT_EQ(routing.keys(), (QStringList{"audioMode", "inputs", "outputs", "preview", "previewGain", "previewLive",
                                           "previewMix", "previewMuted"}));
    // This is the float 0.8 widened to double, so a plain 0.8 would not compare equal. The same
    // digits are expected in the settings file below.
    EXPECT_EQ(routing.value("previewGain").toDouble(), 0.800000011920929);

    // Routing without a session is refused as a whole, and the reply confirms that the current
    // document was kept.
    QJsonObject refused = client.request("workspaceImport", {{"routing", routing}});
    EXPECT_EQ(refused.value("error").toString(), "工作区导入参数无效");
    EXPECT_TRUE(refused.value("documentPreserved").toBool());

    QJsonObject session = exported.value("session").toObject();
    QJsonArray channels = session.value("channels").toArray();
    QJsonObject channel = channels.at(0).toObject();
    // The new name makes the session differ from the running one, so the capture after the import
    // can match only if the import took effect.
    channel.insert("name", "导入的通道");
    // Qt's JSON getters return copies: the edited channel must go back into the array, and the
    // array into the session, or the rename is lost.
    channels.replace(0, channel);
    session.insert("channels", channels);
    // No device is discovered in the isolated service: the import commits offline with the warning.
    const QJsonObject reply = client.request("workspaceImport", {{"session", session}, {"routing", routing}});
    ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
    EXPECT_TRUE(reply.value("offline").toBool());
    EXPECT_EQ(reply.value("warning").toString(), "工作区已完整导入；原设备或权限不可用，保留原标识并离线停止，未替换设备");
    EXPECT_TRUE(reply.value("committedRevision").isDouble());
    EXPECT_FALSE(reply.contains("pendingWorkspaceImport"));

    const QJsonObject again = client.request("sessionCapture");
    EXPECT_EQ(again.value("session"), QJsonValue(session));
    EXPECT_EQ(again.value("workspaceRouting"), QJsonValue(routing));
    // An accepted "set" forces a state packet after its ack.
    ASSERT_TRUE(client.request("set", {{"path", "monitor.master"}, {"value", 0.5}}).value("ok").toBool());
    const QJsonObject state = lastState(client);
    EXPECT_TRUE(state.value("startupRouting").toObject().value("initialized").toBool());
    EXPECT_EQ(state.value("scene").toString(), "workspace");
    // Taken while the engine still answers, to be compared with the stored scene once it has
    // exited.
    const QJsonObject current = client.request("sessionSnapshot").value("document").toObject();

    client.request("shutdown");
    // The settings file is read only after the exit, when the engine can no longer be writing to
    // it.
    ASSERT_TRUE(engine.waitForExit(10000));
    QSettings store(engine.root.root + "/ui/settings-user/Parv/Engine.ini", QSettings::IniFormat);
    EXPECT_EQ(QJsonDocument::fromJson(store.value("panelScenes/v5/workspace").toByteArray()).object(), current);
    EXPECT_EQ(store.value("devices/routingInitializedV1").toString(), "true");
    EXPECT_EQ(store.value("devices/previewGainV1").toString(), "0.800000011920929");
    EXPECT_FALSE(store.contains("devices/routingWritePendingV1"));
}
