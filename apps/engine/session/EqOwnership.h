#pragma once

#include <QtCore/qcontainerfwd.h>

class QJsonArray;
class QJsonObject;
class QJsonValue;
class QString;

// The record "eqOwnership" that lets smart tuning rewrite only the equalizers the system made and
// nobody touched since. Pure functions; any thread.
namespace parv::engine {

// The effect with "eqOwnership" = {"version": 1, "origin", "fingerprint"} (+ "pausedByMatcher": true).
QJsonObject ownTuningEq(QJsonObject effect, QString const &origin, bool pausedByMatcher);

// Lowercase hex SHA-256 of the effect's compact JSON text without its "eqOwnership" member.
QString eqOwnershipFingerprint(QJsonObject effect);

// The record has the stored shape (it says nothing about whether it still matches its effect).
bool validEqOwnership(QJsonValue const &record);

// Smart tuning may rewrite this equalizer: owned, enabled (or paused by a matcher), unlocked, unchanged.
bool mayTuneEq(QJsonObject const &effect);

// The chain with "eqOwnership" removed from every effect object.
QJsonArray unownedEqEffects(QJsonArray effects);

} // namespace parv::engine
