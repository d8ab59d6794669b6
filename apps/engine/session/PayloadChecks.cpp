/*
 * Tests parts of a session document's JSON before they are used, answering with a bool and one
 * message for the caller to show. The checks keep no state and do not clear the error text, so a
 * caller can chain them, stop at the first failure and keep that message. The look-ups beside them
 * turn an object kind into its array name and an id into a position, reporting a miss by an empty
 * string or -1.
 */
#include "session/PayloadChecks.h"

#include <QSet>

#include <cmath>

namespace parv::engine::payload {

bool shape(const QJsonObject &object, const QStringList &allowed, QString &error, bool exact)
{
    // Key lists are short: a linear search beats building a set on every call.
    qsizetype present = 0;
    // QJsonObject iterates its keys in ascending order, so the first unknown key is deterministic.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!allowed.contains(it.key())) {
            error = QStringLiteral("未知字段：") + it.key();
            return false;
        }
        ++present;
    }
    // JSON keys are unique and each was found in the list, so the count alone shows whether one is
    // missing: {a} against {a, b} gives 1 < 2.
    if (exact && present < allowed.size()) {
        error = QStringLiteral("对象缺少必需字段");
        return false;
    }
    return true;
}

bool shapeWithOptional(const QJsonObject &object, const QStringList &optional, const QStringList &required,
                       QString &error)
{
    qsizetype present = 0;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key(); // made afresh by every call
        // Optional keys are passed over uncounted, so a key named in both lists would be reported
        // as missing; keep the lists disjoint.
        if (optional.contains(key))
            continue;
        if (!required.contains(key)) {
            error = QStringLiteral("未知字段：") + key;
            return false;
        }
        ++present;
    }
    if (present < required.size()) {
        error = QStringLiteral("对象缺少必需字段");
        return false;
    }
    return true;
}

bool number(const QJsonValue &value, double minimum, double maximum, QString &error, bool integer)
{
    if (value.isDouble()) {
        const double v = value.toDouble();
        if (std::isfinite(v) && v >= minimum && v <= maximum && (!integer || std::floor(v) == v))
            return true;
    }
    error = QStringLiteral("数值类型或范围无效");
    return false;
}

bool text(const QJsonValue &value, int maxLength, QString &error, bool allowBlank)
{
    if (value.isString()) {
        const QString s = value.toString();
        if (s.size() <= maxLength && !s.contains(QChar(u'\0')) && (allowBlank || !s.trimmed().isEmpty()))
            return true;
    }
    error = QStringLiteral("文字字段无效或过长");
    return false;
}

QString collection(const QString &object)
{
    if (object == u"source")
        return QStringLiteral("sources");
    if (object == u"channel")
        return QStringLiteral("channels");
    if (object == u"send")
        return QStringLiteral("sends");
    if (object == u"mix")
        return QStringLiteral("mixes");
    return {};
}

qsizetype indexOf(const QJsonArray &array, const QString &id)
{
    for (qsizetype i = 0; i < array.size(); ++i) {
        // An entry that is not an object, or has no string id, reads as an empty id and is passed
        // over unless id is itself empty.
        if (array.at(i).toObject().value(QLatin1String("id")).toString() == id)
            return i;
    }
    return -1;
}

bool lockedParameterIds(const QJsonValue &locked, const QJsonObject &parameters, QString &error)
{
    if (!locked.isArray() || locked.toArray().size() > 256) {
        error = QStringLiteral("锁定参数列表无效");
        return false;
    }
    QSet<QString> listed;
    for (const QJsonValue &entry : locked.toArray()) {
        // The id must already be a key of parameters, so parameters has to be the effect's full
        // set.
        if (!entry.isString() || !parameters.contains(entry.toString()) || listed.contains(entry.toString())) {
            error = QStringLiteral("锁定参数不存在或重复");
            return false;
        }
        listed.insert(entry.toString());
    }
    return true;
}

} // namespace parv::engine::payload
