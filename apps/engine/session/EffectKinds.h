#pragma once

#include "session/EffectType.h"

class QString;

namespace parv::engine {

// Maps an effect kind to its numeric type; false (and `type` untouched) for a kind without a decoder.
bool moduleType(QString const &kind, session::EffectType &type);

// True for exactly the eight LSP-backed kinds.
bool isOpenSourceEffect(QString const &kind);

} // namespace parv::engine
