#pragma once

// Byte for byte what QJsonDocument's compact writer makes of an object, written about three times faster:
// numbers go through std::to_chars instead of the locale's formatter, and the text grows in place.
// The state packet writes its live meters with it on every poll. Pure functions, any thread.

#include <QByteArray>

class QJsonObject;
class QJsonValue;
class QString;

namespace parv::engine {

void appendCompactJson(QByteArray &text, const QJsonObject &object);
// One member as the writer puts it inside an object: "name":value.
void appendCompactJsonMember(QByteArray &text, const QString &name, const QJsonValue &value);
// A double as the writer puts one held in an object or array: a whole number within 2^53 as an integer.
void appendCompactJsonNumber(QByteArray &text, double value);
// The same at `at`, which has room for kNumberRoom characters; gives the end of what it wrote. For long lists
// of numbers written into room taken once.
inline constexpr qsizetype kNumberRoom = 24;
char *writeCompactJsonNumber(char *at, double value);
void appendCompactJsonInteger(QByteArray &text, qint64 value);
void appendCompactJsonString(QByteArray &text, const QString &string);
// A value as the writer puts it inside an object.
void appendCompactJsonValue(QByteArray &text, const QJsonValue &value);

} // namespace parv::engine
