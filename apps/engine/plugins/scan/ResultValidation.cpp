/*
 * Checks a scan result field by field and returns either a filtered copy or a failure record.
 * Small predicates test strings, whole numbers, flags, buses and parameters, and validateResult()
 * applies them class by class. A failure result takes a short path of its own, while a success
 * must hold at least one usable audio effect. Nothing is repaired: a value out of bounds refuses
 * the whole result.
 */
#include "plugins/scan/ResultValidation.h"

#include "plugins/scan/Discovery.h"

#include <parv/plugins/AudioEffectCategory.h>

#include <QJsonArray>
#include <QSet>

#include <cmath>

namespace parv::engine::scan {

namespace {

// The length counts UTF-16 units, not bytes. A missing key fails as a non-string.
bool boundedString(const QJsonObject &object, const char *key, int maxLength, bool notBlank)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return false;
    const QString text = value.toString();
    return text.size() <= maxLength && !text.contains(QChar(0)) && (!notBlank || !text.trimmed().isEmpty());
}

// JSON numbers arrive as doubles, so wholeness is tested with floor: 3.0 passes, 3.5 and -1 fail.
// The maxima used here are all far below 2^53 and therefore exact.
bool integer(const QJsonValue &value, double max)
{
    if (!value.isDouble())
        return false;
    const double x = value.toDouble();
    return std::isfinite(x) && x >= 0 && x <= max && std::floor(x) == x;
}

bool booleans(const QJsonObject &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        if (!object.value(QLatin1String(key)).isBool())
            return false;
    }
    return true;
}

bool buses(const QJsonValue &value)
{
    if (!value.isArray() || value.toArray().size() > 64)
        return false;
    // Indexes may come in any order and with gaps, but a repeated one refuses the list; an empty
    // list passes.
    QSet<int> seen;
    for (const QJsonValue &element : value.toArray()) {
        const QJsonObject bus = element.toObject();
        if (!element.isObject() || !integer(bus.value("index"), 63) || seen.contains(bus.value("index").toInt())
            || !boundedString(bus, "name", 128, false) || !integer(bus.value("channels"), 64)
            || !booleans(bus, {"main", "defaultActive"}))
            return false;
        seen.insert(bus.value("index").toInt());
    }
    return true;
}

bool parameters(const QJsonValue &value)
{
    if (!value.isArray() || value.toArray().size() > 16384)
        return false;
    // 64-bit keys are needed: toInt() gives 0 for numbers outside int, so ids 4294967294 and
    // 4294967295 would look like duplicates.
    QSet<qint64> seen;
    for (const QJsonValue &element : value.toArray()) {
        const QJsonObject parameter = element.toObject();
        const QJsonValue def = parameter.value("default");
        if (!element.isObject() || !integer(parameter.value("id"), 4294967295.0))
            return false;
        // Whole and within 32 bits, checked above: any other double would not convert.
        const qint64 id = qint64(parameter.value("id").toDouble());
        if (seen.contains(id) || !integer(parameter.value("steps"), 2147483647.0) || !def.isDouble()
            || !std::isfinite(def.toDouble()) || def.toDouble() < 0 || def.toDouble() > 1 || !boundedString(parameter, "title", 128, false)
            || !boundedString(parameter, "shortTitle", 128, false) || !boundedString(parameter, "unit", 128, false)
            || !booleans(parameter, {"automatable", "readOnly", "bypass"}))
            return false;
        seen.insert(id);
    }
    return true;
}

bool hexId(const QString &upper)
{
    if (upper.size() != 32)
        return false;
    for (QChar c : upper) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

} // namespace

QJsonObject validateResult(const QJsonObject &result)
{
    const QJsonObject refused = failed(QStringLiteral("protocol"), QStringLiteral("插件扫描结果无效"));
    const QJsonValue protocol = result.value("protocol");
    if (!protocol.isDouble() || protocol.toDouble() != 1.0 || !result.value("ok").isBool())
        return refused;
    // A failure needs a non-blank reason and may omit the error text; its classes are stripped, so
    // it cannot offer a plug-in.
    if (!result.value("ok").toBool()) {
        if (!boundedString(result, "reason", 128, true)
            || (result.contains("error") && !boundedString(result, "error", 32768, false)))
            return refused;
        QJsonObject out = result;
        out.remove("classes");
        return out;
    }
    const QJsonValue classes = result.value("classes");
    if (!classes.isArray() || classes.toArray().size() > 512)
        return refused;
    QSet<QString> ids;
    QJsonArray accepted;
    bool anyUsable = false;
    for (const QJsonValue &element : classes.toArray()) {
        if (!element.isObject())
            return refused;
        const QJsonObject c = element.toObject();
        if (!c.value("id").isString())
            return refused;
        // Compared in upper case, so ids that differ only in letter case are duplicates; the
        // accepted class keeps its own spelling.
        const QString id = c.value("id").toString().toUpper();
        if (!hexId(id) || ids.contains(id))
            return refused;
        ids.insert(id);
        if (!boundedString(c, "name", 256, true) || !boundedString(c, "vendor", 256, false)
            || !boundedString(c, "version", 128, false) || !boundedString(c, "category", 128, false)
            || c.value("format") != QJsonValue(QStringLiteral("VST3"))
            || c.value("architecture") != QJsonValue(QStringLiteral("x64")) || !c.value("usable").isBool())
            return refused;
        const QByteArray category = c.value("category").toString().toUtf8();
        // Other classes are dropped rather than refused, but only after their shape and id have
        // passed: a malformed one still refuses the whole result.
        if (!plugin::isVst3AudioEffect("Audio Module Class", std::string_view(category.constData(), category.size())))
            continue;
        // A usable class must carry its full bus, parameter and timing data; an unusable one needs
        // only a non-blank error.
        if (c.value("usable").toBool()) {
            if (!buses(c.value("inputs")) || !buses(c.value("outputs")) || !parameters(c.value("parameters"))
                || c.value("float32") != QJsonValue(true) || !booleans(c, {"float64", "nativeEditor"})
                || !integer(c.value("latencyFrames"), 4294967295.0) || !integer(c.value("tailFrames"), 4294967295.0))
                return refused;
            anyUsable = true;
        } else if (!boundedString(c, "error", 32768, true)) {
            return refused;
        }
        accepted.append(c);
    }
    // Two empty outcomes are kept apart: no effect class at all, or effects of which none is
    // usable. One usable class is enough, and unusable ones stay in the list beside it.
    if (accepted.isEmpty())
        return failed(QStringLiteral("no-effect-class"), QStringLiteral("未找到支持的 VST3 音频效果器"));
    if (!anyUsable)
        return failed(QStringLiteral("no-usable-effect"), QStringLiteral("VST3 音频效果器初始化失败，请明确重新扫描"));
    QJsonObject out = result;
    // A success must not carry disable flags over from its input.
    out.remove("disabled");
    out.remove("quarantined");
    out.insert("classes", accepted);
    return out;
}

} // namespace parv::engine::scan
