// Scenes in the engine settings store: reading a scene's bus settings back (with the layout-1 migration),
// restoring them, and saving the active scene. Main thread; the store is used only from here.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "session/SettingsPaths.h"
#include "runtime/StoredJson.h"
#include "runtime/PluginHost.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <array>

namespace parv::engine {

namespace {

// Limit handed to readStoredJson when a stored scene is read; a failed read is reported as an
// invalid scene format.
constexpr qsizetype maxStoredScene = 65536;

// The bus keys a layout-1 scene may contain; one key outside this list refuses the whole scene.
// "voice" is listed too, because each key passes this check before the processing chain is handled
// separately.
constexpr std::array<const char *, 17> layout1BusKeys{
    "mic", "music", "system", "effects", "micMuted", "musicMuted", "systemMuted", "effectsMuted", "master",
    "muted", "duck", "duckThresholdDb", "duckAttenuationDb", "duckAttackMs", "duckHoldMs", "duckReleaseMs", "voice"};

// limiterTruePeak is not in this list, so a layout-1 scene that carries it is refused;
// migrateLayout1Bus sets that field itself.
constexpr std::array<const char *, 27> layout1VoiceKeys{
    "enabled", "gate", "eq", "compressor", "deesser", "reverb", "limiter", "denoise", "denoiseStrength",
    "gain", "reverbMix", "thresholdDb", "ratio", "attackMs", "releaseMs", "deessAmount", "gateThresholdDb",
    "eqDb", "eqHz", "eqQ", "kneeDb", "makeupGain", "deessHz", "reverbSeconds", "preDelayMs",
    "limiterCeilingDb", "limiterReleaseMs"};

template <std::size_t N>
bool listed(const std::array<const char *, N> &keys, const QString &key)
{
    return std::any_of(keys.begin(), keys.end(), [&key](const char *known) { return key == QLatin1String(known); });
}

// A layout-1 bus becomes a complete layout-4 bus: what layout 1 did not have takes its default.
bool migrateLayout1Bus(const QJsonObject &stored, QJsonObject &bus, QString &error)
{
    // Starting from the defaults means a stored bus holding only "mic" still yields a full bus:
    // its mic value over the default for everything else. Values are copied without a range check
    // here; readSceneSettings tries them with applyBus afterwards.
    bus = busJson(BusSettings());
    QJsonObject voice = bus.value(QStringLiteral("voice")).toObject();
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (!listed(layout1BusKeys, it.key())) {
            error = QStringLiteral("旧场景包含不支持的参数：") + it.key();
            return false;
        }
        if (it.key() != QLatin1String("voice")) {
            bus.insert(it.key(), it.value());
            continue;
        }
        // The chain is merged field by field into the default one. Inserting the stored object
        // whole would drop the default fields that layout 1 did not have.
        if (!it.value().isObject()) {
            error = QStringLiteral("旧场景处理链格式无效");
            return false;
        }
        const QJsonObject fields = it.value().toObject();
        for (auto field = fields.begin(); field != fields.end(); ++field) {
            if (!listed(layout1VoiceKeys, field.key())) {
                error = QStringLiteral("旧场景包含未声明的新处理参数：") + field.key();
                return false;
            }
            voice.insert(field.key(), field.value());
        }
    }
    // Set after the loop, so it also holds for a scene stored without a "voice" object, whatever
    // the default says.
    voice.insert(QStringLiteral("limiterTruePeak"), false);
    bus.insert(QStringLiteral("voice"), voice);
    return true;
}

} // namespace

// Returns true with `object` untouched when nothing is stored for the scene, so a caller must tell
// that case from a loaded scene by the object. On a refusal `object` is untouched as well, since
// it is assigned only after both buses have been accepted.
bool Runtime::readSceneSettings(const QString &scene, QJsonObject &object, QString &error)
{
    QSettings &store = *core_->store;
    const QString v4Key = QStringLiteral("panelScenes/v4/") + scene;
    // The layout is chosen by the presence of the key alone: a damaged layout-4 entry is an error
    // and does not fall back to the layout-1 entry.
    const bool layout4 = store.contains(v4Key);
    const QString key = layout4 ? v4Key : QStringLiteral("panelScenes/v1/") + scene;
    if (!store.contains(key))
        return true;

    QJsonDocument document;
    if (!readStoredJson(store, key, maxStoredScene, document) || !document.isObject()) {
        error = QStringLiteral("保存的场景格式无效");
        return false;
    }
    QJsonObject stored = document.object();
    const QJsonValue schema = stored.value(QStringLiteral("schema"));
    // QJsonObject returns its keys sorted, so this list must stay in alphabetical order. The exact
    // comparison refuses missing and extra fields alike, and the schema number must agree with the
    // key it was read from.
    if (stored.keys() != QStringList{QStringLiteral("live"), QStringLiteral("monitor"), QStringLiteral("schema")}
        || !schema.isDouble() || schema.toDouble() != (layout4 ? 4 : 1)
        || !stored.value(QStringLiteral("monitor")).isObject() || !stored.value(QStringLiteral("live")).isObject()) {
        error = QStringLiteral("保存的场景版本或字段无效");
        return false;
    }
    // Migration happens in memory only. The result is marked schema 4 because restoreSceneSettings
    // accepts nothing else.
    if (!layout4) {
        for (const QString name : {QStringLiteral("monitor"), QStringLiteral("live")}) {
            QJsonObject bus;
            if (!migrateLayout1Bus(stored.value(name).toObject(), bus, error))
                return false;
            stored.insert(name, bus);
        }
        stored.insert(QStringLiteral("schema"), 4);
    }

    // A trial run on a copy: applyBus checks the values of both buses while the running settings
    // stay as they are, and the copy is then dropped.
    Settings scratch = core_->settings;
    if (!applyBus(stored.value(QStringLiteral("monitor")).toObject(), QStringLiteral("monitor"), scratch, error)
        || !applyBus(stored.value(QStringLiteral("live")).toObject(), QStringLiteral("live"), scratch, error))
        return false;
    object = stored;
    return true;
}

bool Runtime::restoreSceneSettings(const QJsonObject &scene, QString &error)
{
    // Unknown fields are looked for first so that the error can name the offending key; missing
    // ones are caught by the check below.
    for (auto it = scene.begin(); it != scene.end(); ++it) {
        if (it.key() != QLatin1String("schema") && it.key() != QLatin1String("monitor") && it.key() != QLatin1String("live")) {
            error = QStringLiteral("不支持的场景字段：") + it.key();
            return false;
        }
    }
    const QJsonValue schema = scene.value(QStringLiteral("schema"));
    if (!schema.isDouble() || schema.toDouble() != 4 || !scene.value(QStringLiteral("monitor")).isObject()
        || !scene.value(QStringLiteral("live")).isObject()) {
        error = QStringLiteral("场景需要版本 4 与监听/直播总线");
        return false;
    }
    // Both buses are applied to a copy, so a refused live bus cannot leave a changed monitor bus
    // behind. Only the complete result goes to configureSettings.
    Settings next = core_->settings;
    if (!applyBus(scene.value(QStringLiteral("monitor")).toObject(), QStringLiteral("monitor"), next, error)
        || !applyBus(scene.value(QStringLiteral("live")).toObject(), QStringLiteral("live"), next, error))
        return false;
    return configureSettings(next, error, false);
}

bool Runtime::saveSceneSettings(QString &message)
{
    CoreState &core = *core_;
    // Both refusals come before the first write, so a refused save leaves the stored scene as it
    // was.
    if (!core.routingValid) {
        message = core.routingError;
        return false;
    }
    if (pluginHost().sceneStorePending()) {
        message = QStringLiteral("场景保存尚未完成");
        return false;
    }
    QSettings &store = core.storeForWrite();
    const QString scene = core.activeScene;
    if (session_->sessionGraph)
        storeSceneDocument(scene);
    // A layout-1 entry of the same scene is not removed here, but readSceneSettings prefers this
    // key from now on.
    store.setValue(QStringLiteral("panelScenes/v4/") + scene,
                   QJsonDocument(sceneSettings()).toJson(QJsonDocument::Compact));
    store.setValue(QStringLiteral("panelScenes/active"), scene);
    // With routing initialised, persistInputBindings finishes the save, and its result and message
    // become those of this call.
    if (core.routingInitialized)
        return persistInputBindings(scene, message);
    // QSettings may hold written values in memory, so a write failure can only be seen in the
    // status after a sync.
    store.sync();
    if (store.status() != QSettings::NoError) {
        message = QStringLiteral("场景保存失败，当前设置保留在内存中");
        return false;
    }
    return true;
}

// Starting a QTimer that is already running restarts its interval, so repeated calls push the save
// back.
void Runtime::startSceneSaveTimer()
{
    core_->sceneSaveTimer->start();
}

} // namespace parv::engine
