// Settings and scenes through the real engine's control socket: each accepted change reaches the next state
// packet, and "shutdown" leaves it persisted in the engine settings store.

#include "EngineProcess.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <gtest/gtest.h>

using namespace parv::enginetest;

// Runs the engine as a separate process in its own root and talks to it purely over the control
// socket, then opens its settings file once it has exited. The order matters: the music level is
// set before the scene "radio" is chosen, and the stored workspace must still carry that level at
// the end.
TEST(SettingsSocket, ChangesReachTheStateAndTheStore)
{
    IsolatedEngine engine;
    ASSERT_TRUE(engine.start());
    ControlClient client;
    ASSERT_TRUE(client.connectTo(engine.socketPath()));
    ASSERT_TRUE(client.next("state"));
    ASSERT_TRUE(client.handshake());

    QJsonObject ack = client.request("set", {{"path", "live.music"}, {"value", 0.25}});
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    auto state = client.next("state");
    ASSERT_TRUE(state);
    // 0.25 has an exact binary form, so the comparison holds even if the level passes through a
    // float on its way.
    EXPECT_EQ(state->value("state").toObject().value("live").toObject().value("music").toDouble(), 0.25);

    ack = client.request("set", {{"path", "emergency"}, {"value", true}});
    EXPECT_EQ(ack.value("error").toString(), "未知参数：emergency");

    ack = client.request("scene", {{"name", "radio"}});
    ASSERT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    state = client.next("state");
    ASSERT_TRUE(state);
    const QJsonObject after = state->value("state").toObject();
    EXPECT_EQ(after.value("scene").toString(), "radio");
    EXPECT_EQ(after.value("savedLegacyScenes").toArray(), QJsonArray{"radio"});
    // This pins the number of fields in the live bus, so adding or removing one in the state
    // packet means changing the count here.
    EXPECT_EQ(after.value("live").toObject().size(), 22);

    ack = client.request("shutdown");
    EXPECT_TRUE(ack.value("ok").toBool()) << ack.value("error").toString().toStdString();
    // The store is read after the process has ended, so the file is no longer being written. The
    // wait is limited to 10 seconds.
    ASSERT_TRUE(engine.waitForExit(10000));

    // The INI file is opened by its full path, because the engine's isolated root is not where
    // this process would look for its own settings.
    QSettings store(engine.root.root + "/ui/settings-user/Parv/Engine.ini", QSettings::IniFormat);
    EXPECT_EQ(store.value("panelScenes/active").toString(), "radio");
    EXPECT_TRUE(store.contains("panelScenes/v5/radio"));
    const QJsonObject workspace = QJsonDocument::fromJson(store.value("panelScenes/v4/workspace").toByteArray()).object();
    EXPECT_FALSE(store.contains("devices/routingWritePendingV1"));
    EXPECT_EQ(workspace.value("live").toObject().value("music").toDouble(), 0.25);
}
