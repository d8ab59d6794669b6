#pragma once

class QJsonObject;
class QString;

namespace parv::engine {

// The descriptor of an LSP-backed kind (a copy of a process-wide cache); empty for any other kind,
// or when the descriptor cannot be built.
QJsonObject openSourceEffectDescriptor(QString const &kind);

} // namespace parv::engine
