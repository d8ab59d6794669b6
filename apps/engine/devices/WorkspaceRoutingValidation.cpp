/*
 * Decides whether a routing object may be used with a given session document, and stops at the
 * first rule broken. The shape of the top level is checked first, so that the later steps can
 * convert its arrays and objects without losing anything. The ids of the document's device sources
 * and mixes are then collected, and inputs, preview and outputs are checked against them in that
 * order. Outputs come last because each is also compared with the preview. Sets local to the call
 * catch duplicates and overlaps between bindings.
 */
#include "devices/WorkspaceRoutingValidation.h"

#include <QJsonArray>
#include <QSet>
#include <QStringList>

#include <cmath>

namespace parv::plugins {

namespace {

// QJsonObject::keys() returns its keys sorted, and the checks compare the lists with ==. The four
// lists must therefore stay in alphabetical order, and an object with one key too many or too few
// is refused.
const QStringList routingKeys{QStringLiteral("audioMode"), QStringLiteral("inputs"), QStringLiteral("outputs"),
                              QStringLiteral("preview"), QStringLiteral("previewGain"), QStringLiteral("previewLive"),
                              QStringLiteral("previewMix"), QStringLiteral("previewMuted")};
const QStringList inputKeys{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right"),
                            QStringLiteral("sourceId")};
const QStringList outputKeys{QStringLiteral("endpointId"), QStringLiteral("id"), QStringLiteral("left"),
                             QStringLiteral("mixId"), QStringLiteral("right")};
const QStringList previewKeys{QStringLiteral("endpointId"), QStringLiteral("left"), QStringLiteral("right")};

// Non-empty, at most `limit` UTF-16 code units, no control character.
bool text(const QJsonValue &value, int limit)
{
    if (!value.isString())
        return false;
    const QString string = value.toString();
    if (string.isEmpty() || string.size() > limit)
        return false;
    // Other_Control covers NUL, tab, line breaks and DEL.
    for (const QChar c : string)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

// A whole channel index from 0 to 31. JSON numbers arrive as doubles, so 31.5 fails the floor
// comparison and 32 the range.
bool channel(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0 && number < 32 && number == std::floor(number);
}

// A stereo pair starts on an even channel and takes the next one: 2 and 3 pass, 1 and 2 do not.
// channel() runs first, so the conversion to qint64 is always in range.
bool pair(const QJsonObject &binding)
{
    const QJsonValue left = binding.value(QLatin1String("left"));
    const QJsonValue right = binding.value(QLatin1String("right"));
    return channel(left) && channel(right) && qint64(left.toDouble()) % 2 == 0
        && right.toDouble() == left.toDouble() + 1;
}

// Identifies one channel of one endpoint, such as "x:3". A colon inside the endpoint id causes no
// clash, since what follows the last colon is only the number. Call it after channel() has
// accepted the side.
QString channelKey(const QJsonObject &binding, const char *side)
{
    return binding.value(QLatin1String("endpointId")).toString() + QLatin1Char(':')
        + QString::number(qint64(binding.value(QLatin1String(side)).toDouble()));
}

// A null kind takes every entry. A missing array gives an empty set, so any reference into it
// fails later.
QSet<QString> ids(const QJsonObject &document, const char *array, const char *kind)
{
    QSet<QString> found;
    for (const QJsonValue &value : document.value(QLatin1String(array)).toArray()) {
        const QJsonObject entry = value.toObject();
        if (!kind || entry.value(QLatin1String("kind")) == QJsonValue(QLatin1String(kind)))
            found.insert(entry.value(QLatin1String("id")).toString());
    }
    return found;
}

bool topLevel(const QJsonObject &routing)
{
    const QJsonValue gain = routing.value(QLatin1String("previewGain"));
    const QString mode = routing.value(QLatin1String("audioMode")).toString();
    return routing.keys() == routingKeys && routing.value(QLatin1String("inputs")).isArray()
        && routing.value(QLatin1String("outputs")).isArray() && routing.value(QLatin1String("preview")).isObject()
        && routing.value(QLatin1String("previewMix")).isString() && routing.value(QLatin1String("previewMuted")).isBool()
        && routing.value(QLatin1String("previewLive")).isBool() && gain.isDouble() && std::isfinite(gain.toDouble())
        && gain.toDouble() >= 0 && gain.toDouble() <= 1
        && routing.value(QLatin1String("audioMode")).isString()
        && (mode == QLatin1String("shared") || mode == QLatin1String("exclusive-low-latency"));
}

// Returns false so that a rule can set its message and leave in one statement.
bool fail(QString &error, const char *message)
{
    error = QString::fromLatin1(message);
    return false;
}

} // namespace

bool validateWorkspaceRouting(const QJsonObject &routing, const QJsonObject &document, QString &error)
{
    error.clear();
    if (!topLevel(routing))
        return fail(error, "Invalid workspace routing fields or values");
    const QSet<QString> deviceSources = ids(document, "sources", "device");
    const QSet<QString> mixes = ids(document, "mixes", nullptr);
    const QString previewMix = routing.value(QLatin1String("previewMix")).toString();
    // An empty previewMix is allowed and names no mix.
    if (!previewMix.isEmpty() && !mixes.contains(previewMix))
        return fail(error, "Workspace preview references a missing mix");
    const QJsonArray inputs = routing.value(QLatin1String("inputs")).toArray();
    const QJsonArray outputs = routing.value(QLatin1String("outputs")).toArray();
    if (inputs.size() > 64 || outputs.size() > 32)
        return fail(error, "Workspace binding count exceeds limits");

    // A source may be bound once, and an input channel belongs to one binding. Both sides are
    // looked up before either is inserted, so left 3 with right 3 passes, while a later binding of
    // 3 and 4 on that endpoint is refused.
    QSet<QString> sources;
    QSet<QString> taken;
    for (const QJsonValue &value : inputs) {
        const QJsonObject binding = value.toObject();
        const QJsonValue sourceId = binding.value(QLatin1String("sourceId"));
        if (!value.isObject() || binding.keys() != inputKeys || !text(sourceId, 128)
            || !text(binding.value(QLatin1String("endpointId")), 2048) || !channel(binding.value(QLatin1String("left")))
            || !channel(binding.value(QLatin1String("right"))) || !deviceSources.contains(sourceId.toString())
            || sources.contains(sourceId.toString()))
            return fail(error, "Invalid workspace input binding or source reference");
        const QString left = channelKey(binding, "left");
        const QString right = channelKey(binding, "right");
        if (taken.contains(left) || taken.contains(right))
            return fail(error, "Overlapping workspace input channels");
        sources.insert(sourceId.toString());
        taken.insert(left);
        taken.insert(right);
    }

    // An empty object stands for no preview output; anything else must be complete.
    const QJsonObject preview = routing.value(QLatin1String("preview")).toObject();
    if (!preview.isEmpty()
        && (preview.keys() != previewKeys || !text(preview.value(QLatin1String("endpointId")), 2048)
            || preview.value(QLatin1String("endpointId")).toString().startsWith(QLatin1String("parv-endpoint:"))
            || !pair(preview)))
        return fail(error, "Invalid workspace preview output");

    QSet<QString> bindingIds;
    QSet<QString> pairs;
    for (const QJsonValue &value : outputs) {
        const QJsonObject binding = value.toObject();
        const QJsonValue id = binding.value(QLatin1String("id"));
        const QJsonValue mixId = binding.value(QLatin1String("mixId"));
        if (!value.isObject() || binding.keys() != outputKeys || !text(id, 128)
            || !text(binding.value(QLatin1String("endpointId")), 2048) || !text(mixId, 128)
            || !mixes.contains(mixId.toString()) || !pair(binding) || bindingIds.contains(id.toString()))
            return fail(error, "Invalid workspace output binding or mix reference");
        // The left channel is enough as a key: pair() has already fixed the right one to follow
        // it.
        const QString pairKey = channelKey(binding, "left");
        if (pairs.contains(pairKey))
            return fail(error, "Duplicate workspace output pair");
        // Only the output with the id "binding-monitor" may share the preview's pair. Both pairs
        // start on even channels, so they overlap exactly when endpoint and left channel are
        // equal.
        if (!preview.isEmpty() && id != QJsonValue(QLatin1String("binding-monitor"))
            && binding.value(QLatin1String("endpointId")) == preview.value(QLatin1String("endpointId"))
            && binding.value(QLatin1String("left")) == preview.value(QLatin1String("left")))
            return fail(error, "Workspace preview overlaps a formal output");
        bindingIds.insert(id.toString());
        pairs.insert(pairKey);
    }
    return true;
}

} // namespace parv::plugins
