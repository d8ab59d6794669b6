#include "session/CompactDocumentText.h"

#include <QJsonDocument>

#include <array>
#include <utility>

namespace parv::engine {

namespace {

struct Written
{
    QJsonObject document;
    QByteArray text;
};

// The previous and the current document: an edit measures the one it replaces and writes the new one.
thread_local std::array<Written, 2> written;

} // namespace

QByteArray compactDocumentText(const QJsonObject &document)
{
    // Equal documents have equal text. Only copies of the very same document compare without walking it, so
    // an equal document takes the entry's place and its next look-up is quick.
    for (Written &entry : written) {
        if (!entry.text.isEmpty() && entry.document == document) {
            entry.document = document;
            return entry.text;
        }
    }
    QByteArray text = QJsonDocument(document).toJson(QJsonDocument::Compact);
    written[1] = std::exchange(written[0], Written{document, text});
    return text;
}

} // namespace parv::engine
