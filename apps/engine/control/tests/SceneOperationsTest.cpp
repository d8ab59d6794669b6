// "scene", "sceneReset", "sceneSave" and "preset" through the dispatcher: what each stored scene layout
// becomes, which backups are written (once), and the rollback of a switch whose store write fails.

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SettingsPaths.h"
#include "runtime/tests/EngineStore.h"
#include "session/SessionModel.h"
#include "session/tests/SessionTestDocuments.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace parv::engine;
using parv::testing::compact;
using parv::testing::engineStore;
using parv::testing::loaded;

namespace {

// Replies are compared as whole objects, so an extra key fails the check as much as a wrong value.
const QJsonObject accepted{{"ok", true}, {"error", ""}};

// The runtime stays empty until a test calls start(), so a test can first put entries in the
// store. Tests then send commands through run() and look at the outcome from three sides: the
// runtime's own state, its snapshot, and the stored keys. The store fixture is a base class, so it
// is destroyed after the runtime member.
class SceneOperations : public ::testing::Test, protected parv::testing::EmptyEngineStore
{
protected:
    // Also called by hand between the rounds of a table test; resetting an already empty pointer
    // does nothing.
    void TearDown() override { runtime.reset(); }

    // Callers that restart must reset the runtime first: make_unique builds the new Runtime before
    // the assignment destroys the old one, so two would briefly share one store. The ASSERT only
    // leaves this helper, not the calling test.
    void start(const std::function<void(QSettings &)> &seed = {})
    {
        if (seed) {
            QSettings store = engineStore();
            seed(store);
            store.sync();
        }
        runtime = std::make_unique<Runtime>(nullptr, false);
        ASSERT_TRUE(runtime->coreState().routingValid) << runtime->coreState().routingError.toStdString();
    }
    QJsonObject run(const QString &op, const QJsonObject &args = {}) { return runtime->command(op, args); }
    // Refers into the live runtime. Copy the result to compare across a command, and don't hold
    // the reference past runtime.reset().
    const QJsonObject &document() { return runtime->sessionState().model.document(); }

    std::unique_ptr<Runtime> runtime;
};

} // namespace

TEST_F(SceneOperations, NamesAndNoOps)
{
    start();
    const QJsonObject unknown{{"ok", false}, {"error", "未知场景，未改变任何参数"}};
    // "custom" is a value activeScene can take after a preset, yet it can't be chosen by name.
    // Wrong case and a non-string name get the same answer.
    EXPECT_EQ(run("scene", {{"name", "custom"}}), unknown);
    EXPECT_EQ(run("scene", {{"name", "Radio"}}), unknown);
    EXPECT_EQ(run("scene", {{"name", 3}}), unknown);
    // A copy, because document() would otherwise show the state after the command on both sides of
    // the comparison.
    const QJsonObject before = document();
    EXPECT_EQ(run("scene", {{"name", "workspace"}}), accepted);
    EXPECT_EQ(document(), before);
}

TEST_F(SceneOperations, EachStoredLayoutBecomesTheSceneWithItsBackupsOnce)
{
    // The live master level shows where a scene came from: 0.5 from layout 4, 0.25 from layout 1,
    // and 0.8 where neither was stored.
    parv::BusSettings live;
    live.master = 0.5f;
    const QJsonObject v4Scene{{"schema", 4}, {"monitor", busJson(parv::BusSettings())}, {"live", busJson(live)}};
    const QByteArray v1Scene = R"({"schema":1,"monitor":{"mic":1.5},"live":{"master":0.25}})";
    struct Case
    {
        const char *name;
        std::function<void(QSettings &)> seed;
        QString scene;
        // Left empty for layout 1, where only the master level and the stored forms are checked.
        std::function<QJsonObject()> expectedDocument;
        QStringList backups; // keys that must hold the scene's older value afterwards
        float liveMaster;
    };
    const Case cases[] = {
        {"never stored", {}, "radio", [] { return loaded(SessionModel::sceneWorkspace("radio")); }, {}, 0.8f},
        {"chat never stored", {}, "chat", [] { return loaded(SessionModel::starterWorkspace("chat", false)); }, {}, 0.8f},
        {"layout 4 only", [&](QSettings &s) { s.setValue("panelScenes/v4/gaming", compact(v4Scene)); }, "gaming",
         [&] {
             QJsonObject migrated;
             QString error;
             SessionModel::migrateV4(v4Scene, migrated, error);
             return loaded(migrated);
         },
         {"panelScenes/migrationBackup/v4/gaming"}, 0.5f},
        {"layout 1 only", [&](QSettings &s) { s.setValue("panelScenes/v1/sales", v1Scene); }, "sales", {},
         {"panelScenes/migrationBackup/v1/sales"}, 0.25f},
        {"document stored", [](QSettings &s) {
             s.setValue("panelScenes/v5/singing", compact(SessionModel::defaults()));
         },
         "singing", [] { return loaded(SessionModel::defaults()); }, {}, 0.8f},
    };
    for (const Case &c : cases) {
        // The old runtime must be gone before the next start. Stored keys stay from round to
        // round, so each case uses a scene name of its own; a repeated name would find the entries
        // of the earlier round.
        TearDown();
        start(c.seed);
        QSettings store = engineStore();
        // Taken before the switch, because the switch rewrites the layout 4 key of the scene with
        // the current settings.
        QMap<QString, QVariant> older;
        for (const QString &backup : c.backups) {
            // The backup key tells which layout it came from:
            // "panelScenes/migrationBackup/v4/gaming" is matched with "panelScenes/v4/gaming", the
            // "sales" backup with "panelScenes/v1/sales".
            const QString layout = backup.contains("/v4/") ? "panelScenes/v4/" : "panelScenes/v1/";
            older.insert(backup, store.value(layout + c.scene));
        }
        ASSERT_EQ(run("scene", {{"name", c.scene}}), accepted) << c.name;
        EXPECT_EQ(runtime->coreState().activeScene, c.scene) << c.name;
        EXPECT_EQ(runtime->snapshot().value("scene").toString(), c.scene) << c.name;
        // Calling an empty std::function would throw, hence the test first.
        if (c.expectedDocument)
            EXPECT_EQ(document(), c.expectedDocument()) << c.name;
        EXPECT_FLOAT_EQ(runtime->coreState().settings.live.master, c.liveMaster) << c.name;
        store.sync();
        EXPECT_EQ(store.value("panelScenes/active").toString(), c.scene) << c.name;
        // A switch stores the scene in both layouts: the full document under v5, compared byte for
        // byte, and the settings under v4, compared as parsed objects so that formatting doesn't
        // matter.
        EXPECT_EQ(store.value("panelScenes/v5/" + c.scene).toByteArray(), compact(document())) << c.name;
        EXPECT_EQ(QJsonDocument::fromJson(store.value("panelScenes/v4/" + c.scene).toByteArray()).object(),
                  runtime->sceneSettings())
            << c.name;
        // The pending mark must not outlive a switch that has succeeded.
        EXPECT_FALSE(store.contains("devices/routingWritePendingV1")) << c.name;
        for (auto it = older.begin(); it != older.end(); ++it)
            EXPECT_EQ(store.value(it.key()), it.value()) << c.name << " " << qPrintable(it.key());

        // Back and forth again: the backups keep the oldest value.
        ASSERT_EQ(run("scene", {{"name", "workspace"}}), accepted) << c.name;
        // On this second entry the v4 key already holds what the first switch wrote. A backup
        // taken again would replace the seeded value with that one.
        ASSERT_EQ(run("scene", {{"name", c.scene}}), accepted) << c.name;
        store.sync();
        for (auto it = older.begin(); it != older.end(); ++it)
            EXPECT_EQ(store.value(it.key()), it.value()) << c.name << " again " << qPrintable(it.key());
    }
}

TEST_F(SceneOperations, ResetRebuildsFromTheTemplateKeepingTheSafetySwitches)
{
    start();
    ASSERT_EQ(run("set", {{"path", "micMuted"}, {"value", true}}), accepted);
    ASSERT_EQ(run("set", {{"path", "previewLive"}, {"value", true}}), accepted);
    ASSERT_EQ(run("set", {{"path", "outputMuted"}, {"value", true}}), accepted);
    // The preset moves the active scene to "custom", so the return to "workspace" below can only
    // come from the reset.
    ASSERT_EQ(run("preset", {{"version", 4}, {"monitor", busJson(parv::BusSettings())}, {"live", busJson(parv::BusSettings())}}),
              accepted);
    EXPECT_EQ(runtime->coreState().activeScene, "custom");
    ASSERT_EQ(run("sceneReset"), accepted);
    const CoreState &core = runtime->coreState();
    EXPECT_EQ(core.activeScene, "workspace");
    EXPECT_EQ(document(), loaded(SessionModel::freshWorkspace()));
    // The switches set above don't share one fate: micMuted and previewLive stay true, while
    // outputMuted goes back to false.
    EXPECT_TRUE(core.settings.micMuted);
    EXPECT_TRUE(core.settings.previewLive);
    EXPECT_FALSE(core.settings.outputMuted);
    EXPECT_EQ(core.settings.sidechainAudition, 0);
    EXPECT_TRUE(core.settings.bus2.muted);
}

TEST_F(SceneOperations, AFailedStoreWriteRollsTheSwitchBack)
{
    start();
    const QJsonObject documentBefore = document();
    const QJsonObject settingsBefore = runtime->sceneSettings();
    // Found before the folder is moved, since both the rename and the blocking file need this
    // exact path.
    const QString folder = QFileInfo(engineStore().fileName()).absolutePath();
    // The outgoing scene is saved first; the store then becomes unwritable for the switch's own write.
    QString saveError;
    ASSERT_TRUE(runtime->saveSceneSettings(saveError));
    QDir().rename(folder, folder + ".away");
    // A plain file now stands where the folder was, so the store file can't be opened below it and
    // the folder can't be created anew.
    QFile blocker(folder);
    blocker.open(QIODevice::WriteOnly);
    blocker.close();
    PluginHostAccess(*runtime).sceneStoredByCapture() = true; // the outgoing scene needs no second save here
    PluginHostAccess(*runtime).captureHandedOver() = true;
    const QJsonObject answer = run("scene", {{"name", "radio"}});
    // The real folder returns before the checks, so the teardown of the runtime and the fixture
    // finds the store in place again.
    QFile::remove(folder);
    QDir().rename(folder + ".away", folder);

    const QString message = "设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储";
    EXPECT_EQ(answer, (QJsonObject{{"ok", false}, {"error", message}}));
    const CoreState &core = runtime->coreState();
    // Rolling back means that scene name, document and settings all equal their earlier values.
    // The failure still leaves a trace: output is held, nothing runs, and the snapshot repeats the
    // error from the reply.
    EXPECT_EQ(core.activeScene, "workspace");
    EXPECT_EQ(document(), documentBefore);
    EXPECT_EQ(runtime->sceneSettings(), settingsBefore);
    EXPECT_TRUE(core.outputSafetyHold.load());
    EXPECT_FALSE(core.running);
    EXPECT_EQ(runtime->snapshot().value("error").toString(), message);
}

TEST_F(SceneOperations, SceneSaveReportsTheCommittedRevision)
{
    start();
    ASSERT_EQ(run("set", {{"path", "live.master"}, {"value", 0.5}}), accepted);
    const QJsonObject answer = run("sceneSave");
    EXPECT_TRUE(answer.value("ok").toBool());
    // JSON numbers count as double in Qt, whole ones included, so this only asks for a number.
    EXPECT_TRUE(answer.value("committedRevision").isDouble());
    // An explicit save must leave no timed save waiting.
    EXPECT_FALSE(runtime->coreState().sceneSaveTimer->isActive());
    EXPECT_EQ(QJsonDocument::fromJson(engineStore().value("panelScenes/v4/workspace").toByteArray()).object(),
              runtime->sceneSettings());
}

TEST_F(SceneOperations, PresetForms)
{
    start();
    const QJsonObject bus = busJson(parv::BusSettings());
    struct Case
    {
        QJsonObject args;
        QString error;
    };
    // Each row breaks one rule: an extra field beside two complete buses, an unsupported version,
    // a session that isn't an object, and an incomplete bus, which the message names.
    const Case cases[] = {
        {{{"version", 4}, {"monitor", bus}, {"live", bus}, {"name", "x"}}, "不支持的预设字段：name"},
        {{{"version", 3}, {"monitor", QJsonObject()}, {"live", QJsonObject()}}, "预设必须为版本 4 并包含监听/直播总线"},
        {{{"version", 5}, {"session", 1}}, "第 5 版预设需要完整 session"},
        {{{"version", 4}, {"monitor", QJsonObject()}, {"live", bus}}, "版本 4 总线及处理参数必须完整且无未知字段：monitor"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run("preset", c.args), (QJsonObject{{"ok", false}, {"error", c.error}}));
    // An accepted preset would have changed this to "custom", as the one below does.
    EXPECT_EQ(runtime->coreState().activeScene, "workspace");

    ASSERT_EQ(run("preset", {{"version", 5}, {"session", SessionModel::defaults()}}), accepted);
    EXPECT_EQ(runtime->coreState().activeScene, "custom");
    EXPECT_EQ(document(), loaded(SessionModel::defaults()));
}

TEST_F(SceneOperations, TheActiveSceneComesBackAfterARestart)
{
    start();
    ASSERT_EQ(run("scene", {{"name", "radio"}}), accepted);
    ASSERT_EQ(run("set", {{"path", "live.master"}, {"value", 0.5}}), accepted);
    // The scene templates still use the older built-in kinds, which the next start upgrades.
    SessionModel expected = runtime->sessionState().model;
    bool changed = false;
    QJsonArray report;
    QString error;
    ASSERT_TRUE(expected.upgradeOpenSource(changed, report, error)) << error.toStdString();
    runtime.reset();
    start();
    EXPECT_EQ(runtime->coreState().activeScene, "radio");
    EXPECT_EQ(document(), expected.document());
    // No sceneSave was sent, so the changed level must have reached the store without one.
    EXPECT_FLOAT_EQ(runtime->coreState().settings.live.master, 0.5f);
    const QJsonObject scene = runtime->sceneSettings();
    // From then on a restart gives back exactly what the previous run had.
    runtime.reset();
    start();
    // The same expected document as after the first restart: upgrading a session that is already
    // upgraded must change nothing.
    EXPECT_EQ(document(), expected.document());
    EXPECT_EQ(runtime->sceneSettings(), scene);
}
