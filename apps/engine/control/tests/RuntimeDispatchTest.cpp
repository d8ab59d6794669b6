// The dispatcher's gates in their order and the operation table, on an in-process runtime.

#include "base/DiscoveryMode.h"
#include "control/OperationTable.h"
#include "devices/AudioLifecycle.h"
#include "devices/DeviceRecovery.h"
#include "devices/WorkspaceImport.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/Runtime.h"
#include "runtime/tests/EventLoopSpin.h"
#include "runtime/tests/FirstInventory.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QTimer>

#include <gtest/gtest.h>

using parv::engine::CoreState;
using parv::engine::Runtime;
using parv::engine::PluginHostAccess;

namespace {

// Puts an in-process runtime into a chosen state by writing to its core, sends an operation, and
// tells from the error text or code which gate answered. Device inventory, workspace import, busy
// lifecycle, routing and scene saving each have their own text. Many checks only demand that a
// given text is absent: the request passed that gate and may still be refused further on for
// another reason. The last tests follow shutdown from its reply to the end of the event loop.
const QString InventoryPending = "正在发现音频设备，请等待完整设备信息后重试";
const QString ImportRunning = "工作区正在导入，请等待事务完成";
const QString Busy = "音频准备或清理尚未完成，请等待确认";

// The name is repeated as it was sent, so an empty operation gives a text that ends at the colon.
QString unsupported(const QString &op)
{
    return "不支持的操作：" + op;
}

class Dispatch : public ::testing::Test
{
protected:
    Runtime runtime{nullptr, false};
    // Both this reference and hostState depend on runtime, which therefore has to be declared
    // first.
    CoreState &core = runtime.coreState();
    PluginHostAccess hostState{runtime};

    // Without a complete inventory, operations such as "start" would be answered by the inventory
    // gate and the later gates could not be observed.
    void SetUp() override { ASSERT_TRUE(parv::testing::waitForFirstInventory(runtime)); }
    // The result of beginPrepare() is dropped at once and the lifecycle still stays busy, until
    // something such as "stop" ends the preparation.
    void makeBusy() { ASSERT_TRUE(core.lifecycle->beginPrepare().live()); }
    QString error(const QString &op, const QJsonObject &args = {}) { return runtime.command(op, args).value("error").toString(); }
};

} // namespace

TEST_F(Dispatch, UnknownOperationsNameThemselves)
{
    struct Case
    {
        QString op;
        QJsonObject args;
        QString error;
    };
    // Names are case-sensitive, so "Start" is unknown. For sound-effect names the arguments are
    // looked at first: effectNope with "loop" passes the vocabulary and is then unknown, while
    // with "zzz" it is refused for the argument and the name is never judged.
    const Case cases[] = {
        {"", {}, "不支持的操作："},
        {"nosuch", {}, unsupported("nosuch")},
        {"Start", {}, unsupported("Start")},
        {"SessionSnapshot", {}, unsupported("SessionSnapshot")},
        // Other plug-in and tuning names are answered by their subsystems, whole.
        // A plug-in name of none of its operations looks for the instance first.
        {"plugin", {}, "VST3 实例不存在"},
        {"pluginNope", {}, "VST3 实例不存在"},
        {"tuningNope", {}, "未知智能调音操作"},
        // Sound-effect names first meet the argument vocabulary.
        {"effectStop", {{"id", 1}, {"bogus", 1}}, "不支持的音效参数：bogus"},
        {"effectNope", {{"loop", true}}, unsupported("effectNope")},
        {"effectNope", {{"zzz", true}}, "不支持的音效参数：zzz"},
        {"effectPrepare", {{"mixes", QJsonObject{{"m", 2}}}}, "音效 mixes 需要有效混音组 ID 和 0 至 1 的数值增益"},
    };
    for (const Case &c : cases) {
        const QJsonObject reply = runtime.command(c.op, c.args);
        EXPECT_FALSE(reply.value("ok").toBool()) << qPrintable(c.op);
        EXPECT_EQ(reply.value("error").toString(), c.error) << qPrintable(c.op);
        // Exactly these two keys, which keys() returns sorted: these refusals carry no code.
        EXPECT_EQ(reply.keys(), (QStringList{"error", "ok"})) << qPrintable(c.op);
    }
    // Inspections and proposals never pass through the sound-effect check.
    for (const char *op : {"effectInspect", "effectAudition", "effectProposal", "effectAB"})
        EXPECT_NE(error(op, {{"bogus", 1}}), "不支持的音效参数：bogus") << op;
}

TEST_F(Dispatch, TableNamesEveryOperationOnce)
{
    QStringList names;
    for (const auto &operation : parv::engine::control::operations())
        names << QString::fromLatin1(operation.name);
    // Pins the size of the table, so adding or removing an operation means changing this number
    // too.
    EXPECT_EQ(names.size(), 62);
    // removeDuplicates() shortens the list and returns how many entries it removed, so the size
    // has to be checked before it.
    EXPECT_EQ(names.removeDuplicates(), 0);
}

TEST_F(Dispatch, InventoryGateComesBeforeTheImportGate)
{
    // Both gates are closed at once, so the reply shows which of them is asked first.
    core.inventoryComplete = false;
    core.workspaceImport = std::make_shared<Runtime::WorkspaceImport>();
    const QJsonObject reply = runtime.command("start", {});
    EXPECT_EQ(reply.value("code").toString(), "device_inventory_pending");
    EXPECT_EQ(reply.value("error").toString(), InventoryPending);
    // A request stopped at the inventory gate must not end the import.
    EXPECT_TRUE(core.workspaceImport);
    // Operations outside the inventory list pass it.
    EXPECT_EQ(error("sessionEdit"), ImportRunning);
}

TEST_F(Dispatch, ImportAdmitsOnlySnapshotAndSafetyActions)
{
    // The pointer being set is what marks an import as running; no import work is needed for the
    // gate.
    core.workspaceImport = std::make_shared<Runtime::WorkspaceImport>();
    EXPECT_NE(error("sessionSnapshot"), ImportRunning);
    // A snapshot is let through and, unlike the safety action below, leaves the import alive.
    EXPECT_TRUE(core.workspaceImport);
    EXPECT_EQ(error("set", {{"path", "monitor.music"}, {"value", 0.4}}), ImportRunning);
    EXPECT_EQ(error("resume"), ImportRunning);

    // During an import a safety "set" also passes the busy gate.
    makeBusy();
    const QString safety = error("set", {{"path", "micMuted"}, {"value", true}});
    EXPECT_NE(safety, ImportRunning);
    EXPECT_NE(safety, Busy);
    // The safety action ended the import. That is why the same request, sent again, now meets the
    // busy gate.
    EXPECT_FALSE(core.workspaceImport);
    // Without the import the same request is busy.
    EXPECT_EQ(error("set", {{"path", "micMuted"}, {"value", true}}), Busy);
}

TEST_F(Dispatch, UserActionCancelsRecoveryEvenWhenRefusedLater)
{
    core.deviceRecovery = std::make_unique<Runtime::DeviceRecovery>();
    makeBusy();
    // The refused "resume" leaves the recovery running, which proves that the busy gate itself
    // does not cancel it.
    EXPECT_EQ(error("resume"), Busy); // not a cancelling operation
    EXPECT_TRUE(runtime.deviceRecoveryActive());
    // "start" meets the same busy gate but cancels the recovery first, so the cancellation stands
    // although the request is refused.
    const QJsonObject reply = runtime.command("start", {});
    EXPECT_EQ(reply.value("code").toString(), "lifecycle_busy");
    EXPECT_FALSE(runtime.deviceRecoveryActive());
}

TEST_F(Dispatch, BusyLifecycleAdmitsOnlyWhatIsSafe)
{
    makeBusy();
    struct Case
    {
        QString op;
        QJsonObject args;
        bool busy;
    };
    // Only the exact request to switch the comparison off is let through; one extra key makes it
    // busy again. The unknown name is answered with busy and not as unsupported, so this gate
    // comes before the name is looked up.
    const Case cases[] = {
        {"tuningCompare", {{"mode", "off"}}, false},
        {"tuningCompare", {{"mode", "off"}, {"x", 1}}, true},
        {"tuningCompare", {{"mode", "on"}}, true},
        {"sessionSnapshot", {}, false},
        {"stop", {}, false},
        {"panic", {}, false},
        {"resume", {}, true},
        {"sessionEdit", {}, true},
        {"set", {{"path", "micMuted"}, {"value", true}}, true},
        {"nosuch", {}, true},
    };
    for (const Case &c : cases) {
        // An admitted "stop" or "panic" really stops, which ends the preparation: busy again for the next.
        if (!runtime.audioMutationBusy())
            makeBusy();
        // Only the busy text is compared, because an admitted operation may succeed or fail for a
        // reason of its own.
        EXPECT_EQ(error(c.op, c.args) == Busy, c.busy) << qPrintable(c.op);
    }
    if (!runtime.audioMutationBusy())
        makeBusy();
    EXPECT_EQ(runtime.command("resume", {}).value("code").toString(), "lifecycle_busy");
}

TEST_F(Dispatch, StartWaitsForDeclarationWork)
{
    // An active save timer is enough to count as unfinished configuration work; the lifecycle
    // itself is idle here.
    core.sceneSaveTimer->start();
    const QJsonObject reply = runtime.command("start", {});
    EXPECT_EQ(reply.value("code").toString(), "lifecycle_busy");
    // The code is the same as for a busy lifecycle, so the text is what tells the two apart.
    EXPECT_EQ(reply.value("error").toString(), "音频配置工作尚未完成，请等待确认");
    core.sceneSaveTimer->stop();
    EXPECT_NE(error("start"), "音频配置工作尚未完成，请等待确认");
}

TEST_F(Dispatch, CaptureBackEndsRefuseInAnIsolatedRun)
{
    using namespace parv::discovery::detail;
    // The mode is shared by the whole process. It is restored before the replies are checked, so
    // later tests do not run as isolated.
    const auto saved = mode.load();
    mode.store(Isolated);
    const QJsonObject system = runtime.command("systemStart", {{"mode", "system"}});
    const QJsonObject attach = runtime.command("sourceAttach", {{"sourceId", "s"}});
    // Pid 0 is not refused for the missing back end, while pid 42 is; detaching is let through in
    // the same way.
    const QJsonObject selectNone = runtime.command("sourceSelect", {{"pid", 0}});
    const QJsonObject selectSome = runtime.command("sourceSelect", {{"pid", 42}});
    const QJsonObject detach = runtime.command("sourceDetach", {});
    mode.store(saved);

    EXPECT_EQ(system.value("error").toString(), "隔离测试环境不启用系统声音采集");
    EXPECT_EQ(system.value("code").toString(), "backendUnsupported");
    // The refusal also tells the client that its document was left as it was.
    EXPECT_TRUE(system.value("documentPreserved").toBool());
    const QString appRefusal = "当前环境无法采集应用声音；已有音源配置保持不变，麦克风和耳机仍可使用。";
    EXPECT_EQ(attach.value("error").toString(), appRefusal);
    EXPECT_EQ(selectSome.value("error").toString(), appRefusal);
    EXPECT_NE(selectNone.value("code").toString(), "backendUnsupported");
    EXPECT_NE(detach.value("code").toString(), "backendUnsupported");
}

TEST_F(Dispatch, RoutingSceneAndCommitGates)
{
    core.routingValid = false;
    core.routingError = "设备绑定版本已耗尽，请重启引擎";
    // The gate answers with the stored routing message itself. "scene" and "sessionBind" need
    // valid routing; "sessionEdit" does not.
    EXPECT_EQ(error("scene"), core.routingError);
    EXPECT_EQ(error("sessionBind"), core.routingError);
    EXPECT_NE(error("sessionEdit"), core.routingError);
    // Made valid again, or the scene requests below would stop at the routing gate.
    core.routingValid = true;

    hostState.sceneStore() = std::make_shared<parv::engine::PluginSceneStore>(); // still running
    EXPECT_EQ(error("sceneReset"), "场景后台保存尚未完成，请等待后再切换或重置");
    EXPECT_NE(error("sceneSave"), "场景后台保存尚未完成，请等待后再切换或重置");
    // Removed so that the next refusals can come only from the capture set up below.
    hostState.sceneStore().reset();

    {
        // A scene save whose states are applied and whose store still runs.
        auto capture = std::make_shared<parv::engine::PluginCapture>();
        capture->command = "sceneSave";
        capture->applied = true;
        capture->store = std::make_shared<parv::engine::PluginSceneStore>();
        hostState.capture() = capture;
    }
    const QString committing = "正在提交已捕获的场景，请等待保存确认";
    // While captured states are being committed, edits, a tuning reset and ordinary "set" paths
    // wait, but muting the microphone and "stop" still get through.
    EXPECT_EQ(error("sessionEdit"), committing);
    EXPECT_EQ(error("tuningReset"), committing);
    EXPECT_EQ(error("set", {{"path", "live.music"}}), committing);
    EXPECT_NE(error("set", {{"path", "micMuted"}, {"value", true}}), committing);
    EXPECT_NE(error("stop"), committing);
}

TEST_F(Dispatch, ShutdownWhileBusyStopsWithoutSaving)
{
    makeBusy();
    // Shutdown is accepted in spite of the busy lifecycle; what it gives up is saving, reported by
    // stateSaved and the warning.
    const QJsonObject reply = runtime.command("shutdown", {});
    EXPECT_TRUE(reply.value("ok").toBool());
    EXPECT_TRUE(reply.value("accepted").toBool());
    EXPECT_TRUE(reply.value("pending").toBool());
    EXPECT_FALSE(reply.value("stateSaved").toBool());
    EXPECT_EQ(reply.value("warning").toString(), "退出继续；音频仍在准备或清理，未保存新的插件状态，保留最近确认状态");
    // Read after the command, so it is the generation the stop left behind. Both numbers travel as
    // text: toString() on a JSON number would return an empty string.
    EXPECT_EQ(reply.value("generation").toString(), QString::number(core.lifecycle->generation()));
    EXPECT_EQ(reply.value("gateToken").toString(), QString::number(core.runSafety->state().gateToken));
    EXPECT_FALSE(runtime.audioMutationBusy());
}

TEST_F(Dispatch, ShutdownWithUnverifiedRoutingSavesNothing)
{
    core.routingValid = false;
    core.routingError = "x";
    const QJsonObject reply = runtime.command("shutdown", {});
    // The whole reply is compared, so it has no pending key, and the stored routing message "x"
    // does not appear in it.
    EXPECT_EQ(reply, (QJsonObject{{"ok", true},
                                  {"error", ""},
                                  {"accepted", true},
                                  {"stateSaved", false},
                                  {"warning", "退出继续；设备配置未通过验证，未保存新的插件状态，保留最近确认状态"}}));
}

TEST_F(Dispatch, ShutdownSavesThenEndsTheLoop)
{
    // An active timer stands for a scene not yet saved, which shutdown has to take over.
    core.sceneSaveTimer->start();
    const QJsonObject pending = runtime.command("shutdown", {});
    ASSERT_TRUE(pending.contains("pendingPluginCapture")) << "the scene is stored in the background first";
    // Polling clears the host's pointer once the capture is finished, so this copy keeps the
    // object alive for reading its reply.
    const std::shared_ptr<parv::engine::PluginCapture> capture = hostState.capture();
    ASSERT_TRUE(parv::testing::spinEventLoopUntil([&] {
        runtime.pollPluginCapture();
        return !hostState.capture();
    }));
    QJsonObject reply = capture->reply;
    // The revision is only checked for being a number and taken out, so the remaining reply can be
    // compared exactly.
    EXPECT_TRUE(reply.take("committedRevision").isDouble());
    EXPECT_EQ(reply, (QJsonObject{{"ok", true}, {"error", ""}, {"accepted", true}, {"stateSaved", true}}));
    EXPECT_FALSE(core.sceneSaveTimer->isActive());
    EXPECT_FALSE(runtime.pluginHost().captureHandedOver());

    // The drain starts from the loop and, with no controller, ends it at once with 0.
    QEventLoop loop;
    // A guard against hanging: if the drain never ends the loop, it exits with 7 after five
    // seconds, which the expected 0 tells apart from a normal end.
    QTimer::singleShot(5000, &loop, [&loop] { loop.exit(7); });
    EXPECT_EQ(loop.exec(), 0);
}
