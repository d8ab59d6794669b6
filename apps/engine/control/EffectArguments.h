#pragma once

#include <QJsonObject>
#include <QString>

namespace parv::engine::control {

// The argument vocabulary shared by every operation whose name begins with "effect" and that is not an
// inspection or proposal: known keys only, then the "mixes" sends. Empty when the arguments pass.
QString checkEffectArguments(const QJsonObject &args);

// "effect" only: every key of "mixes" must name a mix of the session document. Empty when it does.
QString checkEffectMixIds(const QJsonObject &args, const QJsonObject &document);

} // namespace parv::engine::control
