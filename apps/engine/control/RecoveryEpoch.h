#pragma once

// The argument check of "audioRecover". Main thread; pure.

#include "audio/RunSafety.h"

#include <QJsonObject>

#include <optional>

namespace parv::engine {

// The fault epoch an "audioRecover" request may clear, or nothing: the keys must be exactly
// "expectedFaultEpoch" (and "startup" when present), the epoch a whole JSON number from 0 to 4294967295
// equal to the word's, and the word must hold a latched fault on a token and epoch not exhausted.
std::optional<quint32> recoveryEpoch(const QJsonObject &args, const audio::RunSafety::State &word);

} // namespace parv::engine
