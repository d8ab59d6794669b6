// The workspace import and its workspace routing on an in-process runtime with a controller connected in the
// same thread (the event loop is pumped between steps): refusals, offline commits, the stored values, failed
// syncs of the commit's write, the deferred reply and the export imported again.

#include "EngineProcess.h"

#include "control/ControlFraming.h"
#include "control/ControlState.h"
#include "audio/RunSafety.h"
#include "devices/WorkspaceImport.h"
#include "devices/tests/RoutingFixtures.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/EngineStore.h"
#include "sim/Simulator.h"
#include "runtime/tests/FirstInventory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QUuid>

#include <gtest/gtest.h>

using parv::engine::CoreState;
using parv::engine::Runtime;
using parv::enginetest::ControlClient;
using parv::enginetest::pump;
using parv::enginetest::pumpUntil;
using namespace routing_fixtures;

namespace {

// Compared in full with the runtime's reply, so a change of wording there has to be made here too.
const QString kChanged = "导入期间连接、配置或安全状态已改变，保留原工作区";
const QString kWarning = "工作区已完整导入；原设备或权限不可用，保留原标识并离线停止，未替换设备";

// Takes the object by value, so the caller's routing stays as it was. A new key is added and an
// existing one replaced: the refusal cases use "x" to make a ninth key and "previewMix" to point
// at a mix the document lacks.
QJsonObject with(QJsonObject object, const char *key, const QJsonValue &value)
{
    object.insert(QLatin1String(key), value);
    return object;
}

// Sets global state of the store and the simulator for the lifetime of one test: an emptied store
// and a machine described by nothing but its system version. The destructor loads the default
// machine again, so tests that run later in the same program do not inherit the quiet one.
struct QuietMachine {
    QuietMachine()
    {
        parv::testing::clearEngineStore();
        QString error;
        parv::platform::sim::loadMachineJson(R"({"systemVersion": "13.0"})", error);
    }
    ~QuietMachine() { parv::platform::sim::loadDefaultMachine(); }
};

// The runtime and its client live in one thread, so neither side makes progress unless the event
// loop is pumped. Audio is not running in these tests, which is why an import finishes inside the
// command and its outcome can be read from the direct reply.
class WorkspaceImport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(parv::testing::waitForFirstInventory(runtime));
        // A fresh name for each test keeps a socket left by another run from being mistaken for
        // this one. The runtime listens on the bare name, which Qt places in the temporary folder,
        // hence the full path given to the client.
        name = "parv-test-" + QUuid::createUuid().toString(QUuid::Id128);
        ASSERT_TRUE(runtime.listen(name));
        ASSERT_TRUE(client.connectTo(QDir::tempPath() + "/" + name));
        // The connection is noticed once the event loop turns. Without this wait the controller
        // could still be null, and an import without a controller ends in its first poll with
        // kChanged.
        ASSERT_TRUE(pumpUntil([this] { return !runtime.controlState().controller.isNull(); }));
        // Devices as a simulated machine presents them; kept because discovery counts as real here.
        core.deviceCache = machine({mic}, {phones, speakers}, true);
        // Captured once and reused as the session of the imports, so a test varies the routing
        // alone and can compare the stored session with this one.
        exported = runtime.command("sessionCapture", {});
        ASSERT_TRUE(exported.value("ok").toBool());
    }

    QJsonObject document() const { return exported.value("session").toObject(); }

    // A routing on devices that are all present.
    QJsonObject presentRouting() const
    {
        // Exactly eight keys, the full set an import accepts. The gain of 0.8 has no exact float
        // value, which lets a test see in what precision it is kept.
        return QJsonObject{{"inputs", QJsonArray{in("source-mic", id("mic"))}},
                           {"outputs", QJsonArray{out("binding-monitor", "mix-monitor", id("phones")),
                                                  out("binding-live", "mix-live", id("io.parv.live.v1"))}},
                           {"preview", QJsonObject()},
                           {"previewMix", "mix-monitor"},
                           {"previewLive", true},
                           {"previewGain", 0.8},
                           {"previewMuted", true},
                           {"audioMode", "shared"}};
    }

    QJsonObject import(const QJsonObject &routing) { return runtime.command("workspaceImport", {{"session", document()}, {"routing", routing}}); }

    // Lines that reached the client, parsed, pumping the runtime meanwhile.
    QList<QJsonObject> received()
    {
        QList<QJsonObject> lines;
        // Runs a fixed number of rounds instead of stopping at the first line, so that a surplus
        // or late line is collected too. Each round first lets the runtime work, then empties what
        // has arrived until a read times out.
        for (int i = 0; i < 10; ++i) {
            pump(10);
            while (auto line = client.readLine(10))
                lines << QJsonDocument::fromJson(*line).object();
        }
        return lines;
    }

    // Keeps the order of arrival, which the deferred reply test relies on, and drops the state
    // packets that may come in between.
    QList<QJsonObject> acks()
    {
        QList<QJsonObject> list;
        for (const QJsonObject &line : received())
            if (line.value("type") == QJsonValue("ack"))
                list << line;
        return list;
    }

    // Has to stay ahead of the runtime: members are built in this order and destroyed in reverse,
    // so the store is emptied and the machine made quiet before the runtime exists, and the
    // default machine returns after it is gone.
    QuietMachine quiet;
    Runtime runtime{nullptr, false};
    CoreState &core = runtime.coreState();
    QString name;
    ControlClient client;
    QJsonObject exported;
};

} // namespace

TEST_F(WorkspaceImport, RefusalsChangeNothing)
{
    const QJsonObject routing = presentRouting();
    const QJsonObject before = runtime.sessionState().model.document();
    // The raw bytes are compared, not the values, so even a rewrite with equal content in another
    // form would show. A file that does not exist yet counts as empty on both sides.
    const QByteArray storeBefore = [] {
        QFile file(parv::testing::engineStoreFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const struct {
        const char *name;
        QJsonObject args;
        QString error;
    } cases[] = {
        {"extra key", {{"session", document()}, {"routing", routing}, {"x", 1}}, "工作区导入参数无效"},
        {"routing alone", {{"routing", routing}}, "工作区导入参数无效"},
        {"routing an array", {{"session", document()}, {"routing", QJsonArray()}}, "工作区导入参数无效"},
        {"session an array", {{"session", QJsonArray()}}, "工作区导入参数无效"},
        {"routing ninth key", {{"session", document()}, {"routing", with(routing, "x", 1)}},
         "Invalid workspace routing fields or values"},
        {"routing missing mix", {{"session", document()}, {"routing", with(routing, "previewMix", "mix-9")}},
         "Workspace preview references a missing mix"},
    };
    for (const auto &c : cases) {
        // The whole reply is compared, so an additional field fails the case as well. These
        // refusals carry no committedRevision, unlike an import that began and then failed.
        const QJsonObject reply = runtime.command("workspaceImport", c.args);
        EXPECT_EQ(reply, (QJsonObject{{"ok", false}, {"error", c.error}, {"documentPreserved", true}})) << c.name;
    }
    // Another transaction in flight, or a routing that may not be written.
    core.workspaceImport = std::make_shared<Runtime::WorkspaceImport>();
    // Called directly because command() has a gate of its own, which turns away operations during
    // an import with a different message; this way the check inside beginWorkspaceImport is the
    // one that answers.
    EXPECT_EQ(runtime.beginWorkspaceImport({{"session", document()}}).value("error").toString(),
              "配置无效或其它配置事务尚未完成，未开始导入");
    // The first obstacle is taken away before the second is set up, so the next refusal can come
    // from the invalid routing alone.
    core.workspaceImport.reset();
    core.routingValid = false;
    core.routingError = "x";
    EXPECT_EQ(runtime.beginWorkspaceImport({{"session", document()}}).value("error").toString(),
              "配置无效或其它配置事务尚未完成，未开始导入");
    core.routingValid = true;

    // Checked once after all the cases, so a change made by any of them is caught here.
    EXPECT_EQ(runtime.sessionState().model.document(), before);
    EXPECT_FALSE(core.routingInitialized);
    QFile file(parv::testing::engineStoreFile());
    EXPECT_EQ(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(), storeBefore);
}

TEST_F(WorkspaceImport, CommitsOfflineAndStoresTheWholeWorkspace)
{
    // All devices present: committed at once, not offline.
    QJsonObject reply = import(presentRouting());
    ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
    // Compared with a JSON false because toBool() would also turn a missing field into false.
    EXPECT_EQ(reply.value("offline"), QJsonValue(false));
    EXPECT_FALSE(reply.contains("warning"));
    EXPECT_EQ(reply.value("committedRevision").toDouble(), double(runtime.controlState().stateRevision));
    EXPECT_TRUE(core.routingInitialized);
    EXPECT_EQ(core.activeScene, "workspace");
    EXPECT_FALSE(core.workspaceImport);
    // The gain is held as a float, so 0.8 becomes the nearest float and widens to
    // 0.800000011920929 as a double. The next line pins that number, and the store is expected to
    // hold the same digits as text.
    EXPECT_EQ(runtime.workspaceRouting().value("previewGain").toDouble(), double(0.8f));
    EXPECT_EQ(runtime.workspaceRouting().value("previewGain").toDouble(), 0.800000011920929);
    EXPECT_TRUE(runtime.settings().previewLive);

    QSettings store = parv::testing::engineStore();
    // The type is checked besides the content: a value written as a string could parse to the same
    // JSON yet come back with another type.
    const struct {
        const char *key;
        QMetaType::Type type;
    } byteArrays[] = {{"panelScenes/v5/workspace", QMetaType::QByteArray},
                      {"panelScenes/v4/workspace", QMetaType::QByteArray},
                      {"devices/applicationSelectionsV1", QMetaType::QByteArray},
                      {"panelScenes/applicationSelectionsV1/workspace", QMetaType::QByteArray},
                      {"devices/inputBindingsV1", QMetaType::QByteArray},
                      {"panelScenes/inputBindingsV1/workspace", QMetaType::QByteArray},
                      {"devices/bindingsV1", QMetaType::QByteArray},
                      {"devices/previewOutputV1", QMetaType::QByteArray}};
    for (const auto &entry : byteArrays)
        EXPECT_EQ(store.value(entry.key).typeId(), int(entry.type)) << entry.key;
    EXPECT_EQ(QJsonDocument::fromJson(store.value("devices/bindingsV1").toByteArray()).array(),
              presentRouting().value("outputs").toArray());
    EXPECT_EQ(QJsonDocument::fromJson(store.value("panelScenes/v5/workspace").toByteArray()).object(), document());
    EXPECT_EQ(store.value("panelScenes/active").toString(), "workspace");
    EXPECT_EQ(store.value("devices/inputBindingsSceneV1").toString(), "workspace");
    // Booleans and numbers are compared as text, since an INI file gives them back as the strings
    // written in it.
    EXPECT_EQ(store.value("devices/routingInitializedV1").toString(), "true");
    EXPECT_EQ(store.value("devices/previewGainV1").toString(), "0.800000011920929");
    EXPECT_EQ(store.value("devices/previewMutedV1").toString(), "true");
    EXPECT_EQ(store.value("devices/previewLiveV1").toString(), "true");
    EXPECT_EQ(store.value("devices/previewMixV1").toString(), "mix-monitor");
    EXPECT_EQ(store.value("devices/audioMode").toString(), "shared");
    // A completed write removes its marker; one still present would stand for a write that was cut
    // short.
    EXPECT_FALSE(store.contains(QString::fromLatin1(parv::engine::routingWritePendingKey)));

    // A microphone that is not there: committed offline with the warning, identities kept.
    QJsonObject absent = presentRouting();
    // No device in the cache has this identity. The import is expected to succeed all the same,
    // and the saved binding must go on naming "gone" instead of falling back to the microphone
    // that is present.
    absent.insert("inputs", QJsonArray{in("source-mic", id("gone"))});
    reply = import(absent);
    ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
    EXPECT_EQ(reply.value("offline"), QJsonValue(true));
    EXPECT_EQ(reply.value("warning").toString(), kWarning);
    EXPECT_EQ(core.savedInputBindings, absent.value("inputs").toArray());
    EXPECT_FALSE(core.running);
}

TEST_F(WorkspaceImport, TheExportImportsAgainUnchanged)
{
    // Bindings made by the binding services, then exported, imported and exported again.
    QString error;
    const QJsonArray outputs{out("binding-monitor", "mix-monitor", id("phones")), out("binding-live", "mix-live", id("speakers"))};
    const QJsonObject preview{{"endpointId", id("phones")}, {"left", 0}, {"right", 1}};
    // The preview listens to the live mix here, not the monitor mix of presentRouting(), so the
    // round trip covers a second arrangement.
    ASSERT_TRUE(runtime.configureBindings(outputs, error, &preview, "mix-live")) << qPrintable(error);
    ASSERT_TRUE(runtime.configureInputs({in("source-mic", id("mic"), 1, 1)}, error)) << qPrintable(error);
    const QJsonObject first = runtime.command("sessionCapture", {});
    const QJsonObject routing = first.value("workspaceRouting").toObject();
    // An import refuses a ninth key, so an export with an extra field could not be imported again.
    EXPECT_EQ(routing.keys().size(), 8);

    const QJsonObject reply = runtime.command("workspaceImport", {{"session", first.value("session")}, {"routing", routing}});
    ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
    const QJsonObject second = runtime.command("sessionCapture", {});
    EXPECT_EQ(second.value("workspaceRouting"), first.value("workspaceRouting"));
    EXPECT_EQ(second.value("session"), first.value("session"));
}

// Breaks the commit at one stage per pass and expects the same result each time: the old document,
// bindings, gain and revision in memory, and a store that still carries the marker.
TEST_F(WorkspaceImport, EachFailedSyncOfTheCommitKeepsTheOldWorkspace)
{
    const QString storeDir = QFileInfo(parv::testing::engineStoreFile()).absolutePath();
    for (const unsigned failing : {parv::engine::MarkerWritten, parv::engine::ValuesWritten, parv::engine::MarkerRemoved}) {
        // Taken anew in each pass, so a pass is measured against the state it started from.
        const QJsonObject documentBefore = runtime.sessionState().model.document();
        const QJsonArray outputsBefore = core.savedOutputBindings;
        const float gainBefore = core.previewGain;
        const quint64 revisionBefore = core.routingRevision;
        // Stages before the failing one sync normally. With ValuesWritten, for example, the marker
        // reaches the disk first and the folder disappears just before the values are synced.
        core.routingWriteBeforeSync = [&](unsigned stage) {
            if (stage == failing) {
                QDir().rename(storeDir, storeDir + ".away");
                QFile(storeDir).open(QIODevice::WriteOnly); // a file where the folder was: the sync fails
            }
        };
        // The folder stays away until the rollback stage has had its sync, so the rollback meets
        // the same broken storage. The file in its place must be removed first, because
        // QDir::rename does not replace an existing target.
        core.routingWriteAfterSync = [&](unsigned stage) {
            if (stage == parv::engine::RolledBack) {
                QFile::remove(storeDir);
                QDir().rename(storeDir + ".away", storeDir);
            }
        };
        QJsonObject routing = presentRouting();
        // A quarter is exact as a float, so a value leaking into the store would read "0.25",
        // which is the text looked for below.
        routing.insert("previewGain", 0.25);
        const QJsonObject reply = import(routing);
        // Both hooks hold references to variables of this test, one of them the loop's own, so
        // they are removed before the pass ends and before anything else can trigger them.
        core.routingWriteBeforeSync = nullptr;
        core.routingWriteAfterSync = nullptr;
        EXPECT_FALSE(reply.value("ok").toBool()) << failing;
        EXPECT_TRUE(reply.value("documentPreserved").toBool()) << failing;
        EXPECT_TRUE(reply.contains("committedRevision")) << failing;
        EXPECT_EQ(reply.value("error").toString(), "设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储") << failing;
        EXPECT_EQ(runtime.sessionState().model.document(), documentBefore) << failing;
        EXPECT_EQ(core.savedOutputBindings, outputsBefore) << failing;
        EXPECT_EQ(core.previewGain, gainBefore) << failing;
        EXPECT_EQ(core.routingRevision, revisionBefore) << failing;
        EXPECT_FALSE(core.routingInitialized) << failing;
        EXPECT_EQ(core.statusError, reply.value("error").toString()) << failing;
        // The store keeps its marker: the routing stays unusable until a restart looks at it.
        EXPECT_FALSE(core.routingValid) << failing;
        QSettings store = parv::testing::engineStore();
        EXPECT_TRUE(store.contains(QString::fromLatin1(parv::engine::routingWritePendingKey))) << failing;
        EXPECT_NE(store.value("devices/previewGainV1").toString(), "0.25") << failing;
        // Ready for the next case.
        core.routingValid = true;
        // The validity flag set just above matters most: while it is false, beginWorkspaceImport
        // refuses at once and the next stage would not be reached.
        core.routingError.clear();
        // A marker left over would let the next pass find one without having written it. The sync
        // brings the removal to disk before the folder is moved again.
        store.remove(QString::fromLatin1(parv::engine::routingWritePendingKey));
        store.sync();
    }
}

TEST_F(WorkspaceImport, WithoutAControllerTheImportEndsInItsFirstPoll)
{
    client.close();
    // Closing the client is not enough: until the loop has handled the disconnect the runtime
    // still has its controller, and the import would commit.
    ASSERT_TRUE(pumpUntil([this] { return runtime.controlState().controller.isNull(); }));
    const QJsonObject before = runtime.sessionState().model.document();
    const QJsonObject reply = import(presentRouting());
    EXPECT_FALSE(reply.value("ok").toBool());
    EXPECT_EQ(reply.value("error").toString(), kChanged);
    EXPECT_TRUE(reply.value("documentPreserved").toBool());
    EXPECT_TRUE(reply.contains("committedRevision"));
    EXPECT_EQ(runtime.sessionState().model.document(), before);
    EXPECT_FALSE(core.workspaceImport);
}

TEST_F(WorkspaceImport, DeferredAckReachesOnlyTheSameControllerAndPrecedesTheSafetyAck)
{
    // Reads away what connecting produced, so the acks counted later belong to the requests made
    // here.
    received();
    // Puts a bare import in place by hand, with an identity but no model or jobs, and ties a
    // request to it. The deferral is first tried with the wrong number: if the import has id 5, a
    // reply naming 6 is not deferred and one naming 5 is.
    const auto registerImport = [this](double requestId) {
        auto import = std::make_shared<Runtime::WorkspaceImport>();
        import->id = ++core.jobSequence;
        import->ownerGeneration = runtime.controlState().ownerGeneration;
        core.workspaceImport = import;
        EXPECT_FALSE(runtime.deferPluginReply({{"ok", true}, {"pendingWorkspaceImport", double(import->id + 1)}},
                                              runtime.controlState().controller, requestId));
        EXPECT_TRUE(runtime.deferPluginReply({{"ok", true}, {"pendingWorkspaceImport", double(import->id)}},
                                             runtime.controlState().controller, requestId));
        return import;
    };

    // A user safety operation ends the import first: its ack comes before the operation's own.
    registerImport(7);
    const QJsonObject panic{{"engineInstance", runtime.controlState().engineInstance},
                            {"ownerGeneration", QString::number(runtime.controlState().ownerGeneration)},
                            {"id", 8},
                            {"op", "panic"},
                            {"args", QJsonObject()}};
    ASSERT_TRUE(client.send(QJsonDocument(panic).toJson(QJsonDocument::Compact) + "\n"));
    QList<QJsonObject> list = acks();
    // Two acks and no more: request 7 fails with the cancellation, then request 8, the panic
    // itself, is answered.
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0).value("id").toDouble(), 7);
    EXPECT_EQ(list.at(0).value("error").toString(), "用户安全操作已取消工作区导入");
    EXPECT_TRUE(list.at(0).value("documentPreserved").toBool());
    EXPECT_EQ(list.at(1).value("id").toDouble(), 8);
    EXPECT_FALSE(core.workspaceImport);

    // A new controller never hears the old one's outcome.
    registerImport(9);
    client.close();
    ASSERT_TRUE(pumpUntil([this] { return runtime.controlState().controller.isNull(); }));
    ControlClient next;
    ASSERT_TRUE(next.connectTo(QDir::tempPath() + "/" + name));
    ASSERT_TRUE(pumpUntil([this] { return !runtime.controlState().controller.isNull(); }));
    // The import is ended after the second client has become controller, the moment at which a
    // reply sent to whoever is in control would reach the wrong one.
    runtime.finishWorkspaceImport(false, "x");
    pump(50);
    bool ackSeen = false;
    // Other packets, such as state, are allowed here; an ack of any id is not, since this client
    // has sent no request.
    while (auto line = next.readLine(20))
        ackSeen = ackSeen || QJsonDocument::fromJson(*line).object().value("type") == QJsonValue("ack");
    EXPECT_FALSE(ackSeen);
}

TEST_F(WorkspaceImport, GateAdmitsSnapshotsAndSafetyOnly)
{
    // An empty import is enough, because the gate looks at whether one is pending.
    core.workspaceImport = std::make_shared<Runtime::WorkspaceImport>();
    EXPECT_TRUE(runtime.command("sessionSnapshot", {}).value("ok").toBool());
    // Muting the output does not count as a safety operation, so it is refused and the import
    // stays pending. Muting the microphone below does count, and it ends the import with the same
    // message as a panic.
    EXPECT_EQ(runtime.command("set", {{"path", "outputMuted"}, {"value", true}}).value("error").toString(),
              "工作区正在导入，请等待事务完成");
    EXPECT_TRUE(core.workspaceImport);
    runtime.command("set", {{"path", "micMuted"}, {"value", true}});
    EXPECT_FALSE(core.workspaceImport);
    EXPECT_EQ(core.statusError, "用户安全操作已取消工作区导入");
}
