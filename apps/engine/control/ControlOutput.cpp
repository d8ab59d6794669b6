// Everything the engine sends to its controller: acks, coalesced state packets and the output limits;
// controller loss and the shutdown drain. Main thread only.

#include "runtime/Runtime.h"

#include "control/AudioControlDiagnostic.h"
#include "control/ControlFraming.h"
#include "control/ControlState.h"
#include "control/SocketClose.h"
#include "devices/AudioLifecycle.h"
#include "devices/DeviceCheck.h"
#include "audio/RunSafety.h"
#include "effects/Mixer.h"
#include "effects/Settings.h"
#include "runtime/CoreState.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocalSocket>
#include <QTimer>

namespace parv::engine {

QJsonObject Runtime::controlAck(QJsonObject reply, const QJsonValue &id, quint64 ownerGeneration,
                                quint32 faultEpoch) const
{
    return control::ack(std::move(reply), id, control_->engineInstance, ownerGeneration, faultEpoch);
}

bool Runtime::writeControlPacket(QLocalSocket *socket, const QByteArray &packet)
{
    if (!socket || socket != control_->controller || socket->state() != QLocalSocket::ConnectedState)
        return false;
    if (!control::packetFits(socket->bytesToWrite(), packet.size())) {
        control::closeGracefully(socket); // what is queued still goes out
        return false;
    }
    if (socket->write(packet) != packet.size()) {
        socket->abort();
        return false;
    }
    return true;
}

void Runtime::broadcast(bool force)
{
    QLocalSocket *socket = control_->controller;
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    if (socket->bytesToWrite() > control::MaxQueuedBytes) {
        control::closeGracefully(socket);
        return;
    }
    // Only the blocks that changed are built again; with no change this compares counters and small values.
    const bool changed = control_->lastState.refresh(*this);
    // Sampled before the comparison: support logs see unchanged states too.
    if (audioControlDiagnosticsEnabled())
        writeAudioControlDiagnostic(control_->lastState.object());
    if (!force && !changed) {
        flushControlState();
        return;
    }
    ++control_->stateRevision;
    QByteArray packet = control_->lastState.packet(control_->stateRevision);
    if (packet.size() > control::MaxPacketBytes) {
        control::closeGracefully(socket);
        return;
    }
    control_->pendingState = std::move(packet); // an older unsent packet is dropped
    flushControlState();
}

void Runtime::flushControlState()
{
    QLocalSocket *socket = control_->controller;
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    // While anything is queued the pending packet waits for bytesWritten, so it can still be replaced.
    if (socket->bytesToWrite() > 0)
        return;
    const QByteArray packet = std::exchange(control_->pendingState, QByteArray());
    if (!packet.isEmpty())
        writeControlPacket(socket, packet);
}

void Runtime::controllerLost()
{
    core_->pluginViewIds.clear(); // the views were the lost controller's
    advanceControlOwner();
    // Latches ownerLost and asks for a stop: audio work admitted under the old owner is refused from now on.
    core_->lifecycle->controllerLost();
    control_->pendingState.clear();
    core_->outputSafetyHold.store(true);
    core_->mixer->configure(settings()); // the mutes stay as the user chose them
    stop();
    core_->statusError = QStringLiteral("控制连接中断，已停止音频；静音开关保持用户选择");
}

void Runtime::drainShutdown(qint64 deadlineMs)
{
    core_->shuttingDown = true;
    core_->deviceCheckPending = false;
    core_->deviceCheck->timer->stop();
    flushControlState();
    QLocalSocket *socket = control_->controller;
    if (socket)
        socket->flush();
    if (socket && socket->state() == QLocalSocket::ConnectedState
        && (socket->bytesToWrite() > 0 || !control_->pendingState.isEmpty())
        && QDateTime::currentMSecsSinceEpoch() < deadlineMs) {
        QTimer::singleShot(10, Qt::PreciseTimer, this, [this, deadlineMs] { drainShutdown(deadlineMs); });
        return;
    }
    QCoreApplication::exit(0);
}

} // namespace parv::engine
