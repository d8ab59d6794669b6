// The start-up restore: what a stored engine settings store gives back at construction, which stored values
// are refused (without being rewritten), and the round trip save, restart, restore.

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SettingsPaths.h"
#include "runtime/tests/IsolatedStore.h"
#include "session/SessionModel.h"
#include "session/tests/QtPrinters.h"
#include "session/tests/SessionTestDocuments.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace parv::engine;
using parv::testing::compact;
using parv::testing::engineStore;
using parv::testing::loaded;

namespace {

// The settings store is the only thing that outlives a Runtime in these tests. Constructing one
// stands for a program start, since the restore happens in the constructor, and leaving its scope
// stands for quitting.
class Restore : public ::testing::Test, protected parv::testing::EmptyEngineStore
{
protected:

    // Values are added to what the store already holds, so a later call can put one key beside the
    // results of an earlier run. The sync writes them out at once, so that storeBytes and the next
    // Runtime find them.
    static void seed(const std::function<void(QSettings &)> &write)
    {
        QSettings store = engineStore();
        write(store);
        store.sync();
    }

    // Reads the raw file rather than the values, so that a rewrite shows even where every value
    // would still compare equal.
    static QByteArray storeBytes()
    {
        QFile file(parv::testing::engineStoreFile());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }
};

} // namespace

// Nothing stored is not a fault: the routing counts as valid, only not yet initialized, and the
// fields keep their defaults.
TEST_F(Restore, AnEmptyStoreIsAFirstRun)
{
    Runtime runtime(nullptr, false);
    const CoreState &core = runtime.coreState();
    EXPECT_TRUE(core.routingValid);
    EXPECT_FALSE(core.routingInitialized);
    EXPECT_EQ(core.previewGain, 0.8f);
    EXPECT_EQ(core.audioMode, "shared");
    EXPECT_FALSE(core.settings.emergency);
    EXPECT_FALSE(core.settings.micMuted);
    EXPECT_TRUE(core.settings.bus2.muted);
    EXPECT_EQ(core.statusError, "");
    // The expected document is the chat starter workspace, passed through the test's own loading
    // helper before the comparison.
    const QJsonObject starter = loaded(SessionModel::starterWorkspace("chat", false));
    EXPECT_EQ(runtime.sessionState().model.document(), starter);
    EXPECT_TRUE(runtime.sessionState().sessionGraph);

    // The runtime is still alive here, so the workspace and the completion mark were written
    // during the start and not on the way out. No pending marker may be left behind by that write.
    QSettings store = engineStore();
    EXPECT_EQ(store.value("panelScenes/v5/workspace").toByteArray(), compact(starter));
    EXPECT_EQ(store.value("effects/emptyInputChainsV1/complete").toString(), "true");
    EXPECT_FALSE(store.contains("devices/routingWritePendingV1"));
}

// Each case stores one bad value and expects three things: the routing is marked invalid, the
// reason is given both in the core state and in the snapshot, and the file stays byte for byte as
// it was.
TEST_F(Restore, RefusedValuesInvalidateTheRoutingAndStayStored)
{
    struct Case
    {
        const char *name;
        std::function<void(QSettings &)> write;
        QString error; // the routing error and the status error
    };
    // A JSON array holding nothing but spaces, 65538 bytes long. It parses as an empty list, so
    // its size is what gets it refused.
    const QByteArray oversized = "[" + QByteArray(65536, ' ') + "]";
    // The initialization mark is refused when it is stored as false: a store that was never
    // initialized has no such key at all, and AcceptedValuesAndTheirLimits shows that true is
    // taken.
    const Case cases[] = {
        {"pending marker", [](QSettings &s) { s.setValue("devices/routingWritePendingV1", true); },
         "上次设备绑定保存未完成，已保留配置并关闭自动启动"},
        {"initialized false", [](QSettings &s) { s.setValue("devices/routingInitializedV1", false); },
         "保存的设备初始化标记无效，已保留原配置"},
        {"preview live text", [](QSettings &s) { s.setValue("devices/previewLiveV1", "yes"); }, "保存的监听复制模式无效"},
        {"scene not json", [](QSettings &s) { s.setValue("panelScenes/v4/workspace", QByteArray("{")); },
         "保存的混合区无效，已保留原配置：保存的场景格式无效"},
        {"scene schema", [](QSettings &s) {
             // A complete scene in which only the schema number is changed, so the refusal comes
             // from that number and not from a missing field.
             QJsonObject scene = sceneSettingsJson(parv::Settings());
             scene.insert("schema", 1);
             s.setValue("panelScenes/v4/workspace", compact(scene));
         },
         "保存的混合区无效，已保留原配置：保存的场景版本或字段无效"},
        {"layout-1 new key", [](QSettings &s) {
             // Layout 1 is still read, but a parameter it did not have is refused and named in the
             // error instead of being dropped.
             s.setValue("panelScenes/v1/workspace",
                        QByteArray(R"({"schema":1,"monitor":{"duckDetector":1},"live":{}})"));
         },
         "保存的混合区无效，已保留原配置：旧场景包含不支持的参数：duckDetector"},
        {"document not json", [](QSettings &s) { s.setValue("panelScenes/v5/workspace", QByteArray("x")); },
         "新版场景读取失败，已保留原配置：配置 JSON 无效：illegal value"},
        {"bindings oversized", [oversized](QSettings &s) { s.setValue("devices/bindingsV1", oversized); },
         "输出绑定读取失败，原配置未覆盖："},
        {"binding fields", [](QSettings &s) { s.setValue("devices/bindingsV1", QByteArray(R"([{"id":"b"}])")); },
         "输出绑定读取失败，原配置未覆盖：输出绑定字段无效"},
        {"preview pair", [](QSettings &s) {
             s.setValue("devices/previewOutputV1", QByteArray(R"({"endpointId":"x","left":1,"right":2})"));
         },
         "监听设备读取失败，原配置未覆盖：监听需要有效的本机输出声道对"},
        {"preview mix", [](QSettings &s) { s.setValue("devices/previewMixV1", "mix-nowhere"); },
         "保存的监听混音组引用无效，原配置未覆盖"},
        {"input owner", [](QSettings &s) {
             // The list binds nothing, so its content cannot be at fault; what is refused is the
             // scene it is said to belong to.
             s.setValue("devices/inputBindingsV1", QByteArray("[]"));
             s.setValue("devices/inputBindingsSceneV1", "party");
         },
         "混合区音源恢复失败，原配置未覆盖：保存的输入绑定场景归属不明"},
        {"input kind", [](QSettings &s) {
             // The source here is not a physical one, and only physical sources can be bound to an
             // input device.
             s.setValue("panelScenes/inputBindingsV1/workspace",
                        QByteArray(R"([{"sourceId":"source-system","endpointId":"QQ==","left":0,"right":1}])"));
         },
         "混合区音源恢复失败，原配置未覆盖：只有物理音源能绑定输入设备"},
    };
    for (const Case &c : cases) {
        // Values left by the previous case would otherwise decide the result of this one.
        parv::testing::clearEngineStore();
        seed(c.write);
        // Taken after the seeding and before the start, so that only what the runtime writes can
        // make a difference.
        const QByteArray before = storeBytes();
        {
            // The inner scope ends the runtime before the bytes are compared, so a save on the way
            // out would be caught as well as one during the start.
            Runtime runtime(nullptr, false);
            const CoreState &core = runtime.coreState();
            EXPECT_FALSE(core.routingValid) << c.name;
            EXPECT_EQ(core.routingError, c.error) << c.name;
            EXPECT_EQ(runtime.snapshot().value("error").toString(), c.error) << c.name;
        }
        EXPECT_EQ(storeBytes(), before) << c.name << ": the refused store was rewritten";
    }
}

// Not every odd value invalidates the routing. A gain out of range or not a number falls back to
// 0.8, and an audio mode in the wrong letter case falls back to shared.
TEST_F(Restore, AcceptedValuesAndTheirLimits)
{
    struct Case
    {
        const char *name;
        std::function<void(QSettings &)> write;
        std::function<bool(const CoreState &)> check;
    };
    // A gain of 0 is a real value and must not be taken for a missing one. The text true works as
    // a switch for previewLive, while the text yes is refused in the test above.
    const Case cases[] = {
        {"gain 1.5 ignored", [](QSettings &s) { s.setValue("devices/previewGainV1", 1.5); },
         [](const CoreState &c) { return c.previewGain == 0.8f && c.routingValid; }},
        {"gain text ignored", [](QSettings &s) { s.setValue("devices/previewGainV1", "loud"); },
         [](const CoreState &c) { return c.previewGain == 0.8f && c.routingValid; }},
        {"gain 0 taken", [](QSettings &s) { s.setValue("devices/previewGainV1", 0.0); },
         [](const CoreState &c) { return c.previewGain == 0.0f; }},
        {"preview live text", [](QSettings &s) { s.setValue("devices/previewLiveV1", "true"); },
         [](const CoreState &c) { return c.settings.previewLive && c.routingValid; }},
        {"audio mode case", [](QSettings &s) { s.setValue("devices/audioMode", "Exclusive-Low-Latency"); },
         [](const CoreState &c) { return c.audioMode == "shared"; }},
        {"audio mode", [](QSettings &s) { s.setValue("devices/audioMode", "exclusive-low-latency"); },
         [](const CoreState &c) { return c.audioMode == "exclusive-low-latency"; }},
        {"empty preview mix", [](QSettings &s) { s.setValue("devices/previewMixV1", ""); },
         [](const CoreState &c) { return c.savedPreviewMix.isEmpty() && c.routingValid; }},
        {"safety switches", [](QSettings &s) {
             // With both switches stored, the output safety hold is up as soon as the runtime
             // exists, without any command.
             s.setValue("safety/userEmergency", true);
             s.setValue("safety/userMicMuted", true);
         },
         [](const CoreState &c) { return c.settings.emergency && c.settings.micMuted && c.outputSafetyHold.load(); }},
        {"initialized", [](QSettings &s) { s.setValue("devices/routingInitializedV1", true); },
         [](const CoreState &c) { return c.routingInitialized && c.routingValid; }},
    };
    for (const Case &c : cases) {
        parv::testing::clearEngineStore();
        seed(c.write);
        // This runtime ends with each pass of the loop, before the next case clears the store.
        Runtime runtime(nullptr, false);
        EXPECT_TRUE(c.check(runtime.coreState())) << c.name << " " << runtime.coreState().routingError.toStdString();
    }
}

// A scene in the oldest layout is converted at the start, and its original bytes are kept under a
// separate backup key.
TEST_F(Restore, ALayoutOneSceneIsStoredInLayoutFourWithABackupOnce)
{
    const QByteArray layout1 = R"({"schema":1,"monitor":{"mic":1.5,"voice":{"gain":1.5}},"live":{}})";
    seed([&](QSettings &s) { s.setValue("panelScenes/v1/workspace", layout1); });
    {
        // The scope closes the runtime first, so the store is read in the state a finished run
        // leaves.
        Runtime runtime(nullptr, false);
        EXPECT_TRUE(runtime.coreState().routingValid) << runtime.coreState().routingError.toStdString();
    }
    QSettings store = engineStore();
    EXPECT_EQ(store.value("panelScenes/migrationBackup/v1/workspace").toByteArray(), layout1);
    const QJsonObject v4 = QJsonDocument::fromJson(store.value("panelScenes/v4/workspace").toByteArray()).object();
    // The level is carried over unchanged at 1.5, and limiterTruePeak reads as false in the
    // converted scene.
    EXPECT_EQ(v4.value("schema").toInt(), 4);
    EXPECT_EQ(v4.value("monitor").toObject().value("mic").toDouble(), 1.5);
    EXPECT_FALSE(v4.value("monitor").toObject().value("voice").toObject().value("limiterTruePeak").toBool());
}

TEST_F(Restore, AStoredActiveSceneResumesOnlyWithItsDocument)
{
    // An older layout named its active scene but kept no document for it: resuming it would run the plain
    // workspace under that scene's name and store it as that scene's document.
    const QByteArray layout1 = R"({"schema":1,"monitor":{"mic":1.5},"live":{}})";
    // Neither scene has a document: chat only exists in layout 1, radio only in layout 4. Resuming
    // needs the layout 5 entry.
    seed([&](QSettings &s) {
        s.setValue("panelScenes/active", "chat");
        s.setValue("panelScenes/v1/chat", layout1);
        s.setValue("panelScenes/v4/radio", compact(sceneSettingsJson(parv::Settings())));
    });
    {
        Runtime runtime(nullptr, false);
        EXPECT_TRUE(runtime.coreState().routingValid) << runtime.coreState().routingError.toStdString();
        EXPECT_EQ(runtime.coreState().activeScene, "workspace");
    }
    // Falling back to the plain workspace must leave chat as it was: the old bytes stay, and no
    // newer entry appears under its name.
    QSettings store = engineStore();
    EXPECT_EQ(store.value("panelScenes/v1/chat").toByteArray(), layout1);
    EXPECT_FALSE(store.contains("panelScenes/v4/chat"));
    EXPECT_FALSE(store.contains("panelScenes/v5/chat"));

    // The same store with radio as the active scene. A layout 4 scene without its document is not
    // enough either.
    seed([](QSettings &s) { s.setValue("panelScenes/active", "radio"); });
    Runtime runtime(nullptr, false);
    EXPECT_EQ(runtime.coreState().activeScene, "workspace");
}

// Edits go in through commands, the runtime is destroyed, and a second one has to come up with the
// same document, scene and switches from the store alone.
TEST_F(Restore, SaveRestartRestoreRoundTrip)
{
    QJsonObject document;
    QJsonObject scene;
    QJsonObject state;
    {
        Runtime runtime(nullptr, false);
        // A document with every source, so that each bus level lives in the document too, on channels at
        // the templates' gain rather than at 0 dB, so that a level is only restored if the sends make up for it.
        QJsonObject start = SessionModel::defaults();
        QJsonArray channels = start.value("channels").toArray();
        // Array elements come out as copies, so each changed channel is put back at its index.
        for (qsizetype i = 0; i < channels.size(); ++i) {
            QJsonObject channel = channels.at(i).toObject();
            channel.insert("gainDb", -1.938200260161128);
            channels.replace(i, channel);
        }
        start.insert("channels", channels);
        // The document is committed through the dispatcher like any client edit, so the levels set
        // below apply to it.
        const QJsonObject commit{{"document", start}, {"schemaVersion", 5}};
        ASSERT_TRUE(runtime.command("sessionCommit", commit).value("ok").toBool());
        // The entries of a braced list are evaluated in order, so the commands run from top to
        // bottom.
        const QJsonObject answers[] = {
            runtime.command("set", {{"path", "live.music"}, {"value", 0.25}}),
            runtime.command("set", {{"path", "live.mic"}, {"value", 1.25}}),
            runtime.command("set", {{"path", "monitor.master"}, {"value", 0.5}}),
            runtime.command("set", {{"path", "micMuted"}, {"value", true}}),
            runtime.command("set", {{"path", "previewLive"}, {"value", true}}),
            runtime.command("voicePatch", {{"bus", "live"}, {"values", QJsonObject{{"gain", 1.5}, {"duckHoldMs", 100}}}}),
        };
        for (const QJsonObject &answer : answers)
            EXPECT_EQ(answer, (QJsonObject{{"ok", true}, {"error", ""}}));
        // What the restart is measured against has to be taken here, while the first runtime still
        // exists.
        document = runtime.sessionState().model.document();
        scene = runtime.sceneSettings();
        state = runtime.snapshot();
        // The snapshot and the scene settings are two views of the same live bus and must agree
        // before either serves as a reference.
        EXPECT_EQ(state.value("live").toObject(), scene.value("live").toObject());
        // The runtime goes away within the 300 ms after the last edit: the scene is saved on the way out.
    }
    // Declared only after the first scope has closed, because the store is complete only once the
    // last save of the first runtime is done.
    Runtime restarted(nullptr, false);
    const CoreState &core = restarted.coreState();
    EXPECT_TRUE(core.routingValid) << core.routingError.toStdString();
    EXPECT_EQ(restarted.sessionState().model.document(), document);
    EXPECT_EQ(restarted.sceneSettings(), scene);
    EXPECT_FLOAT_EQ(core.settings.live.mic, 1.25f);
    EXPECT_FLOAT_EQ(core.settings.live.music, 0.25f);
    EXPECT_TRUE(core.settings.micMuted);
    EXPECT_TRUE(core.settings.previewLive);
    const QJsonObject again = restarted.snapshot();
    // Only the entries a restart has to bring back are compared, one at a time so that a failure
    // names its key.
    for (const char *key : {"monitor", "live", "micMuted", "previewLive", "outputMuted", "emergency", "scene",
                            "sidechainAudition", "session"})
        EXPECT_EQ(again.value(key), state.value(key)) << key;
}

// A level is not stored by itself: the send has to make up for the channel's gain, and its gain is
// limited. Level 0.25 is about -12 dB, so on a channel at -20 dB the send needs about +8 dB on top
// of the default channel gain, which fits under +12 dB.
TEST_F(Restore, AnAcknowledgedLevelIsTheLevelARestartRestores)
{
    // The microphone channel at a chosen gain, then "monitor.mic" set: either the level is refused (the
    // document's send cannot carry it) and nothing changes, or it plays, stores and restores as set.
    struct Case
    {
        double channelDb;
        double level;
        bool carried;
    };
    // Without a document channel gain the send carries +12 dB at most: 10^((12 + c - 0) / 20) with the
    // default channel's gain c folded in decides the largest level.
    const double defaultChannelDb = SessionModel::defaults().value("channels").toArray().at(0).toObject().value("gainDb").toDouble();
    // The largest level a channel at -20 dB can carry. If the default gain were 0 dB this would be
    // 10^(-8 / 20), about 0.398.
    const double largest = [&](double channelDb) { return std::pow(10.0, (12.0 + channelDb - defaultChannelDb) / 20.0); }(-20.0);
    // The factors 1.001 and 0.999 sit just on either side of that limit. At -120 dB even a level
    // of 0.001, which is -60 dB, would need some +60 dB from the send, so only silence passes.
    const Case cases[] = {
        {-20.0, 1.5, false},          // the reported fault: +21.6 dB would be needed
        {-20.0, largest * 1.001, false},
        {-20.0, largest * 0.999, true}, // just inside the send's limit
        {-20.0, 0.25, true},
        {-20.0, 0.0, true},           // silence is always carried
        {0.0, 2.0, true},             // the largest level on a 0 dB channel
        {0.0, 1.5, true},
        {18.0, 2.0, true},            // the channel's upper limit
        {18.0, 0.001, true},
        {-120.0, 0.0, true},          // the channel's lower limit carries only silence
        {-120.0, 0.001, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channelDb << " dB, level " << c.level);
        parv::testing::clearEngineStore();
        // Kept outside the scope, because it is compared again after the restart.
        float before = 0;
        {
            Runtime runtime(nullptr, false);
            const QJsonObject edit{{"action", "channel.update"}, {"id", "channel-mic"},
                                   {"patch", QJsonObject{{"gainDb", c.channelDb}}}};
            ASSERT_TRUE(runtime.command("sessionEdit", edit).value("ok").toBool());
            // Read after the channel edit, so it is the level a refused set has to leave in place.
            before = runtime.coreState().settings.monitor.mic;
            const QJsonObject document = runtime.sessionState().model.document();
            const QJsonObject answer = runtime.command("set", {{"path", "monitor.mic"}, {"value", c.level}});
            EXPECT_EQ(answer.value("ok").toBool(), c.carried) << answer.value("error").toString().toStdString();
            // A refusal must leave both the document and the level exactly as they were, not set
            // to the nearest level that would fit.
            if (!c.carried) {
                EXPECT_EQ(answer.value("error").toString(), "当前通道增益下无法达到该电平，请先调高通道增益");
                EXPECT_EQ(runtime.sessionState().model.document(), document);
                EXPECT_EQ(runtime.coreState().settings.monitor.mic, before);
            } else {
                EXPECT_FLOAT_EQ(runtime.coreState().settings.monitor.mic, float(c.level));
            }
            // Saved explicitly in both outcomes, so that the restart also reads the store after a
            // refusal.
            ASSERT_TRUE(runtime.command("sceneSave", {}).value("ok").toBool());
        }
        Runtime restarted(nullptr, false);
        EXPECT_TRUE(restarted.coreState().routingValid);
        const float restored = restarted.coreState().settings.monitor.mic;
        // The restored level has gone through decibel gains and back, hence a tolerance: relative
        // above 1, so 2e-6 at level 2, and an absolute 1e-6 below. A refused level must come back
        // as the earlier one.
        if (c.carried)
            EXPECT_NEAR(restored, c.level, 1e-6 * std::max(1.0, c.level));
        else
            EXPECT_FLOAT_EQ(restored, before);
    }
}

// While the marker stands, changes that need the store are refused with the marker's text. A scene
// save is the way out.
TEST_F(Restore, ALeftoverRoutingMarkerRefusesUnstorableChangesUntilASceneSave)
{
    // What a kill inside a routing write leaves: the marker beside the values of a finished earlier run.
    {
        Runtime runtime(nullptr, false);
        ASSERT_EQ(runtime.command("set", {{"path", "live.mic"}, {"value", 0.25}}).value("ok"), true);
        ASSERT_EQ(runtime.command("sceneSave", {}).value("ok"), true);
    }
    // Added to the values of the finished run above, so the marker is the only thing wrong with
    // this store.
    seed([](QSettings &s) { s.setValue("devices/routingWritePendingV1", true); });

    const QString marker = "上次设备绑定保存未完成，已保留配置并关闭自动启动";
    {
        Runtime runtime(nullptr, false);
        // A reference, so the checks further down see the state after each command and not a copy
        // from the start.
        const CoreState &core = runtime.coreState();
        ASSERT_FALSE(core.routingValid);
        ASSERT_EQ(core.routingError, marker);
        // Taken after the start, so a difference can only come from the commands that follow.
        const QByteArray stored = storeBytes();
        // Nothing is acknowledged that could not be stored...
        const std::pair<const char *, QJsonObject> refused[] = {
            {"set", {{"path", "live.mic"}, {"value", 0.5}}},
            {"voicePatch", {{"bus", "live"}, {"values", QJsonObject{{"gain", 1.5}}}}},
            {"copyVoice", {{"from", "live"}, {"to", "monitor"}}},
            {"scene", {{"name", "radio"}}},
            {"sceneReset", {}},
        };
        for (const auto &[op, args] : refused)
            EXPECT_EQ(runtime.command(op, args), (QJsonObject{{"ok", false}, {"error", marker}})) << op;
        // The refused set asked for 0.5; the level must still be the 0.25 of the earlier run.
        EXPECT_FLOAT_EQ(core.settings.live.mic, 0.25f);
        EXPECT_EQ(storeBytes(), stored);
        // ...but the microphone mute, a safety switch, still applies at once.
        EXPECT_TRUE(runtime.command("set", {{"path", "micMuted"}, {"value", true}}).value("ok").toBool());
        EXPECT_TRUE(core.settings.micMuted);

        // An explicit save rewrites the routing in one guarded write: the marker goes, scenes work again.
        EXPECT_EQ(runtime.command("sceneSave", {}).value("ok"), true);
        EXPECT_TRUE(core.routingValid);
        EXPECT_TRUE(core.routingError.isEmpty());
        // Opened afresh while the runtime is alive, so the marker is gone from the store itself
        // and not just from memory.
        EXPECT_FALSE(engineStore().contains("devices/routingWritePendingV1"));
        // Commands refused above are accepted now, without a restart in between.
        EXPECT_EQ(runtime.command("scene", {{"name", "radio"}}).value("ok"), true);
        EXPECT_EQ(runtime.command("set", {{"path", "live.mic"}, {"value", 0.5}}).value("ok"), true);
    }
    Runtime restarted(nullptr, false);
    EXPECT_TRUE(restarted.coreState().routingValid) << restarted.coreState().routingError.toStdString();
    // Radio is resumed this time, unlike in AStoredActiveSceneResumesOnlyWithItsDocument, where
    // only a layout 4 entry was stored for it.
    EXPECT_EQ(restarted.coreState().activeScene, "radio");
}

// A save clears the routing error only where the marker is the sole reason for it. With a second
// fault the save itself is refused and the marker stays stored.
TEST_F(Restore, OnlyTheLeftoverMarkerIsClearedByASave)
{
    // A marker and an unusable initialization marker: the routing stays untrusted whatever is saved.
    seed([](QSettings &s) {
        s.setValue("devices/routingWritePendingV1", true);
        s.setValue("devices/routingInitializedV1", "no");
    });
    Runtime runtime(nullptr, false);
    // With both faults present the initialization mark is the one reported, and the save must
    // answer with that same text.
    const QString error = runtime.coreState().routingError;
    EXPECT_EQ(error, "保存的设备初始化标记无效，已保留原配置");
    EXPECT_EQ(runtime.command("sceneSave", {}), (QJsonObject{{"ok", false}, {"error", error}}));
    EXPECT_TRUE(engineStore().contains("devices/routingWritePendingV1"));
}
