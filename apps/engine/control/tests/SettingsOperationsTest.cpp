// "set", "voicePatch" and "copyVoice" through the dispatcher: replies, what the settings become, what is
// persisted, and the scene save that follows 300 ms after the last edit.

#include "base/DiscoveryMode.h"
#include "devices/AudioLifecycle.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/Runtime.h"
#include "session/SettingsPaths.h"
#include "runtime/tests/EngineStore.h"
#include "runtime/tests/FreshRuntime.h"
#include "runtime/tests/EventLoopSpin.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

using namespace parv::engine;
using parv::testing::engineStore;

namespace {

// Each test sends a command to an in-process runtime supplied by FreshRuntime, then compares up to
// three things: the reply, the settings the runtime now holds, and what a QSettings reader finds
// in the engine store. Checks made without running the event loop see what the command did at
// once. The delayed scene save needs wait() or the destruction of the runtime, and the background
// store needs polling.
class SettingsOperations : public ::testing::Test, protected parv::testing::FreshRuntime
{
protected:
    QJsonObject run(const QString &op, const QJsonObject &args) { return runtime->command(op, args); }
    // This is a reference into the runtime's own state, so it shows each accepted change without
    // being fetched again. It must not be used after runtime.reset().
    const parv::Settings &settings() { return runtime->coreState().settings; }
};

// Replies are compared as whole objects, so an additional key in a reply fails a test just as a
// wrong value does.
const QJsonObject accepted{{"ok", true}, {"error", ""}};

QJsonObject refused(const QString &error)
{
    return {{"ok", false}, {"error", error}};
}

// Waits in a nested event loop, because timers on this thread, such as the one behind the delayed
// scene save, cannot fire during a plain sleep.
void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

// The rows run in order against one runtime, so each starts from what the accepted rows before it
// left behind.
TEST_F(SettingsOperations, SetRepliesPathByPath)
{
    struct Case
    {
        QString path;
        QJsonValue value;
        QJsonObject reply;
    };
    // Types are strict: a switch refuses 1 and "true", and a number refuses "x". Limits belong to
    // the path: monitor.master takes 1 but not 1.01, while live.voice.gain takes 1.5. An unknown
    // field inside a voice is reported by its bare name, "nosuch", whereas an unknown path is
    // reported in full, "bus2.mic".
    const Case cases[] = {
        {"live.music", 1e-7, accepted}, // an inaudible level still fits the document's gain floor
        {"live.music", 0, accepted},
        {"live.music", 2.5, refused("数值超出范围：live.music")},
        {"monitor.master", 1.01, refused("数值超出范围：monitor.master")},
        {"monitor.master", 1, accepted},
        {"live.duck", true, accepted},
        {"live.duck", 1, refused("需要布尔值：live.duck")},
        {"monitor.duckDetector", 0.5, refused("闪避检测器应为峰值 0 或 RMS 1")},
        {"live.voice.gain", 1.5, accepted},
        {"live.voice.gain", "x", refused("参数类型或范围无效：gain")},
        {"live.voice.nosuch", 1, refused("未知处理参数：nosuch")},
        {"live.voice.gateSidechainHPHz", 1000, accepted},
        {"outputMuted", true, accepted},
        {"outputMuted", "true", refused("需要布尔值")},
        {"previewLive", true, accepted},
        {"sidechainAudition", 2, accepted},
        {"sidechainAudition", 7, refused("旁链监听模式应为 0 至 6 的整数")},
        {"emergency", false, refused("未知参数：emergency")},
        {"bus2.mic", 1, refused("未知参数：bus2.mic")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run("set", {{"path", c.path}, {"value", c.value}}), c.reply) << qPrintable(c.path);
    // A "path" that is not a string reads as the empty path.
    EXPECT_EQ(run("set", {{"path", 3}, {"value", 1}}), refused("未知参数："));
    // Three rows wrote this path: 1e-7 and 0 were accepted, then 2.5 was refused, so the 0 has to
    // remain.
    EXPECT_EQ(settings().live.music, 0.0f);
    EXPECT_FALSE(settings().live.duck);
    // The text "true" was refused after the boolean true had been accepted, and the refusal must
    // not reset the switch.
    EXPECT_TRUE(settings().outputMuted);
}

TEST_F(SettingsOperations, ARefusedApplyChangesNothing)
{
    // Each field is in range, but the pair is not: the voice check of the apply refuses the copy.
    ASSERT_EQ(run("set", {{"path", "live.voice.gateSidechainLPHz"}, {"value", 1000}}), accepted);
    // Taken after the accepted edit, so the high cut of 1000 belongs to the state that the refusal
    // has to preserve.
    const QJsonObject before = runtime->sceneSettings();
    // Equal frequencies are already refused: with the high cut at 1000, a low cut of 1000 is not
    // strictly below it. The same path and value are accepted in SetRepliesPathByPath, where the
    // high cut was not lowered first.
    EXPECT_EQ(run("set", {{"path", "live.voice.gateSidechainHPHz"}, {"value", 1000}}), refused("低切频率必须低于高切频率"));
    EXPECT_EQ(runtime->sceneSettings(), before);
}

// No event loop runs between the edits and the store reads, so the stored mute flag cannot come
// from the delayed scene save; "set" itself has to write it.
TEST_F(SettingsOperations, MicrophoneMuteIsPersistedAtOnce)
{
    // Starts an audition so that the mute has something to end: the mode must go from 4 to 0 as a
    // side effect of micMuted.
    ASSERT_EQ(run("set", {{"path", "sidechainAudition"}, {"value", 4}}), accepted);
    ASSERT_EQ(run("set", {{"path", "micMuted"}, {"value", true}}), accepted);
    EXPECT_TRUE(settings().micMuted);
    EXPECT_EQ(settings().sidechainAudition, 0);
    EXPECT_EQ(engineStore().value("safety/userMicMuted").toString(), "true");
    // Mode 3 lies within the 0 to 6 that the path accepts, so the refusal comes from the mute
    // alone.
    EXPECT_EQ(run("set", {{"path", "sidechainAudition"}, {"value", 3}}), refused("静音锁定期间不能开启旁链监听"));
    ASSERT_EQ(run("set", {{"path", "micMuted"}, {"value", false}}), accepted);
    EXPECT_EQ(engineStore().value("safety/userMicMuted").toString(), "false");
    const QJsonObject state = runtime->snapshot();
    EXPECT_EQ(state.value("micMuted"), QJsonValue(false));
}

TEST_F(SettingsOperations, VoicePatchSetsDuckAndVoicePathsOrNothing)
{
    // One values object can mix both kinds of key: duckHoldMs lands on the bus itself, gain on the
    // voice inside it.
    ASSERT_EQ(run("voicePatch", {{"bus", "live"}, {"values", QJsonObject{{"duckHoldMs", 100}, {"gain", 5}}}}), accepted);
    EXPECT_EQ(settings().live.duckHoldMs, 100.0f);
    EXPECT_EQ(settings().live.voice.gain, 5.0f);

    // The baseline holds the accepted 100 and 5, and the refusals that follow are all measured
    // against it.
    const QJsonObject before = runtime->sceneSettings();
    const QString shape = "处理参数需要 monitor/live 目标和非空 values";
    // Bus names are case-sensitive, so "Monitor" is no target. An empty values object and an
    // additional top-level key get the same reply as a wrong bus.
    EXPECT_EQ(run("voicePatch", {{"bus", "Monitor"}, {"values", QJsonObject{{"gain", 1}}}}), refused(shape));
    EXPECT_EQ(run("voicePatch", {{"bus", "live"}, {"values", QJsonObject{}}}), refused(shape));
    EXPECT_EQ(run("voicePatch", {{"bus", "live"}, {"values", QJsonObject{{"gain", 1}}}, {"x", 1}}), refused(shape));
    // Keys are single field names; a dotted path, which "set" would take, is refused here with its
    // own message.
    EXPECT_EQ(run("voicePatch", {{"bus", "live"}, {"values", QJsonObject{{"a.b", 1}}}}), refused("非法处理参数"));
    // The first key applies, the second fails: nothing is applied.
    EXPECT_EQ(run("voicePatch", {{"bus", "live"}, {"values", QJsonObject{{"duckHoldMs", 50}, {"gain", 99}}}}),
              refused("参数类型或范围无效：gain"));
    // QJsonObject keeps its keys sorted, so duckHoldMs is handled before gain. If the patch wrote
    // straight into the live settings, the hold time would now read 50 instead of 100.
    EXPECT_EQ(runtime->sceneSettings(), before);
}

// Three values show the extent of the copy: ratio from the voice chain and duckHoldMs from the
// ducking must arrive from monitor, while the mic level set on live beforehand must survive.
TEST_F(SettingsOperations, CopyVoiceCopiesChainAndDuckingOnly)
{
    ASSERT_EQ(run("voicePatch", {{"bus", "monitor"}, {"values", QJsonObject{{"duckHoldMs", 100}, {"ratio", 7}}}}), accepted);
    ASSERT_EQ(run("set", {{"path", "live.mic"}, {"value", 1.5}}), accepted);
    ASSERT_EQ(run("copyVoice", {{"from", "monitor"}, {"to", "live"}}), accepted);
    EXPECT_EQ(settings().live.voice.ratio, 7.0f);
    EXPECT_EQ(settings().live.duckHoldMs, 100.0f);
    EXPECT_EQ(settings().live.mic, 1.5f);
    const QString message = "处理链复制需要不同的 monitor/live 来源和目标";
    // A copy onto the same bus and a missing target share one refusal, so a caller cannot tell
    // them apart by the text.
    EXPECT_EQ(run("copyVoice", {{"from", "live"}, {"to", "live"}}), refused(message));
    EXPECT_EQ(run("copyVoice", {{"from", "monitor"}}), refused(message));
}

TEST_F(SettingsOperations, TheSceneIsSavedAfterTheLastEdit)
{
    // Two edits 150 ms apart, looked at 200 ms after the last: 350 ms after the first, not yet saved. Judged only
    // on a round whose edits and look came within the 300 ms each was meant to: a busy machine can hold the test
    // back longer, and then the save is due. A new round edits to new values, so an earlier save cannot pass it.
    bool judged = false;
    for (int round = 0; round < 5 && !judged; ++round) {
        // Round 0 edits to 0.5 and then 0.25, round 1 to 0.45 and 0.225, and the last possible
        // round to 0.3 and 0.15, all within the range of monitor.master.
        const double value = 0.5 - 0.05 * round;
        ASSERT_EQ(run("set", {{"path", "monitor.master"}, {"value", value}}), accepted);
        QElapsedTimer sinceEdit;
        sinceEdit.start();
        // Read right after the first edit, while its save is still pending, so it holds whatever
        // the store had before this round.
        const QByteArray before = engineStore().value("panelScenes/v4/workspace").toByteArray();
        wait(150);
        // The limit is 280 rather than 300 because the clock starts after the command returns,
        // slightly later than the save delay it is compared with.
        const bool secondInTime = sinceEdit.elapsed() < 280;
        ASSERT_EQ(run("set", {{"path", "monitor.master"}, {"value", value / 2}}), accepted);
        // Restarted because the second edit must push the save back. Had the delay kept running
        // from the first edit, the save would fall due during the following wait, at 300 of the
        // 350 ms.
        sinceEdit.start();
        wait(200);
        const QByteArray now = engineStore().value("panelScenes/v4/workspace").toByteArray();
        // A late round is dropped without a verdict, since its save may rightly have happened
        // already.
        if (!secondInTime || sinceEdit.elapsed() >= 280)
            continue;
        EXPECT_EQ(now, before);
        judged = true;
    }
    // Without this, five late rounds would let the test pass with nothing checked.
    EXPECT_TRUE(judged) << "no round came within its 300 ms";
    // Together with the 200 ms already waited, this puts the look at least 600 ms after the last
    // edit, well past the delay.
    wait(400);
    const QByteArray saved = engineStore().value("panelScenes/v4/workspace").toByteArray();
    EXPECT_EQ(QJsonDocument::fromJson(saved).object(), runtime->sceneSettings());
}

TEST_F(SettingsOperations, DestructionSavesAnEditStillWaiting)
{
    ASSERT_EQ(run("set", {{"path", "live.master"}, {"value", 0.5}}), accepted);
    // The expected scene has to be copied now, as there is no runtime left to ask after the reset.
    const QJsonObject scene = runtime->sceneSettings();
    // The event loop has not run since the edit, so the delayed save cannot have fired and the
    // write must come from the destruction.
    runtime.reset();
    EXPECT_EQ(QJsonDocument::fromJson(engineStore().value("panelScenes/v4/workspace").toByteArray()).object(), scene);
}

TEST_F(SettingsOperations, DestructionDuringAnAudioChangeSavesNothing)
{
    ASSERT_EQ(run("set", {{"path", "live.master"}, {"value", 0.5}}), accepted);
    const QByteArray before = engineStore().value("panelScenes/v4/workspace").toByteArray();
    // With a prepare begun on the audio lifecycle, the destruction must skip the save that
    // DestructionSavesAnEditStillWaiting expects from the same edit.
    ASSERT_TRUE(runtime->coreState().lifecycle->beginPrepare().live());
    runtime.reset();
    EXPECT_EQ(engineStore().value("panelScenes/v4/workspace").toByteArray(), before);
}

TEST_F(SettingsOperations, ShutdownStoresTheSceneInTheBackgroundFirst)
{
    ASSERT_EQ(run("set", {{"path", "live.master"}, {"value", 0.5}}), accepted);
    // "shutdown" does not give its final answer here: the reply merely announces a pending
    // capture, and the outcome is filled into that capture's own reply later.
    ASSERT_TRUE(run("shutdown", {}).contains("pendingPluginCapture"));
    // The test keeps its own shared pointer because the runtime lets go of the capture once it is
    // finished, and the reply is read after that.
    const std::shared_ptr<parv::engine::PluginCapture> capture = PluginHostAccess(*runtime).capture();
    ASSERT_TRUE(capture && capture->store);
    // The capture advances when pollPluginCapture is called, so each turn of the loop polls once
    // and then checks whether the runtime has dropped it.
    ASSERT_TRUE(parv::testing::spinEventLoopUntil([&] {
        runtime->pollPluginCapture();
        return !PluginHostAccess(*runtime).capture();
    }));
    EXPECT_EQ(capture->reply.value("ok"), QJsonValue(true));
    EXPECT_EQ(capture->reply.value("stateSaved"), QJsonValue(true));
    // The background store has already written the waiting edit, so no delayed save may be left to
    // run after it.
    EXPECT_FALSE(runtime->coreState().sceneSaveTimer->isActive());
    EXPECT_EQ(QJsonDocument::fromJson(engineStore().value("panelScenes/v4/workspace").toByteArray()).object(),
              runtime->sceneSettings());
}

TEST_F(SettingsOperations, ShutdownWaitsForARunningStoreAndGoesAheadWithoutFreshState)
{
    // A hand-made store that is neither done nor successful stands for one in progress, which lets
    // the test decide exactly when it ends.
    auto running = std::make_shared<parv::engine::PluginSceneStore>();
    PluginHostAccess(*runtime).sceneStore() = running;
    // A second save is refused while a store is held, but "shutdown" is accepted in the same
    // situation and waits.
    EXPECT_EQ(run("sceneSave", {}), refused("插件状态保存尚未完成，请勿重复保存"));
    ASSERT_TRUE(run("shutdown", {}).contains("pendingPluginCapture"));
    const std::shared_ptr<parv::engine::PluginCapture> capture = PluginHostAccess(*runtime).capture();
    ASSERT_TRUE(capture && capture->store == running) << "the running store is waited for, not a second one";
    // The store is not done yet, so this poll has to leave the capture in place.
    runtime->pollPluginCapture();
    ASSERT_TRUE(PluginHostAccess(*runtime).capture());
    // The result is set before the done flag, since done is what tells a poller that the result
    // can be read.
    running->ok = true;
    running->done.store(true);
    runtime->pollPluginCapture();
    ASSERT_FALSE(PluginHostAccess(*runtime).capture());
    EXPECT_EQ(capture->reply.value("ok"), QJsonValue(true));
    // False although the running store succeeded: it began before the shutdown, so it does not
    // prove that the latest plugin state was saved. The exit still goes ahead with ok true, and
    // the warning carries the doubt.
    EXPECT_EQ(capture->reply.value("stateSaved"), QJsonValue(false));
    EXPECT_EQ(capture->reply.value("warning").toString(),
              "退出继续；未确认保存最新插件状态：插件控制或保存仍忙；已保留最近确认状态");
}

TEST_F(SettingsOperations, PreviewCopyIsStoredOnlyWhenItChanges)
{
    // One reader is kept for the whole test, so sync() is called before each look to pick up what
    // the runtime has written meanwhile.
    QSettings store = engineStore();
    ASSERT_EQ(run("set", {{"path", "live.master"}, {"value", 0.5}}), accepted);
    store.sync();
    // An edit to another field must not create the key. It appears once previewLive itself
    // changes, and without waiting for the scene save.
    EXPECT_FALSE(store.contains("devices/previewLiveV1"));
    ASSERT_EQ(run("set", {{"path", "previewLive"}, {"value", true}}), accepted);
    store.sync();
    EXPECT_EQ(store.value("devices/previewLiveV1").toString(), "true");
}

TEST_F(SettingsOperations, AMutedMicrophoneEndsTheAuditionEvenWhenRefused)
{
    CoreState &core = runtime->coreState();
    // The audition and the spectrum are planted directly in the state, so the test needs no
    // running audio to have something to end.
    core.auditionEffectId = "voice-live";
    core.auditionMode = 2;
    core.spectrum = QJsonObject{{"bands", 1}};
    parv::Settings next = core.settings;
    next.micMuted = true;
    // A dynamic band with filter type 3 makes the whole request invalid, while the mute in the
    // same request would be fine by itself.
    next.live.voice.eqDynamic[0] = true;
    next.live.voice.eqType[0] = 3;
    QString error;
    EXPECT_FALSE(runtime->configureSettings(next, error, false));
    EXPECT_EQ(error, "动态 EQ 仅支持 Bell 与 Shelf 滤波器");
    // The audition ends even though the call fails, so this step is not undone by the refusal,
    // while the mute itself is not taken over.
    EXPECT_TRUE(core.auditionEffectId.isEmpty());
    EXPECT_EQ(core.auditionMode, 0);
    EXPECT_FALSE(core.settings.micMuted);
    // Clearing the dynamic flag is enough to make the same request acceptable; type 3 may stay on
    // a band that is not dynamic. The accepted mute then empties the spectrum as well.
    next.live.voice.eqDynamic[0] = false;
    ASSERT_TRUE(runtime->configureSettings(next, error, false));
    EXPECT_TRUE(core.spectrum.isEmpty());
}
