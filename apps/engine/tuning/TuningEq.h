#pragma once

#include "tuning/SmartTuning.h"

class QJsonArray;
class QJsonObject;
class QString;

namespace parv::engine {

// Writes smart tuning's three-band correction into the chain's system-owned equalizer, or inserts one:
// the eight-band "free.equalizer8" or, in a chain of "oss." effects (or an empty one), "oss.equalizer".
// Declines (returns the chain as given) on an unusable result or a chain it may not touch. Pure.
QJsonArray applyTuningEq(QJsonArray chain, SmartTuning::Result const &result, unsigned long long run);

// A document in which the first compressor's threshold and every still-owned equalizer of the given
// microphone channel are back at their defaults. On failure `output` is empty and `error` says why.
bool resetTuningParameters(QJsonObject const &document, QString const &channelId, QJsonObject &output,
                           QString &error);

} // namespace parv::engine
