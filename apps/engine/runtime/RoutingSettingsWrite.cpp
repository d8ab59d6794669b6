// The guarded routing write, its transaction across the device-work threads, and the native live-binding
// migration. No lock: each caller owns its store.

#include "runtime/RoutingSettingsWrite.h"

#include "parv/Identifiers.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>

#include <memory>

namespace parv::engine {

namespace {

// While this key is stored, a routing write is unfinished or has failed. It is set before the
// first value changes and removed last.
const QString pendingKey()
{
    return QString::fromLatin1(routingWritePendingKey);
}

void notify(const RoutingWriteObserver &observer, unsigned stage)
{
    if (observer)
        observer(stage);
}

// The store's status is checked after this call, since the sync is what brings the changes to
// storage and shows a write error. The observers see the same stage number on both sides of it.
void syncStage(QSettings &store, unsigned stage, const RoutingWriteObserver &before, const RoutingWriteObserver &after)
{
    notify(before, stage);
    store.sync();
    notify(after, stage);
}

// An invalid value stands for a key that is absent.
void writeValues(QSettings &store, const SettingsValues &values)
{
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().isValid())
            store.setValue(it.key(), it.value());
        else
            store.remove(it.key());
    }
}

// Returns false in every case, so a caller can return its result directly. With restore false only
// the marker is written, for the case where no value has been touched yet.
bool rollback(QSettings &store, const SettingsValues &previous, bool restore, QString &error,
              const RoutingWriteObserver &before, const RoutingWriteObserver &after)
{
    // Set again because the failed step may have been the marker's removal. It goes in before the
    // old values, so they are not put back without it.
    store.setValue(pendingKey(), true);
    if (restore)
        writeValues(store, previous);
    // The marker stays: the next start keeps the stored routing untouched whatever this sync reports.
    syncStage(store, RolledBack, before, after);
    error = QStringLiteral("设备绑定保存未完成，已保留原配置并禁止自动启动；请检查配置存储");
    return false;
}

} // namespace

// Runs in three synced steps: marker, values, marker removed. An interruption between them leaves
// the marker behind as the sign that the values may be mixed. With keepMarker the last step is
// left to a later finish(), and a true result then means written but not yet settled.
bool writeRoutingValues(QSettings &store, const SettingsValues &values, bool keepMarker, QString &error,
                        const RoutingWriteObserver &beforeSync, const RoutingWriteObserver &afterSync)
{
    const bool fallbacks = store.fallbacksEnabled();
    // Only the store's own keys may enter the snapshot. A fallback value recorded here would be
    // written into this store by a rollback, although the key was absent before. The caller's
    // setting is put back right after.
    store.setFallbacksEnabled(false);
    SettingsValues previous;
    // An absent key is kept as an invalid QVariant, which writeValues turns into a removal. A key
    // that first appears in this write is thus deleted by a rollback, not left with an empty
    // value.
    for (auto it = values.begin(); it != values.end(); ++it)
        previous.insert(it.key(), store.contains(it.key()) ? store.value(it.key()) : QVariant());
    store.setFallbacksEnabled(fallbacks);

    // The marker has to be synced before any value is set; otherwise an interruption could leave
    // half the values with nothing to show it.
    store.setValue(pendingKey(), true);
    syncStage(store, MarkerWritten, beforeSync, afterSync);
    if (store.status() != QSettings::NoError)
        return rollback(store, previous, false, error, beforeSync, afterSync);

    writeValues(store, values);
    syncStage(store, ValuesWritten, beforeSync, afterSync);
    // From here on the store may hold new values, so a failure puts the snapshot back.
    if (store.status() != QSettings::NoError)
        return rollback(store, previous, true, error, beforeSync, afterSync);

    if (!keepMarker) {
        store.remove(pendingKey());
        syncStage(store, MarkerRemoved, beforeSync, afterSync);
        if (store.status() != QSettings::NoError)
            return rollback(store, previous, true, error, beforeSync, afterSync);
    }
    return true;
}

// Copies what is needed to open the same store again, so the given object is not used after
// construction. The old values are read now, before stage() can change them, and serve finish() as
// the way back. Nothing is written here.
RoutingSettingsWrite::RoutingSettingsWrite(const QSettings &store, SettingsValues newValues)
    : fileName(store.fileName()), organization(store.organizationName()), application(store.applicationName()),
      format(store.format()), scope(store.scope()), fallbacks(store.fallbacksEnabled()), values(std::move(newValues))
{
    const std::unique_ptr<QSettings> own = open();
    own->setFallbacksEnabled(false);
    for (auto it = values.begin(); it != values.end(); ++it)
        previous.insert(it.key(), own->contains(it.key()) ? own->value(it.key()) : QVariant());
}

// Each step opens its own QSettings, so no settings object is shared between threads. A store
// without an organisation is reopened by its file name and format, any other by scope,
// organisation and application.
std::unique_ptr<QSettings> RoutingSettingsWrite::open() const
{
    auto store = organization.isEmpty() ? std::make_unique<QSettings>(fileName, format)
                                        : std::make_unique<QSettings>(format, scope, organization, application);
    store->setFallbacksEnabled(fallbacks);
    return store;
}

bool RoutingSettingsWrite::stage(QString &error)
{
    const std::unique_ptr<QSettings> store = open();
    // Set before the write starts, so that finish() also cleans up after a write that failed or
    // threw halfway.
    staged.store(true, std::memory_order_release);
    return writeRoutingValues(*store, values, true, error, beforeSync, afterSync);
}

// Settles a staged write. If it was committed, only the marker is removed; if not, the old values
// are written back. If stage() never ran, the store is left alone and the result is a success.
// Exceptions become a failure message, so finished is set on that path too.
void RoutingSettingsWrite::finish()
{
    bool ok = true;
    QString outcome;
    if (staged.load(std::memory_order_acquire)) {
        try {
            const std::unique_ptr<QSettings> store = open();
            if (committed.load(std::memory_order_acquire)) {
                store->remove(pendingKey());
                syncStage(*store, MarkerRemoved, beforeSync, afterSync);
                ok = store->status() == QSettings::NoError;
                if (!ok) {
                    // The new values stay; the marker keeps the next start from trusting them.
                    store->setValue(pendingKey(), true);
                    syncStage(*store, RolledBack, beforeSync, afterSync);
                    outcome = QStringLiteral("设备绑定提交未完成，请检查配置存储");
                }
            } else {
                // A full guarded write with the old values as its input. It ends by removing the
                // marker, so a successful return also clears one left by a failed stage().
                ok = writeRoutingValues(*store, previous, false, outcome, beforeSync, afterSync);
            }
        } catch (...) {
            ok = false;
            outcome = QStringLiteral("设备绑定回收未完成，请检查配置存储");
        }
    }
    message = outcome;
    succeeded.store(ok, std::memory_order_relaxed);
    finished.store(true, std::memory_order_release); // publishes `succeeded` and `message`
}

namespace {

// Endpoint ids are the Base64 text of the UTF-8 device uid: "abc" becomes "YWJj". The migration
// below decodes them in the other direction.
QString endpointOf(const QString &uid)
{
    return QString::fromLatin1(uid.toUtf8().toBase64());
}

// The flags are compared with exact JSON booleans, so an entry that lacks "virtual" or
// "routingBlocked" does not qualify. An output must also name the same uid as its recording
// endpoint.
bool usableLive(const QJsonObject &entry, const QString &endpoint, const QString &uid, bool output)
{
    if (entry.value(QStringLiteral("id")).toString() != endpoint
        || entry.value(QStringLiteral("nativeId")).toString() != uid
        || entry.value(QStringLiteral("virtual")) != QJsonValue(true)
        || entry.value(QStringLiteral("routingBlocked")) != QJsonValue(false))
        return false;
    return !output || entry.value(QStringLiteral("recordingEndpointNativeId")).toString() == uid;
}

// Gives a number and not a yes or no, because the caller has to tell a single match from several.
int countUsable(const QJsonArray &entries, const QString &endpoint, const QString &uid, bool output)
{
    int count = 0;
    for (const QJsonValue &entry : entries)
        count += usableLive(entry.toObject(), endpoint, uid, output) ? 1 : 0;
    return count;
}

} // namespace

// Points stereo bindings of known live devices that are gone at the live device now present. Order
// and number of bindings stay the same, and in a changed one only "endpointId" differs.
QJsonArray migrateNativeLiveBindings(const QJsonArray &bindings, const QJsonObject &inventory)
{
    const QJsonArray inputs = inventory.value(QStringLiteral("inputs")).toArray();
    const QJsonArray outputs = inventory.value(QStringLiteral("outputs")).toArray();
    // The legacy uid is the default and gives way as soon as one output carries the current uid.
    QString liveUid = QString::fromLatin1(ids::LegacyLiveDeviceUid);
    for (const QJsonValue &output : outputs)
        if (output.toObject().value(QStringLiteral("nativeId")).toString() == QLatin1String(ids::LiveDeviceUid))
            liveUid = QString::fromLatin1(ids::LiveDeviceUid);
    const QString liveEndpoint = endpointOf(liveUid);
    // The target must be usable exactly once as input and once as output. With none or two on
    // either side the choice is unclear, and the bindings go back unchanged.
    if (countUsable(inputs, liveEndpoint, liveUid, false) != 1 || countUsable(outputs, liveEndpoint, liveUid, true) != 1)
        return bindings;

    QJsonArray migrated;
    for (const QJsonValue &value : bindings) {
        QJsonObject binding = value.toObject();
        const QJsonValue endpointValue = binding.value(QStringLiteral("endpointId"));
        // Only a binding on channels 0 and 1 with a text endpoint may move. One with left 2 and
        // right 3, the monitor binding and entries that are not objects are copied as they are.
        if (!value.isObject() || binding.value(QStringLiteral("id")).toString() == QLatin1String("binding-monitor")
            || binding.value(QStringLiteral("left")) != QJsonValue(0) || binding.value(QStringLiteral("right")) != QJsonValue(1)
            || !endpointValue.isString()) {
            migrated.append(value);
            continue;
        }
        const QString endpoint = endpointValue.toString();
        const auto decoded = QByteArray::fromBase64Encoding(endpoint.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        const QString uid = QString::fromUtf8(*decoded);
        // Encoding the decoded bytes again must give the same text, so only the spelling that
        // endpointOf would produce is accepted. A failed decode is ruled out here as well.
        const bool canonical = decoded && QString::fromLatin1(decoded.decoded.toBase64()) == endpoint;
        // Both live uids are listed, so the move works in either direction: if only the legacy
        // device is present, a binding to the current uid goes to the legacy one.
        const bool liveIdentity = uid == QLatin1String(ids::LiveDeviceUid)
                                  || uid == QLatin1String(ids::LegacyLiveDeviceUid)
                                  || uid == QLatin1String(ids::VbCableDeviceUid);
        bool present = false;
        for (const QJsonValue &output : outputs)
            present = present || output.toObject().value(QStringLiteral("id")).toString() == endpoint;
        // A binding whose device is still among the outputs is kept, even if it is one of the
        // known uids.
        if (canonical && liveIdentity && !present)
            binding.insert(QStringLiteral("endpointId"), liveEndpoint);
        migrated.append(binding);
    }
    return migrated;
}

} // namespace parv::engine
