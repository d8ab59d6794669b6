#pragma once

// The pending plug-in state capture before a workspace save, a scene save, a scene switch or a shutdown, and
// the result record of one background scene write. Main thread, except the store's fields, which its pool task
// writes before it sets `done`.

#include "session/SessionModel.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace parv::engine {

struct PluginControl;
struct PluginJob;

struct PluginSceneStore
{
    std::atomic<bool> done{false}; // written last, with release
    bool ok = false;
    QString message;
};

struct PluginCapture
{
    struct Target
    {
        QString id;
        std::shared_ptr<PluginControl> control; // null until the record's first job makes one
        quint64 serial = 0;                     // the record's, which a replaced record does not share
    };
    // A request waiting for the final acknowledgement; a second "shutdown" joins the first one's list.
    struct Waiter
    {
        QPointer<QLocalSocket> client;
        QJsonValue requestId;
        quint64 ownerGeneration = 0;
        quint32 faultEpoch = 0;
    };

    quint64 id = 0;
    quint64 pluginGeneration = 0;
    quint64 sessionRevision = 0;
    QString command;
    QJsonObject arguments;
    SessionModel document;
    quint64 routingRevision = 0;
    QJsonObject workspaceRouting; // what a workspace save exports beside the document
    std::vector<Target> targets;
    std::size_t started = 0;
    std::map<QString, QJsonObject> captured;
    std::map<QString, QJsonObject> capturedMetadata;
    std::shared_ptr<PluginJob> currentJob; // the first read still in flight
    std::map<QString, std::shared_ptr<PluginJob>> jobs; // a plain capture's reads in flight, by target id
    std::chrono::steady_clock::time_point createdAt = std::chrono::steady_clock::now();
    std::vector<Waiter> waiting;
    QJsonObject reply;
    bool applied = false;
    bool rerun = false;
    std::shared_ptr<PluginSceneStore> store;
    bool stateUnsaved = false;
    QString warning;

    qint64 elapsedMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - createdAt)
            .count();
    }
};

// Appends a shutdown failure to its warning: the first message, or an empty one's stand-in, then each new
// message once.
QString joinCaptureWarning(const QString &warning, const QString &message);

} // namespace parv::engine
