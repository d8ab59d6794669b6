// Reading a scene's bus settings back (layout 4, or layout 1 migrated), restoring them, and what a save
// writes with and without the session document driving the graph.

#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SettingsPaths.h"
#include "runtime/tests/FreshRuntime.h"
#include "runtime/tests/IsolatedStore.h"
#include "session/tests/QtPrinters.h"
#include "session/tests/SessionTestDocuments.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

using namespace parv::engine;
using parv::testing::compact;
using parv::testing::engineStore;

namespace {

// TEST_F bodies derive from this class, so the protected base still lets them use `runtime`
// directly and, as the read test does, replace it with a new one.
class SceneStore : public ::testing::Test, protected parv::testing::FreshRuntime
{
};

// A scene serialized from default settings. Tests that want a refusal change one thing in it, so
// the expected error can come from nothing else.
QJsonObject v4Scene()
{
    return sceneSettingsJson(parv::Settings());
}

} // namespace

TEST_F(SceneStore, StoredValueToReadResult)
{
    struct Case
    {
        const char *name;
        std::function<void(QSettings &)> seed;
        // Also selects the expectation: an empty text means readSceneSettings must return true and
        // `check` judges the object, otherwise it must return false with exactly this text.
        QString error;                                  // empty: read succeeds
        // Rows that expect an error leave this as {}. Calling an empty std::function throws, so
        // the loop runs it after a successful read and not otherwise.
        std::function<bool(const QJsonObject &)> check; // on the object read
    };
    QJsonObject padded = v4Scene();
    // The default scene filled up with spaces to exactly 65536 bytes. JSON ignores trailing
    // whitespace, so it still parses to the same object and size is the one thing under test; the
    // next row adds a single space to reach 65537. The seeding lambdas hold this by reference and
    // run while the test body is still active.
    const QByteArray exact = [&] {
        QByteArray bytes = compact(padded);
        bytes.append(QByteArray(65536 - bytes.size(), ' '));
        return bytes;
    }();
    const Case cases[] = {
        {"nothing stored", [](QSettings &) {}, "", [](const QJsonObject &o) { return o == QJsonObject{{"untouched", 1}}; }},
        {"layout 4", [](QSettings &s) { s.setValue("panelScenes/v4/radio", compact(v4Scene())); }, "",
         [](const QJsonObject &o) { return o == v4Scene(); }},
        {"layout 4 wins over layout 1",
         [](QSettings &s) {
             s.setValue("panelScenes/v4/radio", compact(v4Scene()));
             // "x" is not JSON, so this row would fail if the layout 1 value were parsed although
             // a layout 4 value exists.
             s.setValue("panelScenes/v1/radio", QByteArray("x"));
         },
         "", [](const QJsonObject &o) { return o == v4Scene(); }},
        {"65536 bytes", [&](QSettings &s) { s.setValue("panelScenes/v4/radio", exact); }, "",
         [](const QJsonObject &o) { return o == v4Scene(); }},
        {"65537 bytes", [&](QSettings &s) { s.setValue("panelScenes/v4/radio", exact + " "); }, "保存的场景格式无效", {}},
        {"not an object", [](QSettings &s) { s.setValue("panelScenes/v4/radio", QByteArray("[]")); }, "保存的场景格式无效", {}},
        {"layout 4 saying 1",
         [](QSettings &s) {
             QJsonObject scene = v4Scene();
             // The storage key and the "schema" field have to agree: 1 under the v4 key is refused
             // here, and 4 under the v1 key in the next row.
             scene.insert("schema", 1);
             s.setValue("panelScenes/v4/radio", compact(scene));
         },
         "保存的场景版本或字段无效", {}},
        {"layout 1 saying 4", [](QSettings &s) { s.setValue("panelScenes/v1/radio", compact(v4Scene())); },
         "保存的场景版本或字段无效", {}},
        {"extra key",
         [](QSettings &s) {
             QJsonObject scene = v4Scene();
             scene.insert("name", "x");
             s.setValue("panelScenes/v4/radio", compact(scene));
         },
         "保存的场景版本或字段无效", {}},
        {"layout 4 bus out of range",
         [](QSettings &s) {
             QJsonObject scene = v4Scene();
             // toObject() returns a copy, so the changed bus has to be inserted back into the
             // scene. The error then names the full path of the value, live.master.
             QJsonObject live = scene.value("live").toObject();
             live.insert("master", 3);
             scene.insert("live", live);
             s.setValue("panelScenes/v4/radio", compact(scene));
         },
         "数值超出范围：live.master", {}},
        {"layout 1 partial",
         [](QSettings &s) {
             // A sparse old scene is valid: whatever it leaves out is filled in by the migration.
             s.setValue("panelScenes/v1/radio", QByteArray(R"({"schema":1,"monitor":{"mic":1.5,"voice":{"gain":1.5}},"live":{}})"));
         },
         "",
         [](const QJsonObject &o) {
             // The expected monitor bus is the default one overlaid with the two stored values,
             // mic 1.5 and voice.gain 1.5.
             QJsonObject monitor = busJson(parv::BusSettings());
             monitor.insert("mic", 1.5);
             QJsonObject voice = monitor.value("voice").toObject();
             voice.insert("gain", 1.5);
             // The stored scene does not mention this key, yet a migrated voice chain has to come
             // out with it false.
             voice.insert("limiterTruePeak", false);
             monitor.insert("voice", voice);
             return o.value("schema") == QJsonValue(4) && o.value("monitor").toObject() == monitor;
         }},
        {"layout 1 new bus key", [](QSettings &s) {
             // Layout 1 did not have this bus key, so migration refuses it and names it instead of
             // dropping it. The next row does the same inside "voice", where the text differs.
             s.setValue("panelScenes/v1/radio", QByteArray(R"({"schema":1,"monitor":{"duckDetector":1},"live":{}})"));
         },
         "旧场景包含不支持的参数：duckDetector", {}},
        {"layout 1 new voice key", [](QSettings &s) {
             s.setValue("panelScenes/v1/radio", QByteArray(R"({"schema":1,"monitor":{"voice":{"eqType":[0]}},"live":{}})"));
         },
         "旧场景包含未声明的新处理参数：eqType", {}},
        {"layout 1 voice not object", [](QSettings &s) {
             s.setValue("panelScenes/v1/radio", QByteArray(R"({"schema":1,"monitor":{"voice":1},"live":{}})"));
         },
         "旧场景处理链格式无效", {}},
    };
    for (const Case &c : cases) {
        // Without this, keys seeded by an earlier row would still be there, and a leftover v4
        // scene would hide a later row's v1 scene.
        parv::testing::clearEngineStore();
        QSettings seeded(parv::testing::engineStoreFile(), QSettings::IniFormat);
        c.seed(seeded);
        // Puts the seeded values into the INI file before the new Runtime is built and reads them.
        seeded.sync();
        runtime = std::make_unique<Runtime>(nullptr, false);
        // A marker object: with nothing stored, the read must succeed and leave it exactly as it
        // was.
        QJsonObject object{{"untouched", 1}};
        QString error;
        const bool ok = runtime->readSceneSettings("radio", object, error);
        EXPECT_EQ(ok, c.error.isEmpty()) << c.name;
        if (ok)
            EXPECT_TRUE(c.check(object)) << c.name;
        else
            EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(SceneStore, RestoreChecksTheSceneShape)
{
    QString error;
    QJsonObject extra = v4Scene();
    extra.insert("x", 1);
    EXPECT_FALSE(runtime->restoreSceneSettings(extra, error));
    EXPECT_EQ(error, "不支持的场景字段：x");
    QJsonObject textSchema = v4Scene();
    // The string "4" is not accepted for the number 4; the schema is compared with its JSON type.
    textSchema.insert("schema", "4");
    EXPECT_FALSE(runtime->restoreSceneSettings(textSchema, error));
    EXPECT_EQ(error, "场景需要版本 4 与监听/直播总线");

    // Starting from the current settings makes live.master the one difference. 0.25 is exact in
    // binary, so it survives the trip from float to JSON and back and can be compared with
    // EXPECT_EQ.
    parv::Settings wanted = runtime->settings();
    wanted.live.master = 0.25f;
    ASSERT_TRUE(runtime->restoreSceneSettings(sceneSettingsJson(wanted), error)) << error.toStdString();
    EXPECT_EQ(runtime->settings().live.master, 0.25f);
}

TEST_F(SceneStore, SaveWithoutTheDocumentWritesOnlyTheBusSettingsAndActiveScene)
{
    runtime->sessionState().sessionGraph = false;
    // Clears the store after the runtime exists, so the key list below holds just what this save
    // wrote.
    parv::testing::clearEngineStore();
    QString error;
    ASSERT_TRUE(runtime->saveSceneSettings(error)) << error.toStdString();
    QSettings store = engineStore();
    EXPECT_EQ(store.allKeys(), (QStringList{"panelScenes/active", "panelScenes/v4/workspace"}));

    // The same call now also writes the v5 document, the application selections and a backup of
    // the v4 scene.
    runtime->sessionState().sessionGraph = true;
    ASSERT_TRUE(runtime->saveSceneSettings(error));
    // Picks up what has been written to the file since this QSettings object was opened.
    store.sync();
    const QByteArray firstBackup = store.value("panelScenes/migrationBackup/v4/workspace").toByteArray();
    EXPECT_FALSE(firstBackup.isEmpty());
    EXPECT_TRUE(store.contains("panelScenes/v5/workspace"));
    EXPECT_TRUE(store.contains("panelScenes/applicationSelectionsV1/workspace"));
    // A second save in the document era keeps the first backup.
    ASSERT_EQ(runtime->command("set", {{"path", "live.master"}, {"value", 0.3}}).value("ok"), QJsonValue(true));
    // Changing live.master in between gives a rewritten backup the chance to differ from the first
    // one, which the comparison below would then catch.
    ASSERT_TRUE(runtime->saveSceneSettings(error));
    store.sync();
    EXPECT_EQ(store.value("panelScenes/migrationBackup/v4/workspace").toByteArray(), firstBackup);

    // The assignment goes through to the runtime's own pointer. A freshly made store counts as
    // unfinished, so saving is refused while it is in place.
    PluginHostAccess(*runtime).sceneStore() = std::make_shared<parv::engine::PluginSceneStore>(); // still running
    EXPECT_FALSE(runtime->saveSceneSettings(error));
    EXPECT_EQ(error, "场景保存尚未完成");
}
