#pragma once

#include <QJsonObject>
#include <QString>

namespace parv::engine {

// A clip's play controls: send levels 0 to 1, trim and fades in range, flags as bools and a known action.
// False with the first failing check's message. Pure.
bool validateEffectControls(const QJsonObject &controls, QString &error);

} // namespace parv::engine
