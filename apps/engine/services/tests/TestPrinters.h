/*
 * Overloads GoogleTest's PrintTo hook in the global namespace, where lookup by argument type finds
 * it for Qt's types.
 */
#pragma once

// Readable failure messages for Qt's text and JSON values.

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <ostream>

inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
// QJsonDocument takes only an object or array at the top, so the value is wrapped: true prints as
// {"v":true}.
inline void PrintTo(const QJsonValue &value, std::ostream *out)
{
    *out << QJsonDocument(QJsonObject{{"v", value}}).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QJsonObject &value, std::ostream *out)
{
    *out << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}
