// The "deviceWork" report of the audio-safety block: the device-work service's counts and the start being
// prepared. Main thread; reads only. The counts come from the service's atomics while its threads run, so
// one report may mix slightly different instants.

#include "runtime/Runtime.h"

#include "control/ControlState.h"
#include "devices/AudioDeviceRequest.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "devices/LeasedAudio.h"
#include "runtime/CoreState.h"

#include <QJsonObject>

namespace parv::engine {

QJsonObject Runtime::audioDeviceWorkSnapshot() const
{
    const AudioDeviceState &work = *deviceState_;
    const AudioDeviceWork::Counts counts = work.deviceWork ? work.deviceWork->counts() : AudioDeviceWork::Counts{};

    // Being prepared: submitted, plans not yet handed to the host, not cancelled, and still this runtime's.
    QJsonObject preparation{{QStringLiteral("busy"), false}};
    const audio::RunSafety::State word = core_->runSafety->state();
    if (work.pendingDeviceStart && !AudioDeviceState::outstanding(work.initialPlansReceipt) && !word.exhausted()) {
        const AudioDeviceRequest &start = *work.pendingDeviceStart;
        const audio::RunSafety::Ticket &ticket = start.operation.ticket;
        if (!requestStopped(start) && start.ownerGeneration == control_->ownerGeneration
            && start.operation.id == core_->lifecycle->generation() && ticket.gateToken == word.gateToken
            && ticket.faultEpoch == word.faultEpoch) {
            preparation = {{QStringLiteral("busy"), true},
                           {QStringLiteral("status"), QStringLiteral("preparing")},
                           {QStringLiteral("budgetMs"), start.budgetMs}};
            if (start.requestId.isDouble())
                preparation.insert(QStringLiteral("requestId"), start.requestId);
        }
    }
    return {{QStringLiteral("preparation"), preparation},
            {QStringLiteral("workers"), counts.workers},
            {QStringLiteral("preparing"), counts.busy ? 1 : 0},
            {QStringLiteral("result"), counts.result ? 1 : 0},
            {QStringLiteral("reserved"), int(counts.reserved)},
            {QStringLiteral("retiring"), int(counts.retiring)},
            {QStringLiteral("reservedInputs"), counts.reservedInputs},
            {QStringLiteral("reservedOutputs"), counts.reservedOutputs},
            {QStringLiteral("reservedEndpoints"), counts.reservedEndpoints},
            {QStringLiteral("submitted"), QString::number(quint64(counts.submitted))},
            {QStringLiteral("completed"), QString::number(quint64(counts.completed))},
            {QStringLiteral("destroyed"), QString::number(quint64(counts.destroyed))}};
}

} // namespace parv::engine
