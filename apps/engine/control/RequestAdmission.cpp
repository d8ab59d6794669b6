/*
 * Decides whether a parsed line may run, testing connection identity first, then the id, then the
 * shape. The last admitted id is only read here, so the caller has to advance it after an
 * admission.
 */
#include "control/RequestAdmission.h"

#include <cmath>

namespace parv::engine::control {

bool freshRequestId(const QJsonValue &id, double last)
{
    if (!id.isDouble())
        return false;
    const double value = id.toDouble();
    // With last at 7, both 7 and 7.5 are refused and 8 passes. Above the maximum, neighbouring
    // integers can share one double, so strict growth could not be told.
    return std::isfinite(value) && value <= MaxRequestId && value > last && value >= 1 && std::floor(value) == value;
}

QString admitRequest(const QJsonObject &line, const QString &engineInstance, quint64 generation,
                     double lastRequestId, Request &request)
{
    const QJsonValue instance = line.value(QStringLiteral("engineInstance"));
    const QJsonValue owner = line.value(QStringLiteral("ownerGeneration"));
    // The generation travels as decimal text; a JSON number never matches.
    if (!instance.isString() || instance.toString() != engineInstance || !owner.isString()
        || owner.toString() != QString::number(generation))
        return QStringLiteral("控制权限与当前连接不匹配，请重新连接后重试");

    const QJsonValue idValue = line.value(QStringLiteral("id"));
    if (!freshRequestId(idValue, lastRequestId))
        return QStringLiteral("请求编号必须是严格递增的正安全整数，重复或旧请求未执行");

    const QJsonValue op = line.value(QStringLiteral("op"));
    const QJsonValue args = line.value(QStringLiteral("args"));
    // Missing args are allowed and become an empty object below; an explicit null is refused.
    if (!op.isString() || !(args.isUndefined() || args.isObject()))
        return QStringLiteral("无效控制消息");

    request.op = op.toString();
    request.args = args.toObject();
    request.id = idValue.toDouble();
    return {};
}

} // namespace parv::engine::control
