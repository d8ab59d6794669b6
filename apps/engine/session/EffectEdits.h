#pragma once

#include <QJsonObject>
#include <QString>

namespace parv::engine {

// The effect actions ("effect.add", "update", "remove", "move", "copy", "duplicate") on a copy of
// the document; the caller loads the result. False with one message leaves the copy to be dropped.
bool editEffect(QJsonObject &document, const QString &verb, const QJsonObject &payload, QString &error);

} // namespace parv::engine
