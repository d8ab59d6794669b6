/*
 * Checks a clip's play controls and stops at the first failure, whose message goes into error.
 * Apart from the mixes, which have their own validator, an absent key passes but an explicit null
 * does not. Values are only judged, never clamped or filled in.
 */
#include "sources/EffectControls.h"

#include "sources/EffectMixes.h"

#include <cmath>

namespace parv::engine {

namespace {

// Absent counts as in range; present must be a finite number from low to high.
bool numberIn(const QJsonObject &controls, const char *key, double low, double high)
{
    const QJsonValue value = controls.value(QLatin1String(key));
    if (value.isUndefined())
        return true;
    // A value that is not a number converts to 0, which would be in range, so the type test below
    // is what rejects a string such as "0.5".
    const double x = value.toDouble();
    return value.isDouble() && std::isfinite(x) && x >= low && x <= high;
}

bool boolOrAbsent(const QJsonObject &controls, const char *key)
{
    const QJsonValue value = controls.value(QLatin1String(key));
    return value.isUndefined() || value.isBool();
}

} // namespace

bool validateEffectControls(const QJsonObject &controls, QString &error)
{
    if (!validateEffectMixes(controls.value(QLatin1String("mixes")), error))
        return false;
    for (const char *key : {"gain", "monitor", "live", "return", "record"}) {
        if (!numberIn(controls, key, 0, 1)) {
            error = QStringLiteral("音效音量或发送超出范围");
            return false;
        }
    }
    for (const auto &[key, high] : {std::pair{"start", 21600.0}, std::pair{"end", 21600.0},
                                    std::pair{"fadeInMs", 5000.0}, std::pair{"fadeOutMs", 5000.0}}) {
        if (!numberIn(controls, key, 0, high)) {
            error = QStringLiteral("音效裁剪或淡化参数无效");
            return false;
        }
    }
    if (!boolOrAbsent(controls, "preview") || !boolOrAbsent(controls, "loop")) {
        error = QStringLiteral("音效开关参数无效");
        return false;
    }
    const QJsonValue action = controls.value(QLatin1String("action"));
    // The default stands in for an absent action and also for one of the wrong type, so the type
    // is tested separately; otherwise the number 3 would pass as "restart".
    const QString name = action.toString(QStringLiteral("restart"));
    if ((!action.isUndefined() && !action.isString())
        || (name != u"restart" && name != u"overlap" && name != u"toggle")) {
        error = QStringLiteral("未知音效播放方式");
        return false;
    }
    return true;
}

} // namespace parv::engine
