#pragma once

// Private state of the control socket. Main thread only.

#include "control/StateCache.h"

#include <QByteArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace parv::engine {

struct ControlState
{
    QLocalServer *server = nullptr; // child of the runtime
    QPointer<QLocalSocket> controller;
    quint64 ownerGeneration = 0;
    QString engineInstance; // 32 lower-case hex digits
    QByteArray pendingState; // at most one unsent state packet; a newer one replaces it
    StateCache lastState; // the state last put into a state packet
    quint64 stateRevision = 0;
    quint64 servingPauses = 0; // numbers each pause, so that a stale stall timer does nothing
};

} // namespace parv::engine
