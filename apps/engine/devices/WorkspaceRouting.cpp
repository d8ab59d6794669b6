// The workspace routing: the routing object the engine exports with its document ("sessionCapture") and
// imports with one, and the settings values that persist an imported workspace. Main thread.

#include "runtime/Runtime.h"

#include "devices/WorkspaceImport.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace parv::engine {

namespace {

// Gives whitespace-free JSON bytes. QJsonDocument takes only an array or an object as its root,
// hence the two branches. A value that is neither goes through toObject() and comes out as an
// empty object, "{}".
QByteArray compact(const QJsonValue &value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

} // namespace

// The eight keys written here must stay exactly those validateWorkspaceRouting() accepts, because
// it compares the whole key list: a key added or dropped on one side only makes an exported
// workspace fail that check.
QJsonObject Runtime::workspaceRouting() const
{
    const CoreState &core = *core_;
    return QJsonObject{
        {QStringLiteral("inputs"), core.savedInputBindings},
        {QStringLiteral("outputs"), core.savedOutputBindings},
        {QStringLiteral("preview"), core.savedPreviewOutput},
        {QStringLiteral("previewMix"), core.savedPreviewMix},
        {QStringLiteral("previewLive"), core.settings.previewLive},
        {QStringLiteral("previewGain"), double(core.previewGain)}, // the double of the 32-bit float
        {QStringLiteral("previewMuted"), core.previewMuted},
        {QStringLiteral("audioMode"), core.audioMode},
    };
}

// Reads the import in flight, not the running state, and gives an empty map when there is none. A
// routing key that is absent or of the wrong type falls back to gain 0, false, or an empty array,
// object or string.
QMap<QString, QVariant> Runtime::workspaceSettings() const
{
    // The local shared_ptr keeps the import alive for as long as the routing reference below
    // points into it.
    const std::shared_ptr<WorkspaceImport> import = core_->workspaceImport;
    if (!import)
        return {};
    const QJsonObject &routing = import->routing;
    const QString scene = QStringLiteral("workspace");
    // Serialised once and stored under both the device key and the scene's key, so the two entries
    // cannot differ.
    const QByteArray inputs = compact(routing.value(QLatin1String("inputs")).toArray());
    const QByteArray selections = compact(import->applicationSelections);
    // The v4 entry holds only the monitor and live buses; the v5 entry below carries the whole
    // document.
    const QJsonObject legacy{{QStringLiteral("schema"), 4},
                             {QStringLiteral("monitor"), busJson(import->settings.monitor)},
                             {QStringLiteral("live"), busJson(import->settings.live)}};
    // The gain is held as a 32-bit float: what is stored is what the runtime will hold and export.
    const float gain = float(routing.value(QLatin1String("previewGain")).toDouble(0));
    // A gain of 0.1 in the routing is stored as about 0.100000001490116, the double of its nearest
    // float.
    return {
        {QStringLiteral("panelScenes/v5/") + scene, compact(import->model.document())},
        {QStringLiteral("panelScenes/active"), scene},
        {QStringLiteral("panelScenes/v4/") + scene, compact(legacy)},
        {QStringLiteral("devices/applicationSelectionsV1"), selections},
        {QStringLiteral("panelScenes/applicationSelectionsV1/") + scene, selections},
        {QStringLiteral("devices/inputBindingsV1"), inputs},
        {QStringLiteral("devices/inputBindingsSceneV1"), scene},
        {QStringLiteral("panelScenes/inputBindingsV1/") + scene, inputs},
        {QStringLiteral("devices/routingInitializedV1"), true},
        {QStringLiteral("devices/bindingsV1"), compact(routing.value(QLatin1String("outputs")).toArray())},
        {QStringLiteral("devices/previewOutputV1"), compact(routing.value(QLatin1String("preview")).toObject())},
        {QStringLiteral("devices/previewGainV1"), double(gain)},
        {QStringLiteral("devices/previewMutedV1"), routing.value(QLatin1String("previewMuted")).toBool(false)},
        {QStringLiteral("devices/previewMixV1"), routing.value(QLatin1String("previewMix")).toString()},
        {QStringLiteral("devices/previewLiveV1"), routing.value(QLatin1String("previewLive")).toBool(false)},
        {QStringLiteral("devices/audioMode"), routing.value(QLatin1String("audioMode")).toString()},
    };
}

// Takes no parameters from the request. Document and routing are read in the same call, so the
// source and mix ids in the routing can be checked against the document sent beside it.
QJsonObject Runtime::sessionCaptureCommand(const QString &, const QJsonObject &)
{
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("session"), session_->model.document()},
                       {QStringLiteral("workspaceRouting"), workspaceRouting()}};
}

} // namespace parv::engine
