/*
 * Ends a local connection politely but with a bounded wait; the timer is bound to the socket, so
 * deleting the socket first cancels the abort.
 */
#include "control/SocketClose.h"

#include <QLocalSocket>
#include <QTimer>

namespace parv::engine::control {

void closeGracefully(QLocalSocket *socket)
{
    socket->disconnectFromServer();
    if (socket->state() == QLocalSocket::UnconnectedState)
        return;
    QTimer::singleShot(CloseGraceMs, socket, [socket] { socket->abort(); });
}

} // namespace parv::engine::control
