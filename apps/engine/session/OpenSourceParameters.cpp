/*
 * Decides whether an effect's parameters fit a descriptor, comparing the key sets first and then
 * each value, and sets the error text only on refusal.
 */
#include "session/OpenSourceParameters.h"

#include "session/OpenSourceDescriptors.h"

#include <QJsonObject>
#include <QString>

#include <cmath>

namespace parv::engine {

namespace {

// Booleans and numbers never stand in for each other. Both bounds are inclusive.
bool acceptable(QJsonObject const &entry, QJsonValue const &value)
{
    QJsonValue const type = entry.value("type");
    if (type.isString() && type.toString() == QLatin1String("boolean"))
        return value.isBool();
    if (!value.isDouble())
        return false;
    double const v = value.toDouble();
    if (!std::isfinite(v) || v < entry.value("min").toDouble() || v > entry.value("max").toDouble())
        return false;
    bool const integer = type.isString() && type.toString() == QLatin1String("integer");
    // JSON numbers are doubles, so integers are recognised by value: 3.0 passes, 3.5 does not.
    return !integer || std::floor(v) == v;
}

} // namespace

bool parametersMatchDescriptor(QString const &kind, QJsonObject const &descriptor, QJsonObject const &parameters)
{
    QJsonObject const described = descriptor.value("parameters").toObject();
    // The missing key is filled in on a copy; the caller's object stays as it was.
    QJsonObject copy = parameters;
    // Documents written before the residual attenuation existed.
    if (kind == QLatin1String("oss.denoise") && !copy.contains("residualAttenuationDb"))
        copy.insert("residualAttenuationDb", 0);

    // keys() comes sorted, so this compares sets: one missing or extra key refuses the whole
    // object.
    bool ok = !descriptor.isEmpty() && copy.keys() == described.keys();
    for (auto it = described.constBegin(); ok && it != described.constEnd(); ++it)
        ok = acceptable(it.value().toObject(), copy.value(it.key()));
    return ok;
}

bool validateOpenSourceParameters(QString const &kind, QJsonObject const &parameters, QString &error)
{
    bool const ok = parametersMatchDescriptor(kind, openSourceEffectDescriptor(kind), parameters);
    if (!ok)
        error = QStringLiteral("效果器参数类型、范围或字段无效");
    return ok;
}

} // namespace parv::engine
