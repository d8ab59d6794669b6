#pragma once

#include <QJsonValue>
#include <QString>

namespace parv::engine {

// The "mixes" sends of a sound effect: absent, or an object of at most 5 mix ids with gains 0 to 1.
bool validateEffectMixes(const QJsonValue &mixes, QString &error);

} // namespace parv::engine
