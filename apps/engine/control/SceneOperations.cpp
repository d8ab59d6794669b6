// "scene", "sceneReset", "sceneSave" and "preset": switching, rebuilding and storing the active scene, and
// applying a preset. A scene change is a transaction: what it changes is snapshotted first and a guard
// restores it when a later step fails. Main thread.
//
// Without an audio host no application source is recovered and nothing is installed in a running graph.

#include "runtime/Runtime.h"

#include "audio/WasapiAudio.h"
#include "control/ControlState.h"
#include "base/Reply.h"
#include "effects/Mixer.h"
#include "runtime/CoreState.h"
#include "runtime/InputBindings.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/SessionState.h"
#include "runtime/PluginHost.h"
#include "session/SettingsPaths.h"
#include "session/SessionModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTimer>

namespace parv::engine {

namespace {

const QStringList sceneNames{QStringLiteral("workspace"), QStringLiteral("singing"), QStringLiteral("chat"),
                             QStringLiteral("gaming"),    QStringLiteral("sales"),   QStringLiteral("radio")};

const QString sceneMicrophoneUnbound = QStringLiteral("场景的麦克风音源没有绑定输入设备，麦克风不会被听到");

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace

// Everything a scene change replaces, as it was before; restored unless the change is committed.
struct Runtime::SceneSnapshot
{
    SessionModel document;
    Settings settings;
    QJsonArray inputs;
    QJsonObject selections;
    QJsonObject startErrors;
    QString previewMix;
    QHash<QString, Comparison> comparisons;
    bool routingInitialized = false;
};

QJsonObject Runtime::sceneCommand(const QString &op, const QJsonObject &args)
{
    return changeScene(op, args, false);
}

QJsonObject Runtime::sceneResetCommand(const QString &op, const QJsonObject &args)
{
    return changeScene(op, args, true);
}

QJsonObject Runtime::changeScene(const QString &op, const QJsonObject &args, bool reset)
{
    CoreState &core = *core_;
    SessionState &session = *session_;
    // Fresh for this change. Each nested write that fails ends the change, so none replaces it under this name.
    QSettings &store = core.storeForWrite();

    // 1. and 2. The name and the settings it starts from.
    const QString name = reset ? (core.activeScene == QLatin1String("custom") ? QStringLiteral("workspace") : core.activeScene)
                               : args.value(QStringLiteral("name")).toString();
    Settings next = core.settings;
    if (reset || name == QLatin1String("workspace")) {
        next = Settings();
        next.micMuted = core.settings.micMuted;
        next.emergency = core.settings.emergency;
        next.previewLive = core.settings.previewLive;
        next.bus2.muted = true;
        next.bus3.muted = true;
    }
    if (!sceneNames.contains(name) || (name != QLatin1String("workspace") && !applyScenePreset(name, next)))
        return reply(false, QStringLiteral("未知场景，未改变任何参数"));
    // 3. Already there.
    if (!reset && name == core.activeScene)
        return reply(true, QString());

    const auto failBefore = [this](const QString &message) {
        fail(message, false);
        core_->sceneSaveTimer->stop();
        return reply(false, message);
    };
    // 4. The scene's stored bus settings.
    QString error;
    QJsonObject stored;
    if (!reset && !readSceneSettings(name, stored, error))
        return failBefore(error);
    // 5. Its document: stored, or made from a template.
    SessionModel prepared = session.model;
    const QString v5Key = QStringLiteral("panelScenes/v5/") + name;
    if (!reset && store.contains(v5Key)) {
        if (!prepared.loadBytes(store.value(v5Key).toByteArray(), error))
            return failBefore(error);
    } else {
        QJsonObject document;
        if (name == QLatin1String("workspace"))
            document = SessionModel::freshWorkspace();
        else if (stored.isEmpty() && (name == QLatin1String("chat") || name == QLatin1String("singing")))
            document = SessionModel::starterWorkspace(name, false);
        else
            document = SessionModel::sceneWorkspace(name);
        if (!stored.isEmpty() && name != QLatin1String("workspace") && !SessionModel::migrateV4(stored, document, error))
            return failBefore(error);
        if (!prepared.load(document, error))
            return failBefore(error);
    }
    // 6. Its input bindings and application selections.
    QJsonArray inputs;
    QJsonObject selections;
    bool routingFound = core.routingInitialized;
    if (!readSceneSources(name, prepared, inputs, selections, routingFound, error, false))
        return failBefore(error);
    if (reset)
        inputs = bindingsOfSources(inputs, prepared.document());
    else if (inputs.isEmpty() && !store.contains(QStringLiteral("panelScenes/inputBindingsV1/") + name))
        // A scene never given bindings of its own keeps those of the sources it shares with the current one,
        // as a reset does: the microphone stays the microphone.
        inputs = bindingsOfSources(core.savedInputBindings, prepared.document());
    // 7. Live plug-ins store their states first and come back here.
    if (!reset && !pluginHost().captureHandedOver())
        return capturePlugins(op, args);
    // 8. The outgoing scene is stored.
    if (!reset && !pluginHost().sceneStoredByCapture() && !saveSceneSettings(error))
        return failBefore(error);

    // 9. Snapshot; from here on a failure rolls everything back.
    core.sceneSaveTimer->stop();
    const SceneSnapshot before{session.model,         core.settings,       core.savedInputBindings,
                               core.applicationSelections, core.applicationStartErrors, core.savedPreviewMix,
                               session.comparisons,   core.routingInitialized};
    const bool heldBefore = core.outputSafetyHold.exchange(true);
    const auto rollBack = [&](const QString &message) {
        restoreScene(before, message);
        return reply(false, message);
    };
    // While audio runs the hold reaches the outputs through the host (the session's lease keeps a flag of its
    // own): every output fades into silence and stays there until the commit, so the settings, the document and
    // the bindings installed one after another (and the flushes they ask for) are heard as one silence, not as
    // a cut after each of them.
    const std::shared_ptr<WasapiAudio> heldHost = core.running ? core.audioHost : nullptr;
    if (heldHost && !heldHost->holdOutputs(true, error))
        return rollBack(error);

    // 10. Settings.
    const bool applied = stored.isEmpty() ? configureSettings(next, error, false) : restoreSceneSettings(stored, error);
    if (!applied)
        return rollBack(error);
    // 11. Document, bus settings and input bindings.
    core.savedInputBindings = inputs;
    if (!configureSession(prepared, error, true, false, false, {}, false, false) || !mirrorSessionSettings(error)
        || !configureInputs(inputs, error))
        return rollBack(error);
    // 12. Application selections and the routing marker.
    core.applicationSelections = selections;
    core.routingInitialized = core.routingInitialized || routingFound;

    // 14. Everything persisted in one guarded write.
    SettingsValues values{
        {QStringLiteral("devices/applicationSelectionsV1"), compact(core.applicationSelections)},
        {QStringLiteral("devices/previewMixV1"), core.savedPreviewMix},
        {QStringLiteral("devices/routingInitializedV1"), true},
        {QStringLiteral("devices/bindingsV1"), compact(core.savedOutputBindings)},
        {QStringLiteral("devices/previewOutputV1"), compact(core.savedPreviewOutput)},
        {QStringLiteral("devices/audioMode"), core.audioMode},
    };
    if (core.routingInitialized) {
        const QByteArray bytes = compact(core.savedInputBindings);
        values.insert(QStringLiteral("devices/inputBindingsV1"), bytes);
        values.insert(QStringLiteral("devices/inputBindingsSceneV1"), name);
        values.insert(QStringLiteral("panelScenes/inputBindingsV1/") + name, bytes);
    }
    const QString v4Key = QStringLiteral("panelScenes/v4/") + name;
    const QString v1Key = QStringLiteral("panelScenes/v1/") + name;
    const QString v1Backup = QStringLiteral("panelScenes/migrationBackup/v1/") + name;
    if (!reset && !stored.isEmpty() && !store.contains(v4Key) && store.contains(v1Key) && !store.contains(v1Backup))
        values.insert(v1Backup, store.value(v1Key));
    if (!pluginHost().sceneStoredByCapture()) {
        const QString v4Backup = QStringLiteral("panelScenes/migrationBackup/v4/") + name;
        if (store.contains(v4Key) && !store.contains(v4Backup))
            values.insert(v4Backup, store.value(v4Key));
        values.insert(v5Key, compact(session.model.document()));
        values.insert(QStringLiteral("panelScenes/applicationSelectionsV1/") + name, compact(core.applicationSelections));
        values.insert(v4Key, compact(sceneSettings()));
        values.insert(QStringLiteral("panelScenes/active"), name);
    }
    if (!writeRoutingSettings(values, error))
        return rollBack(error);

    // 15. Commit. The host that held the outputs lets them play the new scene (a host gone meanwhile held nothing).
    if (heldHost && heldHost == core.audioHost && !heldHost->holdOutputs(false, error))
        return rollBack(error);
    core.activeScene = name;
    session.undoStack.clear();
    session.redoStack.clear();
    session.undoBytes.clear();
    session.comparisons.clear();
    core.outputSafetyHold.store(heldBefore || core.settings.emergency);
    // Running on, the scene's microphone is silent when nothing feeds it: the state says so.
    if (core.running && microphoneUnbound(core.appliedInputBindings, session.model.document()))
        core.statusError = sceneMicrophoneUnbound;
    else if (core.statusError == sceneMicrophoneUnbound)
        core.statusError.clear();
    advanceRoutingRevision();
    refreshExternalSources();
    return reply(true, QString());
}

void Runtime::restoreScene(const SceneSnapshot &before, const QString &message)
{
    CoreState &core = *core_;
    SessionState &session = *session_;
    stop();
    core.sceneSaveTimer->stop();
    session.model = before.document;
    ++session.revision;
    core.savedInputBindings = before.inputs;
    core.applicationSelections = before.selections;
    core.applicationStartErrors = before.startErrors;
    core.savedPreviewMix = before.previewMix;
    session.comparisons = before.comparisons;
    core.routingInitialized = before.routingInitialized;
    Settings settings = before.settings;
    settings.sidechainAudition = 0;
    core.mixer->configure(settings);
    core.mixer->reset();
    core.settings = core.mixer->settings;
    ++core.settingsChanges;
    core.outputSafetyHold.store(true); // the outputs stay silent
    advanceRoutingRevision();
    core.statusError = message;
    broadcast(true);
}

QJsonObject Runtime::sceneSaveCommand(const QString &, const QJsonObject &)
{
    core_->sceneSaveTimer->stop();
    QString error;
    // After a leftover marker the save rewrites the whole routing the engine holds in one guarded write:
    // success removes the marker and the routing is trusted again; a failed write leaves it untrusted.
    const bool rewritesRouting = core_->leftoverRoutingMarkerOnly();
    if (rewritesRouting)
        core_->routingValid = true;
    if (!pluginHost().sceneStoredByCapture() || rewritesRouting) {
        if (!saveSceneSettings(error)) {
            if (rewritesRouting && core_->routingValid) { // refused before anything was written
                core_->routingValid = false;
                core_->routingError = leftoverRoutingMarkerMessage();
            }
            QJsonObject answer = reply(false, error);
            answer.insert(QStringLiteral("committedRevision"), double(control_->stateRevision));
            return answer;
        }
        if (rewritesRouting) {
            core_->routingError.clear();
            if (core_->statusError == leftoverRoutingMarkerMessage())
                core_->statusError.clear();
        }
        broadcast(true);
    }
    QJsonObject answer = reply(true, QString());
    answer.insert(QStringLiteral("committedRevision"), double(control_->stateRevision));
    return answer;
}

QJsonObject Runtime::presetCommand(const QString &, const QJsonObject &args)
{
    CoreState &core = *core_;
    SessionState &session = *session_;
    QString error;
    if (args.value(QStringLiteral("version")) == QJsonValue(5)) {
        if (args.keys() != QStringList{QStringLiteral("session"), QStringLiteral("version")}
            || !args.value(QStringLiteral("session")).isObject())
            return reply(false, QStringLiteral("第 5 版预设需要完整 session"));
        SessionModel imported = session.model;
        if (!imported.loadImported(args.value(QStringLiteral("session")).toObject(), error, false)
            || !configureSession(imported, error, true, true, false, {}, false, false) || !mirrorSessionSettings(error)
            || !configureBindings(core.savedOutputBindings, error, nullptr, QString()))
            return reply(false, error);
        session.undoStack.clear();
        session.redoStack.clear();
        session.undoBytes.clear();
        session.comparisons.clear();
        core.activeScene = QStringLiteral("custom");
        startSceneSaveTimer();
        refreshExternalSources();
        broadcast(true);
        return reply(true, QString());
    }

    for (auto it = args.begin(); it != args.end(); ++it) {
        if (it.key() != QLatin1String("version") && it.key() != QLatin1String("monitor") && it.key() != QLatin1String("live"))
            return reply(false, QStringLiteral("不支持的预设字段：") + it.key());
    }
    if (args.value(QStringLiteral("version")) != QJsonValue(4) || !args.value(QStringLiteral("monitor")).isObject()
        || !args.value(QStringLiteral("live")).isObject())
        return reply(false, QStringLiteral("预设必须为版本 4 并包含监听/直播总线"));
    Settings next = core.settings;
    if (!applyBus(args.value(QStringLiteral("monitor")).toObject(), QStringLiteral("monitor"), next, error)
        || !applyBus(args.value(QStringLiteral("live")).toObject(), QStringLiteral("live"), next, error)
        || !configureSettings(next, error, false))
        return reply(false, error);
    core.activeScene = QStringLiteral("custom");
    startSceneSaveTimer();
    refreshExternalSources();
    return reply(true, QString());
}

} // namespace parv::engine
