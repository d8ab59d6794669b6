#pragma once

// One workspace import in flight: the imported document, settings and routing, what staging saved for a
// rollback, and the identity the import was begun under. Held by the runtime (at most one); main thread.

#include "runtime/Runtime.h"
#include "runtime/PluginInstance.h"
#include "effects/Settings.h"
#include "session/SessionModel.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <map>

class QLocalSocket;

namespace parv::engine {

struct Runtime::WorkspaceImport {
    int phase = 0; // 0 created, 1 preparing plug-ins, 2 starting devices, 3 committed
    SessionModel model;
    SessionModel savedModel;
    Settings settings;
    Settings savedSettings;
    QJsonObject routing;
    QJsonObject applicationSelections;
    QJsonObject savedApplicationSelections;
    QString savedSceneName;
    std::map<QString, PluginInstance> plugins; // prepared for the imported document, by instance key
    quint64 id = 0;
    quint64 ownerGeneration = 0;
    quint64 sessionRevision = 0;
    quint64 routingRevision = 0;
    quint32 faultEpoch = 0;
    bool offline = false;
    bool audioWasRunning = false;
    bool staged = false;
    float savedPreviewGain = 1.0f;
    bool savedPreviewMuted = false;
    std::int64_t startedAt = 0; // AudioDeadlineClock ticks (monotonic)
    QPointer<QLocalSocket> replySocket;
    QJsonValue replyId;
    QJsonObject reply;
};

} // namespace parv::engine
