/*
 * Turns one settings value into a JSON document for the caller; a missing key gives empty bytes,
 * which do not parse.
 */
#include "runtime/StoredJson.h"

#include <QJsonDocument>
#include <QSettings>

namespace parv::engine {

bool readStoredJson(QSettings &store, const QString &key, qsizetype maxBytes, QJsonDocument &json)
{
    const QByteArray bytes = store.value(key).toByteArray();
    QJsonParseError parse{};
    json = QJsonDocument::fromJson(bytes, &parse);
    return bytes.size() <= maxBytes && parse.error == QJsonParseError::NoError;
}

} // namespace parv::engine
