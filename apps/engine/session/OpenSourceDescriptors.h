#pragma once

class QJsonObject;
class QString;

namespace parv::engine {

struct LspDescriptorLibrary;

// The descriptor of an LSP-backed kind (a copy of a process-wide cache built once, with all eight
// kinds); empty for any other kind, or when the descriptor cannot be built.
QJsonObject openSourceEffectDescriptor(QString const &kind);

// Builds one descriptor afresh from the linked library (or the one given); empty when the kind is not
// LSP-backed or the library fails to describe a parameter.
QJsonObject buildOpenSourceEffectDescriptor(QString const &kind);
QJsonObject buildOpenSourceEffectDescriptor(QString const &kind, LspDescriptorLibrary const &library);

// The product's defaults that replace the library's own, parameter key -> value.
QJsonObject voiceDefaultPatch(QString const &kind);

} // namespace parv::engine
