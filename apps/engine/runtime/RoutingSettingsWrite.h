#pragma once

// The guarded write of a set of routing values: a pending marker framing the write, with a rollback to the
// previous values. Main thread, or the device-work prepare thread on a settings object of its own.

#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>

class QJsonArray;
class QJsonObject;
class QSettings;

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

// Moves output bindings of an absent live device onto the live device that is present (a copy).
QJsonArray migrateNativeLiveBindings(const QJsonArray &bindings, const QJsonObject &inventory);

} // namespace parv::engine
