#pragma once

class QJsonObject;
class QString;
#include <QtCore/qcontainerfwd.h>

namespace parv::engine {

// The complete default "parameters" object of an effect kind, which is also the kind's required
// key set; empty for a kind without defaults. Built anew on every call.
QJsonObject moduleDefaults(QString const &kind);

// The voice-settings keys of a built-in voice stage kind (expander, equalizer, compressor, deesser,
// reverb), in their fixed order; empty for every other kind.
QStringList moduleFields(QString const &kind);

} // namespace parv::engine
