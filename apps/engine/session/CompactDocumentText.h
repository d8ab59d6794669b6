#pragma once

// The compact JSON text of a session document, remembered for the last few documents written: one edit
// puts the same document into the undo history's size, the state packet and the acknowledgement, so its
// text is written once. An edit's document is put together from the texts of the last one's unchanged
// channels, sends, mixes and sources, so only what the edit changed is written again. Main thread.

#include <QByteArray>
#include <QJsonObject>

namespace parv::engine {

// Byte for byte what QJsonDocument(document).toJson(QJsonDocument::Compact) gives.
QByteArray compactDocumentText(const QJsonObject &document);

} // namespace parv::engine
