#pragma once

// JSON read back from the engine settings store, refused beyond a size bound. Main thread.

#include <QtGlobal>

class QJsonDocument;
class QSettings;
class QString;

namespace parv::engine {

// The JSON stored under key; false when it is longer than maxBytes or does not parse.
bool readStoredJson(QSettings &store, const QString &key, qsizetype maxBytes, QJsonDocument &json);

} // namespace parv::engine
