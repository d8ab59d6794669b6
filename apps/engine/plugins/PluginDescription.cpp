/*
 * Finds an effect's JSON description in a session document and answers questions about it. Missing
 * or mistyped members read as empty values, so a malformed document yields "not found" or "off"
 * rather than an error.
 */
#include "plugins/PluginDescription.h"

#include <QJsonArray>
#include <QJsonValue>

namespace parv::plugins {

QJsonObject pluginDescription(const QJsonObject &document, const QString &effectId)
{
    const QJsonValue id(effectId);
    for (const char *group : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : document.value(QLatin1String(group)).toArray()) {
            for (const QJsonValue &effect : owner.toObject().value(QLatin1String("effects")).toArray()) {
                const QJsonObject description = effect.toObject();
                // Compares JSON values, type included: a numeric id 7 does not match the text "7".
                if (description.value(QLatin1String("id")) == id)
                    return description;
            }
        }
    }
    return {};
}

bool pluginEnabled(const QJsonObject &document, const QString &effectId)
{
    const QJsonObject description = pluginDescription(document, effectId);
    // An unknown effect yields an empty object, which has no type and so counts as off.
    if (description.value(QLatin1String("type")).toString() != QLatin1String("vst3"))
        return false;
    const QJsonValue enabled = description.value(QLatin1String("enabled"));
    return !enabled.isBool() || enabled.toBool();
}

// Taken by value because the removal below edits both objects.
bool samePluginConfiguration(QJsonObject a, QJsonObject b)
{
    for (QJsonObject *side : {&a, &b}) {
        side->remove(QLatin1String("latencyFrames"));
        side->remove(QLatin1String("tailFrames"));
    }
    return a == b;
}

} // namespace parv::plugins
