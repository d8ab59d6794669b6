// The background scene store: what the capture of a scene save, a scene switch or a shutdown waits for
// before it answers. The main thread only builds the JSON texts and polls the record's done flag.

#include "runtime/PluginSceneStore.h"

#include "runtime/CoreState.h"
#include "runtime/PluginHost.h"
#include "runtime/SessionState.h"

#include <QJsonDocument>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace parv::engine {

namespace {

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// Every exception is caught here, so done is set on the failure path as well and whoever polls it
// is not left waiting.
void runSceneStore(const SceneStoreTask &task)
{
    PluginSceneStore &store = *task.store;
    try {
        {
            // A settings object of the task's own, so the main thread's store is not used from the
            // pool. The inner block destroys it before done is set, so nothing of it is still at
            // work when the main thread sees the flag.
            QSettings settings(task.format, task.scope, task.organisation, task.application);
            // With fallbacks on, contains() could find a v4 value from a broader settings location
            // and back up something this store never held.
            settings.setFallbacksEnabled(false);
            const QString v4 = QStringLiteral("panelScenes/v4/") + task.scene;
            const QString backup = QStringLiteral("panelScenes/migrationBackup/v4/") + task.scene;
            // Must run before the loop below, which overwrites the v4 key. The check for an
            // existing backup keeps the first copy: a second save finds it and leaves it alone.
            if (settings.contains(v4) && !settings.contains(backup))
                settings.setValue(backup, settings.value(v4));
            for (const auto &[key, value] : task.values)
                settings.setValue(key, value);
            // Forces the write now, so that the status read next covers it.
            settings.sync();
            store.ok = settings.status() == QSettings::NoError;
            if (!store.ok)
                store.message = QStringLiteral("场景保存失败，已捕获的状态保留在内存中");
        }
    } catch (...) {
        store.ok = false;
        store.message = QStringLiteral("场景后台保存失败，未确认保存成功");
    }
    store.done.store(true, std::memory_order_release); // ok and message are final
}

bool PluginHost::startPluginSceneStore(const std::shared_ptr<PluginCapture> &capture)
{
    CoreState &core = runtime_.coreState();
    // Refusing while a store is pending keeps two tasks from writing the scene at once. On false
    // nothing has changed: the capture has no new record and the save timer still runs.
    if (runtime_.audioMutationBusy() || sceneStorePending() || !core.store)
        return false;
    SceneStoreTask task;
    task.scene = core.activeScene;
    // The session document and the application selections are stored only while the session graph
    // is in use; the v4 settings are written in both cases.
    if (runtime_.sessionState().sessionGraph) {
        task.values.emplace(QStringLiteral("panelScenes/v5/") + task.scene,
                            compactJson(runtime_.sessionState().model.document()));
        task.values.emplace(QStringLiteral("panelScenes/applicationSelectionsV1/") + task.scene,
                            compactJson(core.applicationSelections));
    }
    task.values.emplace(QStringLiteral("panelScenes/v4/") + task.scene, compactJson(runtime_.sceneSettings()));
    task.values.emplace(QStringLiteral("panelScenes/active"), task.scene);
    task.organisation = core.store->organizationName();
    task.application = core.store->applicationName();
    task.format = core.store->format();
    task.scope = core.store->scope();
    task.store = std::make_shared<PluginSceneStore>();
    // The capture, the host and the task share this record, so it outlives whichever of them lets
    // go first. Both references are set before the task starts.
    capture->store = task.store;
    sceneStore_ = task.store;
    // This write takes the current state, so a delayed save that was already scheduled is dropped.
    core.sceneSaveTimer->stop();
    (void)QtConcurrent::run([task = std::move(task)] { runSceneStore(task); });
    return true;
}

} // namespace parv::engine
