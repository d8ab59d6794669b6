// The scene settings self test: which values belong to a scene and which to the device settings, scenes keeping
// their bus settings, input bindings and application selections across switches and restarts, legacy scenes
// migrated or refused without harm, and the microphone mono migration running once per scene. Seven runtimes
// share the isolated engine store one after the other; the store is put back as it was on every way out.

#include "selftest/SelfTestSupport.h"

#include "base/EndpointIds.h"
#include "effects/Settings.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <utility>

// Drives one runtime after another with set, scene and sceneReset commands, then compares the
// runtime's state in memory with what a separate handle finds in the shared store. Each phase
// builds on what the previous one left there, so their order matters; a phase that needs a blank
// start stops the runtime, clears the store and restarts. Across a restart nothing but the store
// carries values over. A failed check returns from the whole test at once, so the clean-up rests
// on destructors: the runtime goes first, then the guard restores the store.
#define CHECK(condition) PARV_SELFTEST_CHECK(condition, "scene settings contract failed at line %d\n")

namespace parv::engine {

namespace {

// Without whitespace, and with the keys in QJsonObject's sorted order, equal bindings give equal
// text. The microphone checks rely on this when they compare the stored backup with it as a
// string.
QString compact(const QJsonArray &array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// The settings hold floats and the expected values are doubles: 0.37 stored as a float is off by a
// few 1e-9, so == would fail. The tolerance of 1e-6 absorbs that and still separates 0.37 from
// 0.43 or 0.61. NaN fails the comparison.
bool close(float value, double expected)
{
    return std::fabs(double(value) - expected) <= 1e-6;
}

// The schema 1 scene: both buses alike.
QJsonObject legacyScene()
{
    // Has no limiterTruePeak: the migration check expects it to come out false, and the refusal
    // check at the end uses this same scene with that one field added.
    const QJsonObject bus{
        {QStringLiteral("master"), 0.43},
        {QStringLiteral("musicMuted"), true},
        {QStringLiteral("voice"),
         QJsonObject{{QStringLiteral("gain"), 1.2}, {QStringLiteral("denoise"), true}, {QStringLiteral("ratio"), 4.2}}},
    };
    return QJsonObject{{QStringLiteral("schema"), 1}, {QStringLiteral("monitor"), bus}, {QStringLiteral("live"), bus}};
}

// The whitespace gives the byte-exact backup check its force: a backup rewritten from the parsed
// JSON in compact form would not equal this text.
QString indented(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

} // namespace

// As a member of Runtime it can read core_ and session_ and call readSceneSources() directly, so a
// result can be checked where it is kept and not just by a command's reply.
bool Runtime::sceneSettingsSelfTest()
{
    // Before any store or runtime: outside isolation this would clear the real user's settings.
    CHECK(selftest::isolated());

    // The format has to be passed explicitly. The constructor taking just the two names uses the
    // native format whatever the default is, and would bypass the isolation checked above.
    QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine"));
    // The guard copies the keys in its constructor, so it has to stand before clear(); built
    // afterwards, it would restore an empty store.
    selftest::StoreGuard guard(store);
    // An unarmed guard restores nothing, so this has to happen before the first change to the
    // store.
    guard.arm();
    store.clear();
    store.sync();

    // Declared after the guard: destroyed before the store is put back.
    std::unique_ptr<Runtime> runtime;
    // A plain assignment from make_unique would construct the new runtime while the old one still
    // lives, and the old one could then write to the store after the new one had read it.
    const auto restart = [&runtime] {
        runtime.reset(); // the previous engine is gone before the next one reads the store
        runtime = std::make_unique<Runtime>(nullptr, false);
    };
    // A reply without a boolean "ok" counts as a refusal.
    const auto request = [&runtime](const char *op, const QJsonObject &args) {
        return runtime->command(QLatin1String(op), args).value(QStringLiteral("ok")).toBool(false);
    };
    const auto set = [&request](const char *path, const QJsonValue &value) {
        return request("set", QJsonObject{{QStringLiteral("path"), QLatin1String(path)}, {QStringLiteral("value"), value}});
    };
    const auto scene = [&request](const char *name) {
        return request("scene", QJsonObject{{QStringLiteral("name"), QLatin1String(name)}});
    };
    // Stricter than !scene(name): the dispatcher's answer to an unknown op does not count, so the
    // scene handler itself must have refused.
    const auto sceneRefused = [&runtime](const char *name) {
        return selftest::refusedByHandler(
            runtime->command(QStringLiteral("scene"), QJsonObject{{QStringLiteral("name"), QLatin1String(name)}}),
            QStringLiteral("scene"));
    };
    const auto channels = [&runtime] {
        return runtime->session_->model.document().value(QStringLiteral("channels")).toArray().size();
    };
    // These lambdas capture the unique_ptr by reference and so reach the new runtime after a
    // restart. The returned reference points into the current runtime; kept across restart() it
    // would dangle.
    const auto settings = [&runtime]() -> const Settings & { return runtime->core_->settings; };
    const auto document = [&runtime] { return runtime->session_->model.document(); };

    restart();
    CHECK(runtime->core_->activeScene == QLatin1String("workspace"));
    // With an empty store previewLive is off, and starting up must not write its key: the default
    // stays a default until the user sets a value.
    CHECK(channels() == 3 && !settings().previewLive && !store.contains(QStringLiteral("devices/previewLiveV1")));

    // The AG06/AG03 microphone bound as channels 0 and 1 becomes mono, once per scene. Through the runtime's handle.
    {
        // Looked up at each use: a runtime replaces its handle after a failed write.
        const auto own = [&runtime]() -> QSettings & { return *runtime->core_->store; };
        // Left 0 with right 1 is a stereo pair. Mono shows as right 0, both sides then reading
        // channel 0.
        const QString bound = compact(QJsonArray{QJsonObject{
            {QStringLiteral("sourceId"), QStringLiteral("source-mic")},
            {QStringLiteral("endpointId"),
             endpointIdForUid(QByteArrayLiteral("AppleUSBAudioEngine:Yamaha Corporation:AG06/AG03:fixture"))},
            {QStringLiteral("left"), 0},
            {QStringLiteral("right"), 1},
        }});
        const QString sceneKey = QStringLiteral("panelScenes/inputBindingsV1/workspace");
        const QString globalKey = QStringLiteral("devices/inputBindingsV1");
        // Reads the workspace's bindings, from the device-wide copy when global is true, and hands
        // out the right channel of the first. It gives false when the read fails or finds no
        // binding; a missing or non-integer channel becomes -1, so it cannot pass for the mono
        // result 0.
        const auto firstRight = [&runtime](bool global, int &right) {
            QJsonArray inputs;
            QJsonObject selections;
            bool found = false;
            QString error;
            if (!runtime->readSceneSources(QStringLiteral("workspace"), runtime->session_->model, inputs, selections,
                                           found, error, global)
                || inputs.isEmpty())
                return false;
            right = inputs.first().toObject().value(QStringLiteral("right")).toInt(-1);
            return true;
        };
        int right = -1;
        own().setValue(sceneKey, bound);
        own().sync();
        // The first read turns right from 1 into 0 and keeps the text from before the change under
        // the backup key.
        CHECK(firstRight(false, right) && right == 0
              && own().value(QStringLiteral("routing/beforeMicMonoV39/workspace")).toString() == bound);

        // The same stereo pair stored again after the migration is left alone: right now comes
        // back as 1, where the first read gave 0.
        own().setValue(sceneKey, bound);
        own().sync();
        CHECK(firstRight(false, right) && right == 1);

        // Without its marker the migration is due again. This time it starts from the device-wide
        // bindings, which the next key ties to the workspace.
        own().remove(QStringLiteral("routing/micMonoV39/workspace"));
        own().setValue(QStringLiteral("devices/inputBindingsSceneV1"), QStringLiteral("workspace"));
        own().setValue(globalKey, bound);
        own().sync();
        CHECK(firstRight(true, right) && right == 0);
        // The scene's own copy still held right 1 from the previous step, so 0 here means that it
        // was migrated along with the device-wide one. The next check requires both stored texts
        // to be identical.
        CHECK(firstRight(false, right) && right == 0);
        CHECK(own().value(sceneKey).toString().toUtf8() == own().value(globalKey).toString().toUtf8());

        // Removes the bindings, the marker and the backup, so that the scene switches below do not
        // start with a stored microphone.
        for (const char *key : {"panelScenes/inputBindingsV1/workspace", "routing/micMonoV39/workspace",
                                "routing/beforeMicMonoV39/workspace", "devices/inputBindingsV1",
                                "devices/inputBindingsSceneV1"})
            own().remove(QLatin1String(key));
        own().sync();
    }

    // Device settings stay out of the scenes; the live master belongs to each scene.
    CHECK(set("live.master", 0.37));
    // No sync is needed before reading the key: QSettings objects for the same file in one process
    // see each other's changes at once.
    CHECK(set("previewLive", true) && store.value(QStringLiteral("devices/previewLiveV1")).toBool());
    {
        const QByteArray sceneText = QJsonDocument(runtime->sceneSettings()).toJson(QJsonDocument::Compact);
        // Searching the text finds the keys at whatever depth they might sit, not just at the top
        // level.
        CHECK(!sceneText.contains("\"previewLive\"") && !sceneText.contains("\"sidechainAudition\""));
    }
    CHECK(set("monitor.voice.eqHz", QJsonArray{120, 200, 500, 1500, 4000, 10000}));
    CHECK(scene("chat") && channels() == 3);
    CHECK(scene("workspace") && close(settings().live.master, 0.37) && channels() == 3);
    CHECK(scene("singing") && channels() == 3);
    // Singing now holds 0.61 and the workspace 0.37, so the master value tells the later checks
    // which scene's settings were loaded.
    CHECK(set("live.master", 0.61));
    CHECK(scene("workspace"));

    // A restart resumes the workspace with the user's mutes, audio stopped.
    restart();
    // Both mutes are expected off here because this phase never turned them on; the schema 1 phase
    // stores them as true and expects them on.
    const auto resumed = [&] {
        return runtime->core_->activeScene == QLatin1String("workspace") && !settings().micMuted
               && !settings().emergency && !runtime->core_->running;
    };
    CHECK(resumed() && close(settings().live.master, 0.37) && settings().previewLive && channels() == 3);
    // Taken before previewLive changes. Finding both unchanged after the next restart shows that a
    // device setting leaks neither into the document nor into the scene.
    const QJsonObject savedDocument = document();
    const QJsonObject savedScene = runtime->sceneSettings();
    // contains() is needed beside the value, since a missing key would read as false too.
    CHECK(set("previewLive", false) && store.contains(QStringLiteral("devices/previewLiveV1"))
          && !store.value(QStringLiteral("devices/previewLiveV1")).toBool());
    restart();
    CHECK(resumed() && !settings().previewLive && document() == savedDocument
          && runtime->sceneSettings() == savedScene);

    // Scene values come back; a stored scene that fails validation is refused without harm; the reset.
    CHECK(scene("singing") && close(settings().live.master, 0.61) && channels() == 3);
    {
        // Starts from a valid scene and changes one number, so that a refusal can be put down to
        // the master of 99 and not to a missing field.
        QJsonObject broken = runtime->sceneSettings();
        QJsonObject live = broken.value(QStringLiteral("live")).toObject();
        live.insert(QStringLiteral("master"), 99);
        broken.insert(QStringLiteral("live"), live);
        store.setValue(QStringLiteral("panelScenes/v4/gaming"),
                       QString::fromUtf8(QJsonDocument(broken).toJson(QJsonDocument::Compact)));
        store.sync();
        const QJsonObject before = runtime->sceneSettings();
        // The current scene must stay active with its values intact, so validation has to finish
        // before anything is applied.
        CHECK(sceneRefused("gaming") && runtime->sceneSettings() == before
              && runtime->core_->activeScene == QLatin1String("singing"));
    }
    // Singing still held 0.61, so 0.8 shows that the reset took effect.
    CHECK(request("sceneReset", {}) && settings().live.master == 0.8f && !settings().micMuted
          && !settings().emergency && channels() == 3);

    // Workspace edits, input bindings and application selections follow their scene.
    runtime.reset();
    // The runtime is already gone, so nothing it writes on its way out can land in the emptied
    // store.
    store.clear();
    store.sync();
    restart();
    {
        // The edits are applied to a copy and reach the runtime together through
        // configureSession().
        SessionModel edited = runtime->session_->model;
        const auto item = [](std::initializer_list<std::pair<const char *, QJsonValue>> fields) {
            QJsonObject object;
            for (const auto &[key, value] : fields)
                object.insert(QLatin1String(key), value);
            return QJsonObject{{QStringLiteral("item"), object}};
        };
        // The order matters, as later entries name ids from earlier ones: the channel needs
        // workspace-device and the send needs workspace-channel. The mix mix-monitor is not added
        // here; it comes from the default document.
        const std::pair<const char *, QJsonObject> edits[] = {
            {"source.add", item({{"id", QStringLiteral("workspace-device")},
                                 {"name", QStringLiteral("AG03 test")},
                                 {"kind", QStringLiteral("device")},
                                 {"identity", QStringLiteral("offline-input#channels=0,1")}})},
            {"channel.add", item({{"id", QStringLiteral("workspace-channel")},
                                  {"name", QStringLiteral("Input")},
                                  {"sourceIds", QJsonArray{QStringLiteral("workspace-device")}}})},
            {"send.add", item({{"id", QStringLiteral("workspace-send")},
                               {"channelId", QStringLiteral("workspace-channel")},
                               {"mixId", QStringLiteral("mix-monitor")}})},
            {"source.add", item({{"id", QStringLiteral("workspace-app")},
                                 {"name", QStringLiteral("App")},
                                 {"kind", QStringLiteral("application")},
                                 {"identity", QStringLiteral("C:/Parv/test-app.exe")}})},
        };
        for (const auto &[action, payload] : edits) {
            QString error;
            CHECK(edited.apply(QLatin1String(action), payload, error));
        }
        QString error;
        CHECK(runtime->configureSession(edited, error, false, true, false, {}, false, false));
        // The binding refers to workspace-device, so the session containing that source is
        // configured first.
        CHECK(runtime->configureInputs(QJsonArray{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("workspace-device")},
                                                              {QStringLiteral("endpointId"), QStringLiteral("offline-input")},
                                                              {QStringLiteral("left"), 0},
                                                              {QStringLiteral("right"), 1}}},
                                       error));
    }
    // Put straight into the map, not through an op; the scene switch below has to pick it up from
    // there and save it.
    runtime->core_->applicationSelections.insert(QStringLiteral("workspace-app"), QStringLiteral("C:/Parv/test-app.exe"));
    const QJsonObject workspace = document();
    {
        const QJsonArray sends = workspace.value(QStringLiteral("sends")).toArray();
        const QJsonObject fifth = sends.size() == 5 ? sends.at(4).toObject() : QJsonObject();
        // The defaults bring four sends. The new one must come fifth, with the default microphone
        // send still in front, so adding a send appends and does not reorder.
        const bool sendsHold = sends.size() == 5
                               && sends.at(0).toObject().value(QStringLiteral("id")).toString() == QLatin1String("send-mic-monitor")
                               && fifth.value(QStringLiteral("id")).toString() == QLatin1String("workspace-send")
                               && fifth.value(QStringLiteral("channelId")).toString() == QLatin1String("workspace-channel")
                               && fifth.value(QStringLiteral("mixId")).toString() == QLatin1String("mix-monitor");
        // CHECK prints just a line number, so the sends are written out first to show what
        // differed.
        if (!sendsHold)
            std::fprintf(stderr, "workspace sends: %s\n", QJsonDocument(sends).toJson(QJsonDocument::Compact).constData());
        CHECK(sendsHold);
    }
    // Chat has nothing stored yet and must start empty, not inherit the workspace's binding and
    // selection.
    CHECK(scene("chat") && runtime->core_->savedInputBindings.isEmpty()
          && runtime->core_->applicationSelections.isEmpty());
    const auto workspaceBack = [&] {
        return runtime->core_->savedInputBindings.size() == 1
               && runtime->core_->applicationSelections.value(QStringLiteral("workspace-app")).toString()
                      == QLatin1String("C:/Parv/test-app.exe")
               && document() == workspace;
    };
    CHECK(scene("workspace") && workspaceBack());
    restart();
    // The same condition as after the switch, but now met from the store alone.
    CHECK(workspaceBack());

    // A schema 1 scene: not resumed at start, migrated on first selection with a byte-exact backup. Entering a
    // scene stores its settings in the current layout, as every scene switch does.
    const QString legacy = indented(legacyScene());
    runtime.reset();
    store.clear();
    // Names chat as the active scene, yet the start below must still open the workspace.
    store.setValue(QStringLiteral("panelScenes/active"), QStringLiteral("chat"));
    store.setValue(QStringLiteral("panelScenes/v1/chat"), legacy);
    store.setValue(QStringLiteral("safety/userEmergency"), true);
    store.setValue(QStringLiteral("safety/userMicMuted"), true);
    store.sync();
    restart();
    store.sync();
    CHECK(runtime->core_->activeScene == QLatin1String("workspace") && settings().micMuted && settings().emergency);
    // The v1 text has to survive unchanged beside its backup. The v4 copy is compared as a parsed
    // object, so its formatting does not matter.
    CHECK(scene("chat") && !settings().monitor.voice.limiterTruePeak && !settings().live.voice.limiterTruePeak
          && close(settings().live.master, 0.43) && settings().sidechainAudition == 0
          && store.value(QStringLiteral("panelScenes/migrationBackup/v1/chat")).toString() == legacy
          && store.value(QStringLiteral("panelScenes/v1/chat")).toString() == legacy
          && QJsonDocument::fromJson(store.value(QStringLiteral("panelScenes/v4/chat")).toByteArray()).object()
                 == runtime->sceneSettings());

    // A schema 1 scene carrying a field schema 1 never had is refused.
    runtime.reset();
    // With the migrated v4 scene still there, chat could load from it and the altered v1 text
    // would go unread.
    store.remove(QStringLiteral("panelScenes/v4/chat"));
    {
        QJsonObject later = legacyScene();
        QJsonObject live = later.value(QStringLiteral("live")).toObject();
        QJsonObject voice = live.value(QStringLiteral("voice")).toObject();
        voice.insert(QStringLiteral("limiterTruePeak"), true);
        // QJsonObject hands out copies, so each changed level is inserted back into its parent,
        // from the inside out.
        live.insert(QStringLiteral("voice"), voice);
        later.insert(QStringLiteral("live"), live);
        store.setValue(QStringLiteral("panelScenes/v1/chat"), indented(later));
        store.sync();
    }
    restart();
    // The absent v4 key shows that no half-finished migration was stored. Both switches are still
    // on from the values stored before the first legacy start.
    CHECK(sceneRefused("chat") && !store.contains(QStringLiteral("panelScenes/v4/chat")) && settings().micMuted
          && settings().emergency);
    runtime.reset();
    return true;
}

} // namespace parv::engine
