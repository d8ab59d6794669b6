#pragma once

#include <QJsonObject>
#include <QString>

namespace parv::engine::control {

// The argument vocabulary shared by every operation whose name begins with "effect" and that is not an
// inspection or proposal: known keys only, then the "mixes" sends. Empty when the arguments pass.
QString checkEffectArguments(const QJsonObject &args);

} // namespace parv::engine::control
