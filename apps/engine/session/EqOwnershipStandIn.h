#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Until the equalizer ownership rules of smart tuning exist, no document may claim ownership:
// every record is refused, so no equalizer is ever owned.
namespace parv::engine::standin {

bool validEqOwnership(const QJsonValue &value);
QJsonArray unownedEqEffects(const QJsonArray &effects);
bool mayTuneEq(const QJsonObject &effect);
QJsonObject ownTuningEq(QJsonObject effect, const QString &origin, bool paused);

} // namespace parv::engine::standin
