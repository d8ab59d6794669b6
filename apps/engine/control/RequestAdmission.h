#pragma once

// Admission of one parsed request line. Pure function, main thread.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace parv::engine::control {

inline constexpr double MaxRequestId = 9007199254740991.0; // largest JSON-safe integer

struct Request
{
    QString op;
    QJsonObject args;
    double id = 0;
};

// The request-id rule: a finite, whole JSON number from 1 to MaxRequestId, above the last admitted id.
// A numeric string is refused.
bool freshRequestId(const QJsonValue &id, double last);

// Empty when admitted (request filled); otherwise the refusal text, request untouched.
QString admitRequest(const QJsonObject &line, const QString &engineInstance, quint64 generation,
                     double lastRequestId, Request &request);

} // namespace parv::engine::control
