/*
 * Gives gtest PrintTo overloads for Qt strings and JSON values, kept in the global namespace so
 * that argument-dependent lookup finds them for Qt's types.
 */
#pragma once

// Readable gtest output for Qt values.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

// A JSON document's root must be an array or an object, so a bare value is wrapped: 3 prints as
// [3].
inline void PrintTo(const QJsonValue &v, std::ostream *os)
{
    if (v.isObject())
        *os << QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString();
    else if (v.isArray())
        *os << QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact).toStdString();
    else
        *os << QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

inline void PrintTo(const QJsonObject &o, std::ostream *os) { PrintTo(QJsonValue(o), os); }
inline void PrintTo(const QJsonArray &a, std::ostream *os) { PrintTo(QJsonValue(a), os); }
