// The start-up restore: what earlier runs left in the engine settings store comes back while the runtime is
// constructed. A stored value that cannot be trusted is never deleted or rewritten: the runtime keeps its
// default, the routing becomes invalid (no automatic start) and one message is shown. Main thread, inside
// the constructor, before anything else touches the store.

#include "runtime/Runtime.h"

#include "devices/AudioLifecycle.h"
#include "effects/Mixer.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"

#include <QJsonDocument>
#include <QSettings>

#include <cmath>

namespace parv::engine {

namespace {

bool isTrue(const QVariant &value)
{
    // QSettings' text formats give back a stored bool as the text "true".
    return (value.typeId() == QMetaType::Bool && value.toBool())
           || (value.typeId() == QMetaType::QString && value.toString() == QLatin1String("true"));
}

} // namespace

void Runtime::restorePersistedState()
{
    CoreState &core = *core_;
    QSettings &store = *core.store;
    const auto invalidate = [&core](const QString &message) {
        core.routingValid = false;
        core.routingError = message;
        core.statusError = message;
    };

    // 1. An earlier routing write that did not finish.
    if (store.contains(QString::fromLatin1(routingWritePendingKey))) {
        core.routingInitialized = true;
        invalidate(leftoverRoutingMarkerMessage());
    }
    // 2. The routing-initialized marker.
    if (store.contains(QStringLiteral("devices/routingInitializedV1"))) {
        core.routingInitialized = true;
        if (!isTrue(store.value(QStringLiteral("devices/routingInitializedV1"))))
            invalidate(QStringLiteral("保存的设备初始化标记无效，已保留原配置"));
    }
    // 3. Preview values.
    bool numeric = false;
    const double gain = store.value(QStringLiteral("devices/previewGainV1"), 0.8).toDouble(&numeric);
    if (numeric && std::isfinite(gain) && gain >= 0 && gain <= 1)
        core.previewGain = float(gain);
    core.previewMuted = store.value(QStringLiteral("devices/previewMutedV1"), false).toBool();
    const QVariant previewLive = store.value(QStringLiteral("devices/previewLiveV1"), false);
    if (previewLive.typeId() == QMetaType::Bool)
        core.settings.previewLive = previewLive.toBool();
    else if (previewLive.typeId() == QMetaType::QString && previewLive.toString() == QLatin1String("true"))
        core.settings.previewLive = true;
    else if (previewLive.typeId() == QMetaType::QString && previewLive.toString() == QLatin1String("false"))
        core.settings.previewLive = false;
    else
        invalidate(QStringLiteral("保存的监听复制模式无效"));

    // 5. The user's safety switches, persisted outside the scene.
    core.settings.emergency = store.value(QStringLiteral("safety/userEmergency"), false).toBool();
    core.settings.micMuted = store.value(QStringLiteral("safety/userMicMuted"), false).toBool();
    core.outputSafetyHold.exchange(core.settings.emergency);
    if (core.settings.emergency)
        core.lifecycle->panic();

    // 6. The fixed mixer's extra buses stay silent and follow the live block.
    core.settings.bus2.muted = true;
    core.settings.bus3.muted = true;
    core.settings.bus2Separate = false;
    core.settings.bus3Separate = false;
    core.mixer->configure(core.settings);
    core.settings = core.mixer->settings;
    ++core.settingsChanges;

    // 7. A first run has no key of the scene or device groups.
    bool firstRun = true;
    for (const QString &key : store.allKeys())
        if (key.startsWith(QLatin1String("panelScenes/")) || key.startsWith(QLatin1String("devices/")))
            firstRun = false;

    // The scene that was active when the engine last saved, resumed only with its stored document: an older
    // layout's active scene has none, and the plain workspace must not run, and be saved, under its name.
    // An unknown name keeps "workspace".
    const QString active = store.value(QStringLiteral("panelScenes/active")).toString();
    if (QStringList{"workspace", "custom", "singing", "chat", "gaming", "sales", "radio"}.contains(active)
        && store.contains(QStringLiteral("panelScenes/v5/") + active))
        core.activeScene = active;

    // 8. Bus settings of the active scene.
    QJsonObject scene;
    QString error;
    if (!readSceneSettings(core.activeScene, scene, error) || (!scene.isEmpty() && !restoreSceneSettings(scene, error)))
        invalidate(QStringLiteral("保存的混合区无效，已保留原配置：") + error);

    // 9. to 15. The session document and the saved output and preview routing.
    restoreSessionState(firstRun);

    // 16. Audio mode: anything but the exact low-latency name means shared.
    if (store.value(QStringLiteral("devices/audioMode")).toString() == QLatin1String("exclusive-low-latency"))
        core.audioMode = QStringLiteral("exclusive-low-latency");

    // 17. and 18. Application selections and the input bindings of the active scene.
    restoreSceneRouting();

    // 19. Store health.
    if (store.status() != QSettings::NoError)
        invalidate(QStringLiteral("保存的配置无法完整读取，自动启动已关闭且原配置未覆盖"));

    // 20. The open-source effect migration found in step 11.
    storeEffectMigration();

    // 21.1. Native live-binding migration.
    storeNativeLiveMigration();

    // 21.2. Scene layout migration: the scene read from layout 1 is stored in layout 4 once.
    const QString v4Key = QStringLiteral("panelScenes/v4/") + core.activeScene;
    if (core.routingValid && !scene.isEmpty() && !store.contains(v4Key)) {
        SettingsValues values{{v4Key, QJsonDocument(scene).toJson(QJsonDocument::Compact)}};
        const QString v1Key = QStringLiteral("panelScenes/v1/") + core.activeScene;
        const QString backupKey = QStringLiteral("panelScenes/migrationBackup/v1/") + core.activeScene;
        if (store.contains(v1Key) && !store.contains(backupKey))
            values.insert(backupKey, store.value(v1Key));
        QString message;
        if (!writeRoutingSettings(values, message))
            invalidate(message);
    }

    // 22. and 23. First-run document and the one-time input-chain migration.
    finishSessionRestore(firstRun);
}

} // namespace parv::engine
