// The runtime's device-side services as far as they exist: the device inventory and its channel counts, the
// predicate that gates every change of audio and the cancel of a device start in flight.
// Main thread.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "base/DiscoveryMode.h"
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

#include <QTimer>

namespace parv::engine {

QJsonObject Runtime::devices()
{
    return deviceInventory();
}

QJsonObject Runtime::probeInput(const QString &deviceId)
{
    return probeInputDevice(deviceId);
}

// 0 means that no count is known: the inventory is incomplete, the endpoint is not in the list for
// its direction, or its entry has no channel count.
int Runtime::deviceChannels(const QString &endpointId, bool input) const
{
    // Without real discovery the cache is not consulted and the count comes from
    // audioDeviceChannels.
    if (!core_->realDiscovery)
        return audioDeviceChannels(endpointId, input);
    if (!core_->inventoryComplete)
        return 0;
    for (const QJsonValue &value : core_->deviceCache.value(input ? QLatin1String("inputs") : QLatin1String("outputs")).toArray()) {
        const QJsonObject device = value.toObject();
        if (device.value(QLatin1String("id")).toString() == endpointId)
            return device.value(QLatin1String("preferredFormat")).toObject().value(QLatin1String("channels")).toInt();
    }
    return 0;
}

// A stop alone can keep this true: the lifecycle's cleanup and the retirement of a dropped lease
// count as well as starts, receipts and writes.
bool Runtime::audioMutationBusy() const
{
    const AudioDeviceState &work = *deviceState_;
    const audio::AudioLifecycle &lifecycle = *core_->lifecycle;
    // The acquire load makes sure that whatever was released together with `finished` is visible
    // once the write counts as done.
    return work.pendingDeviceStart || lifecycle.pending().live() || lifecycle.cleanupPending()
           || AudioDeviceState::outstanding(work.safetyReceipt)
           || (work.routingWriteInFlight && !work.routingWriteInFlight->finished.load(std::memory_order_acquire))
           || (work.deviceWork && work.deviceWork->retirementPending());
}

// Only signals the start. pendingDeviceStart stays set, so audioMutationBusy remains true until
// the request itself is removed.
void Runtime::cancelAudioDeviceWork()
{
    AudioDeviceState &work = *deviceState_;
    if (!work.pendingDeviceStart)
        return;
    AudioDeviceRequest &start = *work.pendingDeviceStart;
    const bool wasStopped = start.stopFlag->exchange(true); // the prepare thread reads it between its steps
    // Keeps the time of a stop that is already live, as stopLeasedAudio does.
    if (work.stopOperation.empty() || !work.stopOperation.live())
        work.stopRequestedAt = AudioDeadlineClock::now();
    work.stopOperation = core_->lifecycle->requestStop();
    // Only the first cancel of a start stops the plug-ins; a repeated one still requests the stop
    // and drops a prepared lease.
    if (!wasStopped) {
        stopPlugins();
        session_->nativeInstances.clear();
    }
    if (start.stopContext)
        start.stopContext->request();
    if (work.preparedLease) {
        // Same order as for an active lease: silence, then transport, then resources. Transport
        // and host are each tested, as a prepared lease may lack either.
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

} // namespace parv::engine
