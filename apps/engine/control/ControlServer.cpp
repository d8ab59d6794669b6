// The control socket: listening, admitting one controller, cutting and admitting request lines.
// Main thread only.

#include "runtime/Runtime.h"

#include "control/ControlFraming.h"
#include "control/StrictJson.h"
#include "control/ControlState.h"
#include "base/DiscoveryMode.h"
#include "control/PeerCredentials.h"
#include "control/RequestAdmission.h"
#include "control/SocketClose.h"
#include "audio/RunSafety.h"
#include "runtime/CoreState.h"
#include "devices/ExternalSourceList.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <limits>
#include <utility>

namespace parv::engine {

namespace {

const char *const InputProperty = "input";
const char *const LastRequestIdProperty = "lastRequestId";
const char *const PausedProperty = "servingPaused";   // a turn waits for the queued output to drain
const char *const StalledProperty = "servingStalled"; // the output did not drain in time: serve on

bool forcesBroadcast(const QString &op)
{
    static const QStringList ops{QStringLiteral("set"),       QStringLiteral("preset"),   QStringLiteral("scene"),
                                 QStringLiteral("sceneReset"), QStringLiteral("copyVoice"), QStringLiteral("voicePatch")};
    return ops.contains(op);
}

void dropWhenDisconnected(QLocalSocket *socket)
{
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    control::closeGracefully(socket);
}

} // namespace

bool Runtime::listen(const QString &name)
{
    control_->server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!control_->server->listen(name))
        return false;
    core_->externalSources = discovery::emptyExternalSources();
    if (core_->realDiscovery)
        refreshExternalSources();
    else
        discovery::isolated(); // asked again, counted again; the list stays empty
    core_->externalSourceTimer->start();
    return true;
}

bool Runtime::advanceControlOwner()
{
    if (control_->ownerGeneration == std::numeric_limits<quint64>::max()) {
        core_->runSafety->latchExhausted();
        return false;
    }
    ++control_->ownerGeneration;
    return true;
}

void Runtime::accept()
{
    while (QLocalSocket *socket = control_->server->nextPendingConnection()) {
        // Only this user may drive the engine: a stranger is cut off before anything else is looked at.
        if (!control::peerIsCurrentUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (control_->controller) {
            socket->write(control::packet(control::errorPacketObject()));
            dropWhenDisconnected(socket);
            continue;
        }
        if (!advanceControlOwner()) {
            dropWhenDisconnected(socket);
            continue;
        }
        admitConnection(socket);
    }
}

void Runtime::admitConnection(QLocalSocket *socket)
{
    const quint64 generation = control_->ownerGeneration;
    control_->controller = socket;
    control_->pendingState.clear();

    const QPointer<QLocalSocket> guarded(socket);
    connect(socket, &QLocalSocket::bytesWritten, this, [this, guarded, generation] {
        if (!guarded || control_->controller != guarded)
            return;
        flushControlState();
        guarded->setProperty(StalledProperty, false); // it reads after all
        if (guarded->property(PausedProperty).toBool() && guarded->bytesToWrite() <= control::ResumeServingBytes) {
            guarded->setProperty(PausedProperty, false);
            QTimer::singleShot(0, this, [this, guarded, generation] {
                if (guarded)
                    serveConnection(guarded, generation);
            });
        }
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, guarded] {
        // Both empty counts too: the controller went away before this slot ran.
        if (control_->controller != guarded)
            return;
        control_->controller.clear();
        controllerLost();
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, guarded, generation] {
        if (guarded)
            serveConnection(guarded, generation);
    });

    socket->setReadBufferSize(control::ReadBufferBytes);
    socket->setProperty(InputProperty, QByteArray());
    socket->setProperty(LastRequestIdProperty, 0.0);

    control_->lastState.refresh(*this);
    ++control_->stateRevision;
    writeControlPacket(socket, control_->lastState.packet(control_->stateRevision));
    // Bytes that arrived with the connection are served like any later ones.
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, [this, guarded, generation] {
            if (guarded)
                serveConnection(guarded, generation);
        });
}

void Runtime::pauseServing(QLocalSocket *socket, quint64 generation)
{
    const QPointer<QLocalSocket> guarded(socket);
    const auto resume = [this, guarded, generation] {
        if (guarded)
            serveConnection(guarded, generation);
    };
    if (socket->bytesToWrite() <= control::ResumeServingBytes) {
        QTimer::singleShot(0, this, resume); // only the turn's count was reached
        return;
    }
    socket->setProperty(PausedProperty, true);
    const quint64 pause = ++control_->servingPauses;
    QTimer::singleShot(control::StalledServingMs, this, [this, guarded, pause, resume] {
        if (!guarded || pause != control_->servingPauses || !guarded->property(PausedProperty).toBool())
            return;
        guarded->setProperty(PausedProperty, false);
        guarded->setProperty(StalledProperty, true);
        resume();
    });
}

void Runtime::serveConnection(QLocalSocket *socket, quint64 generation)
{
    // A connection being closed serves nothing more: its acks could not be written anyway.
    const auto current = [&] {
        return control_->controller == socket && control_->ownerGeneration == generation
            && socket->state() == QLocalSocket::ConnectedState;
    };
    if (!current())
        return;

    if (socket->property(PausedProperty).toBool())
        return; // the drain resumes it

    // Read no more than one line's worth ahead: what stays in the socket holds the controller back.
    QByteArray input = socket->property(InputProperty).toByteArray();
    const auto readMore = [&] {
        const qint64 room = control::ReadBufferBytes - input.size();
        if (room <= 0 || socket->bytesAvailable() <= 0)
            return false;
        input.append(socket->read(room));
        return true;
    };
    readMore();

    for (int served = 0;; ++served) {
        if (!current())
            return;
        const bool stalled = socket->property(StalledProperty).toBool();
        if (served == control::MaxRequestsPerTurn
            || (!stalled && socket->bytesToWrite() > control::ResumeServingBytes)) {
            socket->setProperty(InputProperty, input);
            pauseServing(socket, generation);
            return;
        }
        QByteArray line;
        const control::Cut cut = control::cutLine(input, line);
        if (cut == control::Cut::TooLong) {
            control::closeGracefully(socket);
            return;
        }
        if (cut == control::Cut::NeedMore) {
            if (readMore())
                continue;
            socket->setProperty(InputProperty, input);
            broadcast(false);
            return;
        }

        // Qt's reader also takes what is not JSON (".5", "1.", unknown escapes): such a line is refused first.
        QJsonParseError parseError{};
        const bool strict = control::strictJson(line);
        const QJsonDocument document = strict ? QJsonDocument::fromJson(line, &parseError) : QJsonDocument();
        if (!strict || parseError.error != QJsonParseError::NoError || !document.isObject()) {
            control::closeGracefully(socket);
            return;
        }
        const QJsonObject request = document.object();
        const QJsonValue id = request.value(QStringLiteral("id"));

        control::Request admitted;
        const QString refusal = control::admitRequest(request, control_->engineInstance, generation,
                                                      socket->property(LastRequestIdProperty).toDouble(), admitted);
        QJsonObject reply;
        if (!refusal.isEmpty()) {
            reply = QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), refusal}};
        } else {
            socket->setProperty(LastRequestIdProperty, admitted.id);
            reply = command(admitted.op, admitted.args);
            // A pending audio start is matched to this request here once device work exists.
            if (deferPluginReply(reply, socket, id))
                continue;
        }

        const quint32 epoch = quint32(core_->runSafety->state().faultEpoch);
        // A state packet still waiting for queued bytes goes ahead of the ack: the controller takes an ack as
        // coming after every state the request changed, and a waiting packet would otherwise follow it.
        if (!control_->pendingState.isEmpty())
            writeControlPacket(socket, std::exchange(control_->pendingState, QByteArray()));
        // Handed to the kernel at once, not at the next turn of the event loop: the controller waits for it.
        if (writeControlPacket(socket, control::packet(controlAck(reply, id, generation, epoch))))
            socket->flush();
        if (refusal.isEmpty() && reply.value(QStringLiteral("ok")).toBool() && forcesBroadcast(admitted.op))
            broadcast(true);
    }
}

} // namespace parv::engine
