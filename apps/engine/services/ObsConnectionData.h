#pragma once

// The OBS link's private state, shared by its unit and its tests. Main thread.

#include "services/ObsConnection.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QTimer>

namespace parv::engine {

struct ObsConnection::Data
{
    struct Input
    {
        QString uuid;
        QString name;
        QString kind;
        QJsonObject settings;
        QJsonObject defaultSettings;
        QJsonObject tracks;
        QSet<QString> answered;
        QJsonValue muted;
        QString monitorType;
        double peak = 0;
        qint64 meterAtMs = -1;
        bool active = false;
    };
    struct Pending
    {
        QString requestType;
        QString context;
        qint64 sentAtMs = 0;
    };
    // Monotonic milliseconds; tests move it forward with `advancedMs`.
    struct Clock
    {
        QElapsedTimer elapsed;
        qint64 advancedMs = 0;
        qint64 now() const { return elapsed.elapsed() + advancedMs; }
    };

    QMap<QString, Input> inputs;
    QMap<QString, Pending> pending;
    QSet<QString> availableRequests;
    QList<QByteArray> outgoing;
    // Never copied, so wiping it clears the only buffer that held the secret.
    QByteArray password;
    QByteArray incoming;
    Clock clock;
    QTimer timer;
    QString error;
    QString inputUuid;
    QString expectedDeviceId;
    QString obsVersion;
    QString authState = QStringLiteral("disconnected");
    qint32 port = 4455;
    qint32 expectedTrack = 1;
    quint64 connectionGeneration = 0;
    quint64 requestCounter = 0;
    bool connected = false;
    bool identified = false;
    bool helloReceived = false;
    bool authenticationRequired = false;
    bool engineReady = false;
    bool processDetected = false;
    bool connecting = false;
    QJsonArray detectedClients;
    qint64 connectStartedMs = 0;
};

} // namespace parv::engine
