#pragma once

// Lookups of a session document's VST3 effects that the plug-in instances share. Pure; any thread.

#include <QJsonObject>
#include <QString>

namespace parv::plugins {

// The first effect with this id in the "effects" of "channels", then "sends", then "mixes"; empty if none.
QJsonObject pluginDescription(const QJsonObject &document, const QString &effectId);

// A "vst3" effect whose "enabled" is not false (missing or not a bool counts as on).
bool pluginEnabled(const QJsonObject &document, const QString &effectId);

// Equal apart from "latencyFrames" and "tailFrames", which the running plug-in writes back itself.
bool samePluginConfiguration(QJsonObject a, QJsonObject b);

} // namespace parv::plugins
