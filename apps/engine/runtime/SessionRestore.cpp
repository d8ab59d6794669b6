// The parts of the start-up restore and of the scene store that concern the session document: loading the
// active scene's document, the open-source upgrade kept until it is stored, the document's bus settings
// mirrored into the settings and back, and the one-time input-chain migration. Main thread.

#include "runtime/Runtime.h"

#include "effects/Mixer.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/SessionState.h"
#include "runtime/SettingsApplyRefusal.h"
#include "session/SettingsPaths.h"
#include "session/SessionModel.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

namespace parv::engine {

namespace {

// The stored scenes, migration reports and fallback backups all use this form without whitespace.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace

// Clearing routingValid is what stops the rest of the restore: the effect upgrade,
// storeEffectMigration and finishSessionRestore test it before they write, so one refusal leaves
// the stored configuration as it was.
void Runtime::invalidateRouting(const QString &message)
{
    core_->routingValid = false;
    core_->routingError = message;
    core_->statusError = message;
}

// Loads in layers: the starting document first, then the active scene's stored one over it, then
// the effect upgrade in memory. Nothing is written to the store here; the upgrade waits in
// core.effectMigration for storeEffectMigration.
void Runtime::restoreSessionState(bool firstRun)
{
    CoreState &core = *core_;
    SessionState &session = *session_;
    QSettings &store = *core.store;
    QString error;

    // 9. The starting document.
    const QJsonObject starting =
        firstRun ? SessionModel::starterWorkspace(QStringLiteral("chat"), false) : SessionModel::freshWorkspace();
    if (!session.model.load(starting, error)) {
        core.statusError = QStringLiteral("混合区加载失败：") + error;
    } else {
        // 10. The active scene's stored document.
        const QString key = QStringLiteral("panelScenes/v5/") + core.activeScene;
        // Stays empty when the scene has no stored document; the backup bytes below are chosen by
        // that.
        QByteArray stored;
        bool refused = false;
        if (store.contains(key)) {
            stored = store.value(key).toByteArray();
            if (!session.model.loadBytes(stored, error)) {
                invalidateRouting(QStringLiteral("新版场景读取失败，已保留原配置：") + error);
                refused = true;
            }
        }
        // 11. Legacy effect kinds upgraded in memory; stored in step 20 only while nothing was refused.
        if (core.routingValid && !refused) {
            // The upgrade works on a copy, so a failed one leaves the session on the document as
            // loaded.
            SessionModel upgraded = session.model;
            bool changed = false;
            QJsonArray report;
            if (!upgraded.upgradeOpenSource(changed, report, error)) {
                invalidateRouting(QStringLiteral("效果器迁移失败，已保留原配置：") + error);
            } else if (changed) {
                // Must be filled before the model is replaced, since it keeps the document from
                // before the upgrade. The backup takes the exact stored bytes; only a scene that
                // was never stored is serialised from memory.
                core.effectMigration = {true, session.model.document(),
                                        stored.isEmpty() ? compact(session.model.document()) : stored, report};
                session.model = upgraded;
            }
        }
        // 12. The document drives the graph; its bus settings become the settings.
        session.sessionGraph = true;
        // A refusal here sets only the status message: routingValid stays as it was and the
        // document still drives the graph.
        if (!mirrorSessionSettings(error))
            core.statusError = error;
    }

    restoreOutputRouting();
}

// Takes the pending migration out of the core before doing anything, so a second call finds
// nothing to do. It either stores the backup, report and upgraded document or puts the earlier
// document back.
void Runtime::storeEffectMigration()
{
    CoreState &core = *core_;
    CoreState::EffectMigration migration = core.effectMigration;
    core.effectMigration = {};
    if (!migration.pending)
        return;
    QSettings &store = *core.store;
    if (core.routingValid) {
        // The backup is named by the SHA-256 of its own bytes, 64 hex digits, so repeating the
        // migration of the same document arrives at the same key.
        const QString name =
            QString::fromLatin1(QCryptographicHash::hash(migration.backupBytes, QCryptographicHash::Sha256).toHex());
        const QString backupKey = QStringLiteral("effects/openSourceMigrationV1/backups/") + name;
        // An equal backup from an earlier attempt is accepted; different bytes under this name are
        // not overwritten and the migration is refused.
        if (store.contains(backupKey) && store.value(backupKey).toByteArray() != migration.backupBytes) {
            invalidateRouting(QStringLiteral("效果器迁移备份冲突，已保留原配置"));
        } else {
            // All three go into one write call, so the upgraded document is not submitted without
            // the backup it can be restored from.
            const SettingsValues values{
                {backupKey, migration.backupBytes},
                {QStringLiteral("effects/openSourceMigrationV1/reports/") + name, compact(migration.report)},
                {QStringLiteral("panelScenes/v5/") + core.activeScene, compact(session_->model.document())},
            };
            QString error;
            if (!writeRoutingSettings(values, error))
                invalidateRouting(error);
        }
    }
    // Reached with routing refused before this call, by a backup conflict or by a failed write;
    // each ends with the session back on the earlier document.
    if (!core.routingValid) {
        // The upgrade was not stored: keep running the document as it was loaded.
        QString error;
        session_->model.load(migration.before, error);
    }
}

// The order matters: if storing the first document fails, routingValid is cleared and the chain
// migration below is skipped.
void Runtime::finishSessionRestore(bool firstRun)
{
    CoreState &core = *core_;
    // 22. A first run stores its starting document once.
    if (firstRun && core.routingValid && session_->sessionGraph) {
        QString error;
        if (!writeRoutingSettings({{QStringLiteral("panelScenes/v5/workspace"), compact(session_->model.document())}}, error))
            invalidateRouting(error);
    }
    // 23. The one-time emptying of the input channels' effect chains.
    if (core.routingValid && session_->sessionGraph) {
        QString error;
        if (!migrateInputEffectChains(error))
            invalidateRouting(QStringLiteral("输入效果链迁移未完成，已保留原配置：") + error);
    }
}

// Carries bus changes of a settings record into the session document, the opposite direction of
// mirrorSessionSettings. A record that changes only outputMuted, for example, leaves both buses
// equal and returns true without a document change.
bool Runtime::carryBusSettings(const Settings &next, QString &error)
{
    const Settings &current = core_->settings;
    if (engine::busJson(next.monitor) == engine::busJson(current.monitor)
        && engine::busJson(next.live) == engine::busJson(current.live))
        return true;
    // The change is made on a copy; a refused update never reaches configureSession.
    SessionModel updated = session_->model;
    return updated.updateLegacy(sceneSettingsJson(next), error, sceneSettings())
           && configureSession(updated, error, false, true, false, {}, false, false);
}

// Copies the document's two buses into the settings. The record starts from the current settings,
// so switches outside the buses keep their values, and a refusal returns before the mixer or the
// settings are touched.
bool Runtime::mirrorSessionSettings(QString &error)
{
    const QJsonObject snapshot = session_->model.legacySnapshot(sceneSettings());
    Settings next = core_->settings;
    if (!applyBus(snapshot.value(QLatin1String("monitor")).toObject(), QStringLiteral("monitor"), next, error)
        || !applyBus(snapshot.value(QLatin1String("live")).toObject(), QStringLiteral("live"), next, error))
        return false;
    if (detail::settingsApplyRefusal && !detail::settingsApplyRefusal(next, error))
        return false;
    // Without an audio host only the fixed mixer takes the copy; nothing is flushed or stored.
    core_->mixer->configure(next);
    // Read back from the mixer, so the core holds the record the mixer holds rather than the one
    // it was given.
    core_->settings = core_->mixer->settings;
    ++core_->settingsChanges;
    return true;
}

void Runtime::storeSceneDocument(const QString &scene)
{
    QSettings &store = *core_->store;
    ++core_->storeWrites;
    const QString v4Key = QStringLiteral("panelScenes/v4/") + scene;
    const QString backupKey = QStringLiteral("panelScenes/migrationBackup/v4/") + scene;
    // The older scene is backed up once; an existing backup is never replaced by a later save.
    if (store.contains(v4Key) && !store.contains(backupKey))
        store.setValue(backupKey, store.value(v4Key));
    store.setValue(QStringLiteral("panelScenes/v5/") + scene, compact(session_->model.document()));
    store.setValue(QStringLiteral("panelScenes/applicationSelectionsV1/") + scene,
                   compact(core_->applicationSelections));
}

// Collects the changes of all stored scenes and writes them in one call. A scene that fails to
// load or has a conflicting backup ends the run before the write, so the completion mark stays
// unset and a later start tries again.
bool Runtime::migrateInputEffectChains(QString &error)
{
    CoreState &core = *core_;
    QSettings &store = *core.store;
    if (store.value(QStringLiteral("effects/emptyInputChainsV1/complete")).toString() == QLatin1String("true"))
        return true;
    const QString prefix = QStringLiteral("panelScenes/v5/");
    const QString activeKey = prefix + core.activeScene;
    SessionModel next = session_->model;
    // The mark is part of the same write and goes in even when no scene had effects to remove.
    SettingsValues values{{QStringLiteral("effects/emptyInputChainsV1/complete"), true}};

    for (const QString &key : store.allKeys()) {
        if (!key.startsWith(prefix))
            continue;
        const QByteArray bytes = store.value(key).toByteArray();
        SessionModel model;
        if (!model.loadBytes(bytes, error))
            return false;
        // The active scene starts from the live document, which may already hold changes made
        // during the restore; other scenes start from their stored bytes.
        QJsonObject document = key == activeKey ? session_->model.document() : QJsonDocument::fromJson(bytes).object();
        QJsonArray channels = document.value(QLatin1String("channels")).toArray();
        bool changed = false;
        for (qsizetype i = 0; i < channels.size(); ++i) {
            QJsonObject channel = channels.at(i).toObject();
            // A missing effects array reads as empty, so such a channel does not count as changed.
            if (channel.value(QLatin1String("effects")).toArray().isEmpty())
                continue;
            channel.insert(QStringLiteral("effects"), QJsonArray());
            channels.replace(i, channel);
            changed = true;
        }
        if (!changed)
            continue;
        document.insert(QStringLiteral("channels"), channels);
        // The emptied document must pass the model's own checks before it is put up for storing.
        if (!model.load(document, error))
            return false;
        // The backup keeps the scene name: panelScenes/v5/gaming becomes
        // effects/emptyInputChainsV1/backups/gaming. It holds the stored bytes, not the live
        // document.
        const QString backupKey = QStringLiteral("effects/emptyInputChainsV1/backups/") + key.mid(prefix.size());
        if (store.contains(backupKey) && store.value(backupKey).toByteArray() != bytes) {
            error = QStringLiteral("已有不同的输入效果链备份");
            return false;
        }
        values.insert(backupKey, bytes);
        values.insert(key, compact(document));
        if (key == activeKey)
            next = model;
    }
    if (!writeRoutingSettings(values, error))
        return false;
    // The running document changes only after the write succeeded, so memory never runs ahead of
    // the store.
    session_->model = next;
    return true;
}

} // namespace parv::engine
