#pragma once

// The JSON forms of the engine settings and their path editor. Pure functions over the records they are
// given; the runtime's own members forward to them. Main thread.

class QJsonObject;
class QJsonValue;
class QString;

namespace parv {
struct BusSettings;
struct Settings;
} // namespace parv

namespace parv::engine {

// The 22-key bus object; floats widened exactly to double, "aux" not written.
QJsonObject busJson(const BusSettings &bus);

// The bus "monitor" or "live"; null for any other name.
BusSettings *busNamed(Settings &settings, const QString &name);

// {"schema": 4, "monitor", "live"}: the form in which a scene's bus settings are stored and compared.
QJsonObject sceneSettingsJson(const Settings &settings);

// Writes one field by path ("outputMuted", "micMuted", "previewLive", "sidechainAudition",
// "monitor.<field>", "live.<field>", "<bus>.voice.<field>"). On false the settings are unchanged and error
// holds one message.
bool setSettingsPath(const QString &path, const QJsonValue &value, Settings &settings, QString &error);

// Writes a complete stored bus object into the bus named "monitor" or "live" through the path editor.
// Fields written before a failing one stay written: callers work on a copy.
bool applyBusObject(const QJsonObject &bus, const QString &name, Settings &settings, QString &error);

// The built-in preset of "singing", "chat", "gaming", "sales" or "radio" on both buses; false, writing
// nothing, for any other name.
bool applyScenePreset(const QString &name, Settings &settings);

} // namespace parv::engine
