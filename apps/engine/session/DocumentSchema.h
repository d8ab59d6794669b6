#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <vector>

namespace parv {
struct VoiceSettings;
}
namespace parv::session {
struct Effect;
}

// Value checks of the schema-5 session document, shared by decoding, the effect chain decoder,
// the migrations and the bus bridge.
namespace parv::engine::schema {

constexpr qsizetype kMaxDocumentBytes = 1048576;
constexpr int kMaxSources = 64;
constexpr int kMaxChannels = 32;
constexpr int kMaxSends = 160;
constexpr int kMaxMixes = 5;
constexpr int kMaxChainEffects = 16;

// A document id: 1 to 96 of [A-Za-z0-9_-], not yet in the set (added on success).
bool id(const QJsonValue &value, QSet<QString> &seen, QString &error);
// An id of a valid form, not yet in the set (added on success).
bool claimId(const QString &id, QSet<QString> &seen, QString &error);
bool boolean(const QJsonValue &value, QString &error);
// null is silence; otherwise a finite number of dB from -120 to maxDb, as a linear gain.
bool gain(const QJsonValue &value, float &linear, QString &error, double maxDb);
// The first of the channel's sources that the mix excludes, or empty.
QString excludedSource(const QJsonObject &channel, const QJsonObject &mix);

// One "effects" array into compiled effects; ids share the document's namespace.
bool decodeEffectChain(const QJsonValue &value, QSet<QString> &seen, std::vector<session::Effect> &effects,
                       QString &error);
// Voice-stage parameters: exactly the key set of a default voice encoding, each field checked.
bool voice(const QJsonValue &parameters, VoiceSettings &settings, QString &error);

} // namespace parv::engine::schema
