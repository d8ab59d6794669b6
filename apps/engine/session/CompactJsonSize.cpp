/*
 * Adds up an upper bound for a JSON value's text by walking it recursively, and writes the real
 * text only when that bound is over the limit. A case may count too much but must not count too
 * little, because compactJsonWithin() answers true on the bound alone.
 */
#include "session/CompactJsonSize.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace parv::engine {

namespace {

// Longest number text: "-2.2250738585072014e-308" (24); integers are at most 20.
constexpr qsizetype kNumberBound = 24;
// A unit the writer may escape as \uXXXX.
constexpr qsizetype kEscapeBound = 6;

} // namespace

qsizetype compactJsonStringBound(const QString &text)
{
    // Starts with the two quotes. For a"é the sum is 2 + 1 + 2 + 6 = 11, where UTF-8 output takes
    // 7.
    qsizetype bytes = 2;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u < 0x7f)
            bytes += (u == u'"' || u == u'\\') ? 2 : 1;
        else
            bytes += kEscapeBound;
    }
    return bytes;
}

qsizetype compactJsonBound(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return 4;
    case QJsonValue::Bool:
        return 5;
    case QJsonValue::Double:
        return kNumberBound;
    case QJsonValue::String:
        return compactJsonStringBound(value.toString());
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        // Brackets plus one comma per element, one more than needed: [1,2] counts 2 + 2 + 48 = 52.
        qsizetype bytes = 2 + array.size();
        for (const QJsonValue &item : array)
            bytes += compactJsonBound(item);
        return bytes;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        // Braces, then a colon and a comma for each member.
        qsizetype bytes = 2 + 2 * object.size();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            bytes += compactJsonStringBound(it.key()) + compactJsonBound(it.value());
        return bytes;
    }
    }
    return kNumberBound;
}

bool compactJsonWithin(const QJsonObject &object, qsizetype limit)
{
    if (compactJsonBound(object) <= limit)
        return true;
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size() <= limit;
}

} // namespace parv::engine
