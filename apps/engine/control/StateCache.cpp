#include "control/StateCache.h"

#include "runtime/Runtime.h"
#include "runtime/StateBlocks.h"
#include "session/CompactDocumentText.h"
#include "session/CompactJsonText.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace parv::engine {

namespace {

// The writer's own bytes for one member, without the braces around it.
QByteArray memberBytes(const QString &name, const QJsonValue &value)
{
    // The session document's text is shared with the acknowledgement and the undo history.
    if (name == u"session" && value.isObject())
        return QByteArray("\"session\":").append(compactDocumentText(value.toObject()));
    QByteArray bytes;
    appendCompactJsonMember(bytes, name, value);
    return bytes;
}

} // namespace

bool StateCache::refresh(const Runtime &runtime)
{
    const std::span<const StateBlock> table = stateBlocks();
    blocks_.resize(table.size());
    runtime.beginStateLook();
    bool changed = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const StateBlock &row = table[i];
        Block &block = blocks_[i];
        // Read before building: a change made meanwhile is seen again at the next refresh.
        const quint64 changes = row.changes ? row.changes(runtime) : 0;
        if (block.built && row.changes && changes == block.changes)
            continue;
        if (row.inputs) {
            looked_.clear();
            row.inputs(runtime, looked_);
            const bool same = block.built && looked_ == block.inputs;
            // Kept even when equal: a value that was copied anew compares by identity again from the next look.
            std::swap(looked_, block.inputs);
            if (same)
                continue;
        }
        QJsonObject fragment;
        row.build(runtime, fragment);
        // A counter that moved without a visible change sends nothing, as the value comparison decides.
        changed = store(i, fragment) || changed;
        block.built = true;
        block.changes = changes;
    }
    runtime.endStateLook();
    return changed;
}

bool StateCache::store(std::size_t block, const QJsonObject &fragment)
{
    bool changed = false;
    qsizetype found = 0;
    for (Key &key : keys_) {
        if (key.block != block)
            continue;
        const auto at = fragment.constFind(key.name);
        if (at == fragment.constEnd())
            continue;
        ++found;
        if (key.value == at.value())
            continue;
        key.value = at.value();
        bytes_ -= key.bytes.size();
        key.bytes = memberBytes(key.name, key.value);
        bytes_ += key.bytes.size();
        changed = true;
    }
    if (found == fragment.size() && found == std::count_if(keys_.begin(), keys_.end(), [block](const Key &key) {
            return key.block == block;
        }))
        return changed;

    // The block's set of keys differs from the cached one (its first build): take it whole.
    std::erase_if(keys_, [block](const Key &key) { return key.block == block; });
    for (auto it = fragment.constBegin(); it != fragment.constEnd(); ++it)
        keys_.push_back(Key{it.key(), it.value(), memberBytes(it.key(), it.value()), block});
    order();
    return true;
}

void StateCache::order()
{
    // The writer's key order is the object's own: let an object of the same keys tell it.
    QJsonObject names;
    for (const Key &key : keys_)
        names.insert(key.name, QJsonValue());
    const QStringList sorted = names.keys();
    std::vector<Key> ordered;
    ordered.reserve(keys_.size());
    for (const QString &name : sorted) {
        const auto it = std::find_if(keys_.begin(), keys_.end(), [&](const Key &key) { return key.name == name; });
        ordered.push_back(std::move(*it));
    }
    keys_ = std::move(ordered);
    bytes_ = 0;
    for (const Key &key : keys_)
        bytes_ += key.bytes.size() + 1;
}

QByteArray StateCache::packet(quint64 revision) const
{
    const QByteArray number = QJsonDocument(QJsonArray{qint64(revision)}).toJson(QJsonDocument::Compact);
    static const QByteArray head = "{\"revision\":";
    static const QByteArray middle = ",\"state\":{";
    static const QByteArray tail = "},\"type\":\"state\"}\n";
    QByteArray bytes;
    bytes.reserve(head.size() + number.size() + middle.size() + bytes_ + tail.size());
    bytes.append(head).append(number.constData() + 1, number.size() - 2).append(middle);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (i > 0)
            bytes.append(',');
        bytes.append(keys_[i].bytes);
    }
    bytes.append(tail);
    return bytes;
}

QJsonObject StateCache::object() const
{
    QJsonObject state;
    for (const Key &key : keys_)
        state.insert(key.name, key.value);
    return state;
}

} // namespace parv::engine
