#include "session/CompactDocumentText.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace parv::engine {

namespace {

// One element of a top-level array with its text.
struct ElementText
{
    QJsonObject element;
    QByteArray text;
};

struct Written
{
    QJsonObject document;
    QByteArray text;
    std::vector<std::pair<QString, std::vector<ElementText>>> arrays; // the texts of its top-level arrays' objects
};

// The previous and the current document: an edit measures the one it replaces and writes the new one.
thread_local std::array<Written, 2> written;

QByteArray compactText(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The writer's bytes for "key": (the key escaped as it writes it).
QByteArray keyText(const QString &key)
{
    const QByteArray member = compactText(QJsonObject{{key, QJsonValue()}}); // {"key":null}
    return member.mid(1, member.size() - 6);
}

const std::vector<ElementText> *previousTexts(const QString &key)
{
    for (const auto &[name, texts] : written[0].arrays)
        if (name == key)
            return &texts;
    return nullptr;
}

// The document's text put together from the texts of its arrays' objects, each written again only when the
// object differs from the one in its place in the last document written. An array holding anything but
// objects, and every other member, is written whole.
Written compose(const QJsonObject &document)
{
    Written out{document, {}, {}};
    out.text.reserve(written[0].text.size() + 1024);
    out.text.append('{');
    for (auto it = document.constBegin(); it != document.constEnd(); ++it) {
        if (it != document.constBegin())
            out.text.append(',');
        const QJsonValue value = it.value();
        const QJsonArray array = value.toArray();
        const bool objects = value.isArray()
            && std::all_of(array.begin(), array.end(), [](const QJsonValue &element) { return element.isObject(); });
        if (!objects) {
            const QByteArray member = compactText(QJsonObject{{it.key(), value}});
            out.text.append(member.constData() + 1, member.size() - 2);
            continue;
        }
        const std::vector<ElementText> *previous = previousTexts(it.key());
        std::vector<ElementText> texts;
        texts.reserve(std::size_t(array.size()));
        out.text.append(keyText(it.key())).append('[');
        for (qsizetype i = 0; i < array.size(); ++i) {
            const QJsonObject element = array.at(i).toObject();
            // Only a copy of the very same object compares without walking it; an equal one has the same text.
            if (previous && std::size_t(i) < previous->size() && (*previous)[std::size_t(i)].element == element)
                texts.push_back({element, (*previous)[std::size_t(i)].text});
            else
                texts.push_back({element, compactText(element)});
            if (i > 0)
                out.text.append(',');
            out.text.append(texts.back().text);
        }
        out.text.append(']');
        out.arrays.emplace_back(it.key(), std::move(texts));
    }
    out.text.append('}');
    return out;
}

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
    Written next = compose(document);
    QByteArray text = next.text;
    written[1] = std::exchange(written[0], std::move(next));
    return text;
}

} // namespace parv::engine
