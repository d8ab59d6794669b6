// The runtime's front door to the guarded routing write, and the routing revision. Main thread.

#include "runtime/Runtime.h"

#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

namespace parv::engine {

namespace {

constexpr quint64 revisionLimit = 9007199254740991ull; // 2^53 - 1, the largest integer JSON carries exactly

QByteArray compact(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

bool Runtime::writeRoutingSettings(const QMap<QString, QVariant> &values, QString &error)
{
    CoreState &core = *core_;
    if (!core.routingValid) {
        error = core.routingError;
        return false;
    }
    if (writeRoutingValues(core.storeForWrite(), values, false, error, core.routingWriteBeforeSync,
                           core.routingWriteAfterSync))
        return true;
    // A half-written routing must not drive anything until the engine restarts.
    core.routingValid = false;
    core.routingError = error;
    return false;
}

void Runtime::advanceRoutingRevision()
{
    CoreState &core = *core_;
    if (core.routingRevision < revisionLimit) {
        ++core.routingRevision;
        return;
    }
    core.routingValid = false;
    core.routingError = QStringLiteral("设备绑定版本已耗尽，请重启引擎");
}

bool Runtime::persistInputBindings(const QString &scene, QString &error)
{
    CoreState &core = *core_;
    if (!core.routingValid) {
        error = core.routingError;
        return false;
    }
    if (!core.routingInitialized)
        return true;
    const QByteArray inputs = compact(core.savedInputBindings);
    SettingsValues values{
        {QStringLiteral("devices/inputBindingsV1"), inputs},
        {QStringLiteral("devices/inputBindingsSceneV1"), scene},
        {QStringLiteral("panelScenes/inputBindingsV1/") + scene, inputs},
        {QStringLiteral("devices/routingInitializedV1"), true},
        {QStringLiteral("devices/bindingsV1"), compact(core.savedOutputBindings)},
        {QStringLiteral("devices/previewOutputV1"), compact(core.savedPreviewOutput)},
        {QStringLiteral("devices/audioMode"), core.audioMode},
        {QStringLiteral("devices/previewMixV1"), core.savedPreviewMix},
    };
    // A workspace import's values replace those of the same key: the whole workspace goes in one write.
    const SettingsValues workspace = workspaceSettings();
    for (auto it = workspace.begin(); it != workspace.end(); ++it)
        values.insert(it.key(), it.value());
    return writeRoutingSettings(values, error);
}

} // namespace parv::engine
