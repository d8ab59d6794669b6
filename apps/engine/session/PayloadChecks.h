#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// Checks shared by the session document's edits, proposals, decoding and migrations.
// Each writes its message into the error text only when it fails.
namespace parv::engine::payload {

// Unknown key: "未知字段：<key>" (first in key order); with exact, a missing key: "对象缺少必需字段".
// The allowed keys must be distinct.
bool shape(const QJsonObject &object, const QStringList &allowed, QString &error, bool exact);
// shape of the object less its optional keys, with the exact flag, without copying the object.
bool shapeWithOptional(const QJsonObject &object, const QStringList &optional, const QStringList &required,
                       QString &error);
// A finite JSON number within [minimum, maximum]; integral when asked: else "数值类型或范围无效".
bool number(const QJsonValue &value, double minimum, double maximum, QString &error, bool integer);
// A string of at most maxLength UTF-16 units, without U+0000, not blank unless allowed:
// else "文字字段无效或过长".
bool text(const QJsonValue &value, int maxLength, QString &error, bool allowBlank);
// The document array that holds objects of a kind ("source" -> "sources"), or empty.
QString collection(const QString &object);
// Position of the first object of the array whose "id" equals id, or -1.
qsizetype indexOf(const QJsonArray &array, const QString &id);
// An effect's "lockedParameterIds": an array of at most 256 distinct keys of parameters. Else
// "锁定参数列表无效" (not such an array) or "锁定参数不存在或重复".
bool lockedParameterIds(const QJsonValue &locked, const QJsonObject &parameters, QString &error);

} // namespace parv::engine::payload
