// The runtime's device-side services as far as they exist: the device inventory, the external-source list,
// the predicate that gates every change of audio and the cancel of a device start in flight. The device
// check replaces the least bodies here.
// Main thread, except the external-source enumeration on the global thread pool.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "control/DiscoveryMode.h"
#include "devices/AudioDeviceRequest.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "devices/AudioLifecycle.h"
#include "devices/DeviceInventory.h"
#include "devices/InputProbe.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/RuntimeServices.h"
#include "runtime/SessionState.h"
#include "sources/ExternalMusic.h"

#include <QFutureWatcher>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace parv::engine {

QJsonObject Runtime::devices()
{
    return deviceInventory();
}

QJsonObject Runtime::probeInput(const QString &deviceId)
{
    return probeInputDevice(deviceId);
}

void Runtime::applyInitialInventory()
{
    // One inventory at construction stands in for the background device check.
    core_->deviceCache = core_->realDiscovery ? devices() : discovery::emptyDeviceInventory();
    core_->inventoryComplete = true;
}

void Runtime::refreshDeviceCache()
{
    // Under real discovery the accepted inventory stands until a device check replaces it.
    if (!core_->realDiscovery)
        core_->deviceCache = discovery::emptyDeviceInventory();
}

bool Runtime::audioMutationBusy() const
{
    const AudioDeviceState &work = *deviceState_;
    const audio::AudioLifecycle &lifecycle = *core_->lifecycle;
    return work.pendingDeviceStart || lifecycle.pending().live() || lifecycle.cleanupPending()
           || AudioDeviceState::outstanding(work.safetyReceipt)
           || (work.routingWriteInFlight && !work.routingWriteInFlight->finished.load(std::memory_order_acquire))
           || (work.deviceWork && work.deviceWork->retirementPending());
}

void Runtime::cancelAudioDeviceWork()
{
    AudioDeviceState &work = *deviceState_;
    if (!work.pendingDeviceStart)
        return;
    AudioDeviceRequest &start = *work.pendingDeviceStart;
    const bool wasStopped = start.stopFlag->exchange(true); // the prepare thread reads it between its steps
    if (work.stopOperation.empty() || !work.stopOperation.live())
        work.stopRequestedAt = AudioDeadlineClock::now();
    work.stopOperation = core_->lifecycle->requestStop();
    if (!wasStopped)
        session_->nativeInstances.clear();
    if (start.stopContext)
        start.stopContext->request();
    if (work.preparedLease) {
        AudioSessionLease &lease = *work.preparedLease;
        lease.silenced.exchange(true);
        if (lease.transport)
            lease.transport->requestStop();
        if (lease.audio)
            lease.audio->revokeResources();
        work.initialPlansConfirmed = false;
        work.preparedLease.reset(); // the retire thread destroys it
        work.initialPlansReceipt = {};
    }
    core_->virtualSlotMixes.fill(0);
    core_->liveSlotBound = false;
}

void Runtime::refreshExternalSources()
{
    if (!core_->realDiscovery || core_->externalSourcesEnumerating || audioMutationBusy())
        return;
    core_->externalSourcesEnumerating = true;
    auto *watcher = new QFutureWatcher<QJsonObject>(this);
    connect(watcher, &QFutureWatcher<QJsonObject>::finished, this, [this, watcher] {
        core_->externalSources = watcher->result();
        core_->externalSourcesEnumerating = false;
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run([] { return ExternalMusic::sources(); }));
}

QByteArray Runtime::macMonitorUid() const
{
    return {}; // audio never runs yet
}

int Runtime::macSystemCapturePhase() const
{
    return 0; // no system-audio source in a session yet
}

} // namespace parv::engine
