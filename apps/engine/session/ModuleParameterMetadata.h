#pragma once

class QJsonObject;
class QString;

namespace parv::engine {

// Parameter records (manifest format) of an effect kind: key -> {"default", "type", and where known
// "min", "max", "unit", "length"}; the LSP-backed kinds give their descriptor's parameters. Pure.
QJsonObject moduleParameterMetadata(QString const &kind);

} // namespace parv::engine
