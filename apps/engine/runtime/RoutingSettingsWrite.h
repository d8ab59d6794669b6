#pragma once

// The guarded write of a set of routing values: a pending marker framing the write, with a rollback to the
// previous values. Main thread, or the device-work prepare thread on a settings object of its own.

#include <QMap>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>

class QJsonArray;
class QJsonObject;

namespace parv::engine {

// Ascending key order; an invalid variant asks for the removal of its key.
using SettingsValues = QMap<QString, QVariant>;

// Stages seen by the observers around each sync of the store.
enum RoutingWriteStage : unsigned {
    MarkerWritten = 1,
    ValuesWritten = 2,
    MarkerRemoved = 3,
    RolledBack = 4,
};

using RoutingWriteObserver = std::function<void(unsigned stage)>;

inline constexpr char routingWritePendingKey[] = "devices/routingWritePendingV1";

// The routing error of a marker found at start.
inline QString leftoverRoutingMarkerMessage()
{
    return QStringLiteral("上次设备绑定保存未完成，已保留配置并关闭自动启动");
}

// Marker set and synced, values written and synced, marker removed and synced (unless keepMarker). Any
// store error rolls back (previous values restored once the marker was written) and leaves the marker set.
bool writeRoutingValues(QSettings &store, const SettingsValues &values, bool keepMarker, QString &error,
                        const RoutingWriteObserver &beforeSync = {}, const RoutingWriteObserver &afterSync = {});

// The routing values a start persists, as a small transaction over the engine's store: built on the main
// thread, staged on the device-work prepare thread while the devices open, finished on the retire thread when
// the lease that carries it goes (kept when the start was committed, rolled back otherwise). Every operation
// opens a store of its own; none is shared between threads.
class RoutingSettingsWrite {
public:
    // Records the store's identity and, read without fallbacks, the value each key holds now (invalid: absent).
    RoutingSettingsWrite(const QSettings &store, SettingsValues values);
    RoutingSettingsWrite(const RoutingSettingsWrite &) = delete;
    RoutingSettingsWrite &operator=(const RoutingSettingsWrite &) = delete;

    std::unique_ptr<QSettings> open() const;
    // Writes the values and leaves the marker set. Prepare thread.
    bool stage(QString &error);
    // Committed: removes the marker only. Otherwise puts the previous values back and removes the marker. A write
    // never staged only becomes finished. Retire thread, once.
    void finish();

    QString fileName;
    QString organization;
    QString application;
    QSettings::Format format = QSettings::NativeFormat;
    QSettings::Scope scope = QSettings::UserScope;
    bool fallbacks = true;
    SettingsValues values;
    SettingsValues previous;
    // Prepare thread stores (release), retire thread loads in finish (acquire): no value of the write rides on it.
    std::atomic<bool> staged{false};
    // Main thread stores once it took the start's result (release); finish loads it (acquire).
    std::atomic<bool> committed{false};
    // Retire thread stores last with release, after `succeeded` and `message`; readers load it with acquire
    // and only then read those two.
    std::atomic<bool> finished{false};
    // Published by `finished`, so relaxed on both sides.
    std::atomic<bool> succeeded{true};
    // Plain: written only before `finished` is stored, read only after it was seen true.
    QString message;

    // Called around every sync that stage and finish make (tests make one fail); set before staging.
    RoutingWriteObserver beforeSync;
    RoutingWriteObserver afterSync;
};

// Moves output bindings of an absent live device onto the live device that is present (a copy).
QJsonArray migrateNativeLiveBindings(const QJsonArray &bindings, const QJsonObject &inventory);

} // namespace parv::engine
