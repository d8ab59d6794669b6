// The external-source list: what could be captured, enumerated off the main thread every 3000 ms and on
// request, and the running session's monitor UID beside it. Main thread, except the enumeration job.

#include "devices/ExternalSourceList.h"

#include "base/DiscoveryMode.h"
#include "devices/CaptureSources.h"
#include "devices/DeviceDiscoveryJobs.h"
#include "runtime/CoreState.h"

namespace parv::discovery {

QJsonObject emptyExternalSources()
{
    return QJsonObject{
        {QStringLiteral("devices"), QJsonArray()},
        {QStringLiteral("processes"), QJsonArray()},
        {QStringLiteral("processSupported"), false},
        {QStringLiteral("sessionDetection"), QStringLiteral("best-effort")},
        {QStringLiteral("captureSemantics"), QStringLiteral("copy-only")},
        {QStringLiteral("originalPlaybackManaged"), false},
        {QStringLiteral("appInputRouted"), false},
    };
}

} // namespace parv::discovery

namespace parv::engine {

QByteArray monitorUid(bool running, bool stopping, const QJsonObject &previewBinding, const QJsonArray &outputBindings)
{
    if (!running || stopping)
        return {};
    QString endpointId = previewBinding.value(QLatin1String("endpointId")).toString();
    if (endpointId.isEmpty()) {
        for (const QJsonValue &value : outputBindings) {
            const QJsonObject binding = value.toObject();
            if (binding.value(QLatin1String("id")).toString() == QLatin1String("binding-monitor")) {
                endpointId = binding.value(QLatin1String("endpointId")).toString();
                break;
            }
        }
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(endpointId.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

QByteArray Runtime::macMonitorUid() const
{
    const CoreState &core = *core_;
    return monitorUid(core.running, core.audioStopping, core.appliedPreview, core.appliedOutputBindings);
}

void Runtime::refreshExternalSources()
{
    CaptureSources &captures = *core_->captures;
    if (audioMutationBusy() || captures.externalSourcesWatcher.busy())
        return;
    auto activity = std::make_shared<DeviceDiscoveryActivity>();
    const auto enumerate = [activity] {
        // An unselected switch becomes real here; an installing one ends the process.
        QJsonObject list = discovery::isolated() ? discovery::emptyExternalSources() : ExternalMusic::sources();
        activity->finish(); // the count drops now, not when the job object goes
        return list;
    };
    captures.externalSourcesWatcher.start(this, enumerate, [this](std::optional<QJsonObject> list) {
        if (list) // a job that failed leaves the held list
            core_->externalSources = std::move(*list);
        queueApplicationRecoveries();
        broadcast(false);
    });
}

} // namespace parv::engine
