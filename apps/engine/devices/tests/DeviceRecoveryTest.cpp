// Automatic device recovery on an in-process runtime without audio: when arming is refused, what an armed
// record holds, the poll's identity and staleness checks, the operations that cancel it, the report, and
// the plug-in readiness the recovery shares with arming.

#include "control/ControlState.h"
#include "control/OperationTable.h"
#include "devices/AudioDeviceRequest.h"
#include "devices/DeviceRecovery.h"
#include "audio/RunSafety.h"
#include "devices/tests/DevicesTestApplication.h"
#include "devices/tests/FakeIsolatedPlugin.h"
#include "runtime/PluginInstance.h"
#include "plugins/PluginRunSafety.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/ControlledRuntime.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace parv::engine;
using parv::audio::RunSafety;
using parv::plugins::PluginStatus;
using parv::testing::FakeIsolatedPlugin;

namespace {

// A runtime with a connected controller whose audio broke: the minimum an arming accepts.
class Recovery : public ::testing::Test {
public:
    // A private settings store: tests running side by side must not see each other's routing.
    static void SetUpTestSuite() { parv::testing::installDevicesTestApplication(); }

    // Owner generation 4 reappears in later tests: as the owner an armed record must hold, and as
    // the third value of a microphone ticket that is accepted. Changing it here means changing
    // those expectations too.
    void SetUp() override
    {
        parv::testing::fakeController(runtime, 4);
        // With the emergency mute on, an arming for a plain device change is refused, so the
        // fixture has to start with it off.
        core.settings.emergency = false;
        core.routingInitialized = false; // whatever the store says
        // These endpoint ids are invented. The in-process runtime has an empty inventory, so a
        // recovery that looks for them keeps waiting for devices, which one of the tests below
        // relies on.
        request.audioMode = QStringLiteral("shared");
        request.input = QStringLiteral("mic-1");
        request.monitor = QStringLiteral("speakers-1");
        request.output = QStringLiteral("live-1");
    }

    // Overwrites flags, token and epoch together in one modify call. The flags are assigned, not
    // merged: a test that wants a latched fault on a stopped engine must pass Stopped | Fault, and
    // passing Fault alone drops Stopped.
    void setWord(std::uint8_t flags, std::uint32_t token, std::uint32_t epoch)
    {
        core.runSafety->modify([&](RunSafety::State &s) {
            s.flags = flags;
            s.gateToken = token;
            s.faultEpoch = epoch;
            return true;
        });
    }

    // Dereferences without a check, so call it only once a record exists. A cancelled record still
    // exists and can be read; status() and message() go through the snapshot and also work with no
    // record.
    Runtime::DeviceRecovery &record() { return *core.deviceRecovery; }
    QString status() { return runtime.deviceRecoverySnapshot().value("status").toString(); }
    QString message() { return runtime.deviceRecoverySnapshot().value("message").toString(); }

    // One poll step now, whatever the pacing says.
    void pollNow()
    {
        // A due time of 0 has already passed, so the step is not skipped as too early. The guard
        // lets the helper run when no recovery was ever armed.
        if (core.deviceRecovery)
            record().nextPollAt = 0;
        runtime.pollDeviceRecovery();
    }

    // The runtime must stay declared first: members are initialized in declaration order, and both
    // core and hostState are built from it. They are also destroyed before it.
    Runtime runtime{nullptr, false};
    CoreState &core = runtime.coreState();
    PluginHostAccess hostState{runtime};
    AudioDeviceRequest request;
};

} // namespace

// Table test of the arming conditions. Each row spoils one part of an otherwise acceptable state
// and checks the return value and the active state together, since a refusal must not leave a live
// record behind.
TEST_F(Recovery, ArmingIsRefusedUnlessItsIdentityHolds)
{
    // withRequest selects between the fixture's request and a null pointer, while control and
    // native are passed on as the second and third arguments of armDeviceRecovery. An empty setup
    // leaves the baseline state as it is.
    struct Row {
        const char *name;
        std::function<void(Recovery &)> setup;
        bool withRequest;
        bool control;
        bool native;
        bool armed;
    };
    // Some rows come in pairs that differ in one argument. The same panic word (token 5, epoch 3)
    // refuses a device change but accepts a control fault, and the emergency mute refuses a device
    // change but accepts a native fault. The last two rows pass no request, and neither has an
    // initialized routing that could stand in for it.
    const Row rows[] = {
        {"a failed start with a request", {}, true, false, false, true},
        {"no controller", [](Recovery &t) { t.runtime.controlState().controller.clear(); }, true, false, false, false},
        {"owner generation 0", [](Recovery &t) { t.runtime.controlState().ownerGeneration = 0; }, true, false, false,
         false},
        {"routing not trusted", [](Recovery &t) { t.core.routingValid = false; }, true, false, false, false},
        {"gate token exhausted", [](Recovery &t) { t.setWord(RunSafety::Stopped, RunSafety::ExhaustedToken, 3); },
         true, true, false, false},
        {"fault epoch exhausted", [](Recovery &t) { t.setWord(RunSafety::Stopped, 5, RunSafety::ExhaustedEpoch); },
         true, true, false, false},
        {"panic, device change", [](Recovery &t) { t.setWord(RunSafety::UserPanic, 5, 3); }, true, false, false,
         false},
        {"panic, control fault", [](Recovery &t) { t.setWord(RunSafety::UserPanic, 5, 3); }, true, true, false, true},
        {"emergency mute, device change", [](Recovery &t) { t.core.settings.emergency = true; }, true, false, false,
         false},
        {"emergency mute, native fault", [](Recovery &t) { t.core.settings.emergency = true; }, true, false, true,
         true},
        {"no request and no audio", {}, false, false, false, false},
        {"no request, audio running, routing never initialized", [](Recovery &t) { t.core.running = true; }, false,
         false, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Recovery &t = *this;
        // Each row on a fresh runtime with the fixture's identity.
        t.core.deviceRecovery.reset();
        // Undoes the rows that clear the controller or set the owner generation to 0; without this
        // the rows after them would be refused for the wrong reason.
        parv::testing::fakeController(t.runtime, 4);
        t.core.routingValid = true;
        t.core.routingInitialized = false;
        t.core.running = false;
        t.core.settings.emergency = false;
        // Also replaces the exhausted token and epoch or the panic flag a previous row may have
        // left in the word.
        t.setWord(RunSafety::Stopped, 5, 3);
        // Calling an empty std::function throws, and two rows have no setup.
        if (row.setup)
            row.setup(t);
        EXPECT_EQ(t.runtime.armDeviceRecovery(row.withRequest ? &t.request : nullptr, row.control, row.native),
                  row.armed);
        // The record was reset at the top of the loop, so an active recovery here can only come
        // from this row's arming.
        EXPECT_EQ(t.runtime.deviceRecoveryActive(), row.armed);
    }
}

// Follows one record from its arming through a repeated arming, a cancel and a replacement,
// checking what is captured each time and what is left alone.
TEST_F(Recovery, AnArmedRecordReplaysTheStartItStandsFor)
{
    // No Fault flag is set, so the fault this recovery answers has not been counted yet. The
    // record therefore expects epoch 3 + 1 = 4.
    setWord(RunSafety::Stopped, 5, 3);
    // Different values for the routing and the session revision, so that a record mixing up the
    // two would fail the checks below.
    core.routingRevision = 9;
    runtime.sessionState().revision = 12;
    ASSERT_TRUE(runtime.armDeviceRecovery(&request, false, false));
    // A routing never initialized: the failed start's own endpoints, not an automatic choice.
    EXPECT_EQ(record().intent,
              QJsonObject({{"mode", "shared"}, {"input", "mic-1"}, {"monitor", "speakers-1"}, {"output", "live-1"},
                           {"routing", QJsonObject{{"intent", "initialize"}, {"revision", 9}, {"automatic", false}}}}));
    EXPECT_EQ(record().owner, 4u);
    EXPECT_EQ(record().sessionRevision, 12u);
    EXPECT_EQ(record().routingRevision, 9u);
    EXPECT_EQ(record().faultEpoch, 4u) << "the fault that follows the arming advances the epoch";
    EXPECT_EQ(status(), "waiting-device");
    EXPECT_EQ(message(), "正在识别可用设备，原设备偏好已保留");

    // Arming again changes nothing.
    record().attempts = 2;
    // This call differs from the first in its request and its control argument. A record rebuilt
    // from it would have 0 attempts and controlRecovery set; the kept one still has 2 and false.
    EXPECT_TRUE(runtime.armDeviceRecovery(nullptr, true, false));
    EXPECT_EQ(record().attempts, 2u);
    EXPECT_FALSE(record().controlRecovery);

    // An ended record is replaced by the next arming; a latched fault is the one the recovery answers.
    runtime.cancelDeviceRecovery(QStringLiteral("测试"), false);
    // Here the fault is already latched, so its epoch is taken unchanged: 7 stays 7, whereas the
    // unlatched 3 above became 4.
    setWord(RunSafety::Stopped | RunSafety::Fault, 5, 7);
    // With an initialized routing the intent becomes a restore that carries just the mode and an
    // automatic choice. The endpoints of the request, though passed again, no longer appear in it.
    core.routingInitialized = true;
    core.audioMode = QStringLiteral("shared");
    ASSERT_TRUE(runtime.armDeviceRecovery(&request, true, false));
    EXPECT_EQ(record().faultEpoch, 7u);
    // The earlier record had 2 attempts; 0 shows that a new one was made instead of the ended one
    // being revived.
    EXPECT_EQ(record().attempts, 0u);
    EXPECT_EQ(record().intent,
              QJsonObject({{"mode", "shared"},
                           {"routing", QJsonObject{{"intent", "restore"}, {"revision", 9}, {"automatic", true}}}}));
    EXPECT_EQ(message(), "音频运行故障，正在重建；静音和路由保持不变");
}

// The same report is reachable directly and as autoRecovery inside the full snapshot, and both
// must agree. The attempt limit is reported as 3 even before there is a record.
TEST_F(Recovery, ReportWithoutAndWithARecord)
{
    EXPECT_EQ(runtime.deviceRecoverySnapshot(),
              QJsonObject({{"status", "idle"}, {"attempts", 0}, {"maxAttempts", 3}, {"message", ""}}));
    // value() returns a QJsonValue, so the expected object is wrapped to compare like with like.
    EXPECT_EQ(runtime.snapshot().value("autoRecovery"), QJsonValue(runtime.deviceRecoverySnapshot()));
    EXPECT_EQ(runtime.snapshot().value("micRecoveryPending"), QJsonValue(false));
    ASSERT_TRUE(runtime.armDeviceRecovery(&request, false, false));
    record().attempts = 2;
    runtime.cancelDeviceRecovery(QStringLiteral("用户操作已取消待恢复请求"), true);
    // An ended recovery keeps reporting its outcome.
    EXPECT_EQ(runtime.snapshot().value("autoRecovery"),
              QJsonValue(QJsonObject(
                  {{"status", "cancelled"}, {"attempts", 2}, {"maxAttempts", 3}, {"message", "用户操作已取消待恢复请求"}})));
}

// Every step before the pacing gives up when what the recovery relied on changed.
TEST_F(Recovery, PollGivesUpWhenItsIdentityOrItsRevisionsMove)
{
    // The three texts tell which check ended the recovery. Comparing the message, not just the
    // cancelled status, keeps a row from passing because some other check happened to fire first.
    const QString identity = "安全状态或控制连接已改变，自动恢复已取消";
    const QString stale = "配置或故障身份已改变，自动恢复已取消";
    const QString revoked = "确认的音频身份已改变，自动恢复结果已撤销";
    // change runs after the arming and after the expected fault, so it is the one difference
    // between a recovery that could go on and the cancelled one.
    struct Row {
        const char *name;
        std::function<void(Recovery &)> change;
        QString message;
    };
    // The baseline before each change is token 5 and epoch 4, with the owner generation at 4. The
    // panic and exhausted-token rows keep epoch 4 so that the epoch is not what trips them, while
    // "another fault" moves it to 5 and counts as stale.
    const Row rows[] = {
        {"controller gone", [](Recovery &t) { t.runtime.controlState().controller.clear(); }, identity},
        {"another controller", [](Recovery &t) { t.runtime.controlState().ownerGeneration = 5; }, identity},
        {"routing untrusted", [](Recovery &t) { t.core.routingValid = false; }, identity},
        {"emergency mute", [](Recovery &t) { t.core.settings.emergency = true; }, identity},
        {"panic", [](Recovery &t) { t.setWord(RunSafety::Fault | RunSafety::UserPanic, 5, 4); }, identity},
        {"token exhausted", [](Recovery &t) { t.setWord(RunSafety::Fault, RunSafety::ExhaustedToken, 4); }, identity},
        {"routing revision", [](Recovery &t) { t.runtime.advanceRoutingRevision(); }, stale},
        {"session revision", [](Recovery &t) { ++t.runtime.sessionState().revision; }, stale},
        {"another fault", [](Recovery &t) { t.setWord(RunSafety::Fault, 5, 5); }, stale},
        {"audio runs without this recovery's start", [](Recovery &t) {
             // The epoch stays at the expected 4 and the revisions are untouched, so the record is
             // not stale. Audio running with the fault gone is what revokes the result.
             t.setWord(RunSafety::Stopped, 5, 4);
             t.core.running = true;
         }, revoked},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the record the previous row ended. The routing and session revisions are not set
        // back: each arming captures the current ones, so a row that advanced them does no harm to
        // the next.
        core.deviceRecovery.reset();
        parv::testing::fakeController(runtime, 4);
        core.routingValid = true;
        core.running = false;
        core.settings.emergency = false;
        // Epoch 3 without a fault makes the record expect 4, which the word written after the
        // arming then delivers.
        setWord(RunSafety::Stopped, 5, 3);
        ASSERT_TRUE(runtime.armDeviceRecovery(&request, false, false));
        setWord(RunSafety::Stopped | RunSafety::Fault, 5, 4); // the fault the arming expected
        // Must come after the arming: a change made earlier would be captured as the starting
        // state or would refuse the arming.
        row.change(*this);
        pollNow();
        EXPECT_EQ(status(), "cancelled");
        EXPECT_EQ(message(), row.message);
        EXPECT_FALSE(runtime.deviceRecoveryActive());
    }
}

// The failed start's endpoints are not in the (empty) inventory of this runtime.
TEST_F(Recovery, MissingDevicesKeepItWaitingWithoutAttempts)
{
    core.inventoryComplete = true; // an applied inventory that is still the empty one
    setWord(RunSafety::Stopped, 5, 3);
    ASSERT_TRUE(runtime.armDeviceRecovery(&request, false, false));
    // Delivers the epoch the record expects, so the polls below get past the staleness check and
    // reach the search for devices.
    setWord(RunSafety::Stopped | RunSafety::Fault, 5, 4);
    // Before its time the step does nothing.
    record().status = "preparing";
    // Polls directly, not through pollNow(), so the pacing still applies. "preparing" serves as a
    // marker that a step which really ran would overwrite with "waiting-device".
    runtime.pollDeviceRecovery();
    EXPECT_EQ(status(), "preparing");
    // Three rounds equal the attempt limit. If waiting for a device used up attempts, the recovery
    // would be at its limit by now; instead the count stays at 0 and it remains active.
    for (int i = 0; i < 3; ++i) {
        pollNow();
        EXPECT_EQ(status(), "waiting-device");
        EXPECT_EQ(message(), "等待可用设备连接或格式确认，原设备偏好已保留");
        EXPECT_EQ(record().attempts, 0u);
        EXPECT_TRUE(runtime.deviceRecoveryActive());
    }
}

// The dispatcher cancels an active recovery before any other gate for exactly these operations.
TEST_F(Recovery, UserOperationsCancelItBeforeTheyRun)
{
    // Written out by hand instead of being derived from the gate bits, so that a changed bit in
    // the operation table shows up as a difference.
    const char *cancelling[] = {"start", "audioRecover", "stop", "panic", "shutdown", "set", "sessionEdit",
        "sessionCommit", "sourceTransfer", "sourceInputBind", "sourceInputUnbind", "sessionBind", "sessionUnbind",
        "monitorSelect", "previewSelect", "scene", "sceneReset", "preset", "pluginParameter", "pluginRecover",
        "effectProposal", "tuningApply", "sessionUndo", "sessionRedo", "effectAB", "copyVoice", "voicePatch",
        "tuningReset", "sourceAttach", "sourceSelect", "sourceDetach", "monitorCopyPolicy", "externalStart",
        "externalStop", "systemStart", "systemStop"};
    std::set<QString> expected;
    for (const char *op : cancelling)
        expected.insert(QString::fromLatin1(op));
    // A set drops duplicates, so a name listed twice would make this count fall short.
    EXPECT_EQ(expected.size(), 36u);
    core.inventoryComplete = true;
    // Walks the real operation table, so an operation added there with the cancelling gate but not
    // listed above fails, as does a listed one that loses its gate.
    for (const control::Operation &operation : control::operations()) {
        const QString op = QString::fromLatin1(operation.name);
        SCOPED_TRACE(op.toStdString());
        // A default-constructed record already counts as active. Each operation gets a new one
        // because the operation before it may have ended the last.
        core.deviceRecovery = std::make_unique<Runtime::DeviceRecovery>();
        const bool cancels = expected.count(op) != 0;
        // Checks the declaration in the table first; the command below then checks that the
        // dispatcher acts on it.
        EXPECT_EQ((operation.gates & control::CancelsRecovery) != 0, cancels);
        if (op == QLatin1String("shutdown"))
            continue; // it would end the test's process; its gate bit is checked above
        // A refused request cancels too: a malformed argument object is enough.
        runtime.command(op, {{"__malformed", true}});
        // Holds in both directions: an operation outside the list must leave the recovery active.
        EXPECT_EQ(runtime.deviceRecoveryActive(), !cancels);
        if (cancels) {
            EXPECT_EQ(message(), "用户操作已取消待恢复请求");
        }
    }
}

// Plug-ins the running document needs must all run before a device recovery restarts; one that needs an
// explicit recovery stops it. A history-invalidated one counts only with a matching microphone ticket.
TEST_F(Recovery, PluginReadinessFollowsTheInstancesTheDocumentNeeds)
{
    // The document holds two effects. fx-a is the one it needs; fx-off, made with false, is the
    // one the last row treats as not needed.
    QString loadError;
    ASSERT_TRUE(runtime.sessionState().model.load(
        parv::testing::microphoneChainDocument({parv::testing::vst3Effect("fx-a"), parv::testing::vst3Effect("fx-off", false)}),
        loadError)) << loadError.toStdString();

    // One fake shared by all rows. Rows change its status in place, and the tickets name this same
    // pointer, so the loop has to put it back to Ready each time.
    const auto plugin = std::make_shared<FakeIsolatedPlugin>();
    const QJsonObject effect = parv::testing::vst3Effect("fx-a");
    // Builds a healthy instance of fx-a and then applies the row's change. An empty change is
    // allowed and leaves it healthy.
    const auto instanceWith = [&](std::function<void(Runtime::PluginInstance &)> change) {
        Runtime::PluginInstance instance;
        instance.effect = effect;
        instance.plugin = plugin;
        if (change)
            change(instance);
        return instance;
    };
    // Three outcomes are possible: ready, pending without an error (wait and ask again), or
    // neither of the two with an error that stops the recovery.
    struct Row {
        const char *name;
        std::function<void(Recovery &)> setup;
        bool ready;
        bool pending;
        QString error;
    };
    // In a ticket, 4 equals the fixture's owner generation and 5 the gate token the loop writes.
    // The row with 3 in place of 4 differs in nothing else from the accepted one and is rejected.
    const Row rows[] = {
        {"no instance yet", [](Recovery &) {}, false, true, ""},
        {"ready", [&](Recovery &t) { t.hostState.instances()["fx-a"] = instanceWith({}); }, true, false, ""},
        {"no worker yet", [&](Recovery &t) {
             // An instance without a plug-in object is treated like a missing instance: pending,
             // not failed.
             t.hostState.instances()["fx-a"] = instanceWith([](Runtime::PluginInstance &i) { i.plugin.reset(); });
         }, false, true, ""},
        {"errored", [&](Recovery &t) {
             // The shared fake is still Ready here, so the error text on the instance alone is
             // enough to stop the recovery.
             t.hostState.instances()["fx-a"] = instanceWith([](Runtime::PluginInstance &i) { i.error = "x"; });
         }, false, false, "插件需要明确恢复，自动设备恢复已停止：fx-a"},
        {"disabled", [&](Recovery &t) {
             t.hostState.instances()["fx-a"] = instanceWith([](Runtime::PluginInstance &i) { i.disabled = true; });
         }, false, false, "插件需要明确恢复，自动设备恢复已停止：fx-a"},
        {"crashed", [&](Recovery &t) {
             // The instance itself carries no error or disabled flag, so the plug-in's own status
             // decides, and the message is the "state not confirmed" one.
             plugin->currentStatus = PluginStatus::Crashed;
             t.hostState.instances()["fx-a"] = instanceWith({});
         }, false, false, "插件处理状态未确认，自动设备恢复已停止：fx-a"},
        {"invalid history, no ticket", [&](Recovery &t) {
             plugin->currentStatus = PluginStatus::HistoryInvalidated;
             t.hostState.instances()["fx-a"] = instanceWith({});
         }, false, false, "插件处理状态未确认，自动设备恢复已停止：fx-a"},
        {"invalid history, matching ticket, muted", [&](Recovery &t) {
             // Invalid history is excused here because the ticket matches and the microphone is
             // muted, which the loop sets before each row.
             plugin->currentStatus = PluginStatus::HistoryInvalidated;
             t.hostState.instances()["fx-a"] = instanceWith({});
             t.core.micPrivacyTickets["fx-a"] = {plugin, effect, 4, 5};
         }, true, false, ""},
        {"invalid history, matching ticket, unmuted", [&](Recovery &t) {
             plugin->currentStatus = PluginStatus::HistoryInvalidated;
             // The ticket is the same as in the row before; unmuting alone makes it worthless.
             t.core.settings.micMuted = false;
             t.hostState.instances()["fx-a"] = instanceWith({});
             t.core.micPrivacyTickets["fx-a"] = {plugin, effect, 4, 5};
         }, false, false, "插件处理状态未确认，自动设备恢复已停止：fx-a"},
        {"invalid history, ticket of another controller", [&](Recovery &t) {
             plugin->currentStatus = PluginStatus::HistoryInvalidated;
             t.hostState.instances()["fx-a"] = instanceWith({});
             t.core.micPrivacyTickets["fx-a"] = {plugin, effect, 3, 5};
         }, false, false, "插件处理状态未确认，自动设备恢复已停止：fx-a"},
        {"runtime copy not ready", [&](Recovery &t) {
             t.hostState.instances()["fx-a"] = instanceWith({});
             // A second fake keeps fx-a's own instance Ready, so the failure can only come from
             // the copy.
             auto copy = std::make_shared<FakeIsolatedPlugin>();
             copy->currentStatus = PluginStatus::Starting;
             // The key names the copy, while instanceId ties it to fx-a. A copy that is still
             // starting is an error and not pending, unlike a missing instance of the effect
             // itself.
             t.hostState.instances()["runtime:77"] = instanceWith([&](Runtime::PluginInstance &i) {
                 i.plugin = copy;
                 i.instanceId = "fx-a";
             });
         }, false, false, "音效插件准备未确认，自动设备恢复已停止"},
        {"runtime copy faulted", [&](Recovery &t) {
             t.hostState.instances()["fx-a"] = instanceWith({});
             t.hostState.instances()["runtime:77"] = instanceWith([](Runtime::PluginInstance &i) {
                 i.instanceId = "fx-a";
                 // The copy keeps a Ready plug-in, so the disabled flag is what stops the
                 // recovery.
                 i.disabled = true;
             });
         }, false, false, "音效插件需要明确恢复，自动设备恢复已停止"},
        {"copy of an effect the document does not need", [&](Recovery &t) {
             t.hostState.instances()["fx-a"] = instanceWith({});
             t.hostState.instances()["runtime:78"] = instanceWith([](Runtime::PluginInstance &i) {
                 // The same disabled copy as in the row above, but tied to fx-off, is ignored.
                 i.instanceId = "fx-off";
                 i.disabled = true;
             });
         }, true, false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Instances, tickets, mute and plug-in status all carry over between rows, so each is set
        // back before the row's setup runs.
        hostState.instances().clear();
        core.micPrivacyTickets.clear();
        core.settings.micMuted = true;
        plugin->currentStatus = PluginStatus::Ready;
        setWord(RunSafety::Stopped, 5, 3);
        row.setup(*this);
        bool pending = false;
        QString error;
        EXPECT_EQ(runtime.deviceRecoveryPluginsReady(pending, error), row.ready);
        EXPECT_EQ(pending, row.pending);
        EXPECT_EQ(error, row.error);
        // A device recovery is armed only when every plug-in runs.
        core.deviceRecovery.reset();
        // Pending refuses the arming just as an error does: "no instance yet" and "no worker yet"
        // give no armed record either.
        EXPECT_EQ(runtime.armDeviceRecovery(&request, false, false), row.ready);
    }
}

// "No safe device plan" is reported once per distinct message; every new report takes the next sequence.
TEST_F(Recovery, UnavailableAutoSwitchIsNotRepeated)
{
    // The comparison is with the last report alone. The second row repeats the first and keeps
    // sequence 1; the fourth has the same text again but follows a different one, so it gets 3.
    const struct {
        const char *message;
        double sequence;
    } rows[] = {{"设备绑定尚未初始化", 1}, {"设备绑定尚未初始化", 1}, {"等待可用设备", 2}, {"设备绑定尚未初始化", 3}};
    // State is deliberately not reset between rows, because each expected sequence depends on the
    // reports before it.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        runtime.reportDeviceAutoSwitchUnavailable(QString::fromUtf8(row.message));
        EXPECT_EQ(core.deviceAutoSwitch,
                  QJsonObject({{"sequence", row.sequence}, {"status", "unavailable"}, {"message", QString::fromUtf8(row.message)},
                               {"reason", "no-safe-device-plan"}, {"changes", QJsonArray()}}));
    }
}
