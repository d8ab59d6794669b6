#pragma once

#include "services/ObsConnectionData.h"
#include "services/tests/TestPrinters.h"

#include <QEventLoop>
#include <QJsonDocument>

namespace parv::engine {

// The link's private state and queue, as a transport would reach them.
struct ObsConnectionAccess
{
    static ObsConnection::Data &data(ObsConnection &link) { return *link.d; }
    static void send(ObsConnection &link, const QJsonObject &message) { link.send(message); }
};

} // namespace parv::engine

namespace parv::engine::obstest {

inline QByteArray text(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }
inline QJsonObject parsed(const QByteArray &bytes) { return QJsonDocument::fromJson(bytes).object(); }

// Counts the link's `changed()` signals.
struct ChangeCount
{
    explicit ChangeCount(ObsConnection &link)
        : link(link)
    {
        QObject::connect(&link, &ObsConnection::changed, &link, [this] { ++count; });
    }
    int size() const { return count; }
    // Runs the event loop until the next signal or the time-out; whether a signal came.
    bool wait(int ms)
    {
        const int before = count;
        QEventLoop loop;
        QObject::connect(&link, &ObsConnection::changed, &loop, &QEventLoop::quit);
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
        return count > before;
    }
    ObsConnection &link;
    int count = 0;
};

} // namespace parv::engine::obstest
