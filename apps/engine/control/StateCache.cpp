#include "control/StateCache.h"

#include "runtime/Runtime.h"
#include "runtime/StateBlocks.h"
#include "session/CompactDocumentText.h"
#include "session/CompactJsonText.h"
#include "session/ObjectText.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstring>

namespace parv::engine {

namespace {

// "name":value as the writer puts it inside an object. An object value is put together from its members'
// texts, each written again only when the member differs from the one of that name last time, down to
// `levels` objects deep (the telemetry blocks hold their readings under an id).
template <typename MemberText>
void writeMember(QByteArray &text, const QString &name, const QJsonValue &value, std::vector<MemberText> &members,
                 int levels)
{
    if (levels == 0 || !value.isObject()) {
        members.clear();
        appendCompactJsonMember(text, name, value);
        return;
    }
    appendCompactJsonMember(text, name, QJsonObject()); // "name":{}
    text.chop(1);
    const QJsonObject object = value.toObject();
    std::vector<MemberText> written;
    written.reserve(std::size_t(object.size()));
    std::size_t next = 0; // both are in the writer's key order
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        MemberText member{it.key(), it.value(), {}, {}};
        std::size_t found = next;
        while (found < members.size() && members[found].name != member.name)
            ++found;
        if (found < members.size()) {
            next = found + 1;
            member.members = std::move(members[found].members);
            if (members[found].value == member.value)
                member.text = std::move(members[found].text);
            else
                member.text.reserve(members[found].text.size() + members[found].text.size() / 8 + 16);
        }
        if (member.text.isEmpty())
            writeMember(member.text, member.name, member.value, member.members, levels - 1);
        if (!written.empty())
            text.append(',');
        text.append(member.text);
        written.push_back(std::move(member));
    }
    text.append('}');
    members = std::move(written);
}

// The writer's own bytes for one member, without the braces around it.
template <typename MemberText>
QByteArray memberBytes(const QString &name, const QJsonValue &value, std::vector<MemberText> &members,
                       qsizetype lastSize)
{
    // The session document's text is shared with the acknowledgement and the undo history.
    if (name == u"session" && value.isObject())
        return QByteArray("\"session\":").append(compactDocumentText(value.toObject()));
    QByteArray bytes;
    bytes.reserve(lastSize + lastSize / 8 + 64); // live values keep about their size
    writeMember(bytes, name, value, members, 2);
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
        // A counter that moved without a visible change sends nothing, as the value comparison decides.
        if (row.text) {
            ObjectText fragment;
            row.text(runtime, fragment);
            changed = store(i, fragment) || changed;
        } else {
            QJsonObject fragment;
            row.build(runtime, fragment);
            changed = store(i, fragment) || changed;
        }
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
        key.bytes = memberBytes(key.name, key.value, key.members, key.bytes.size());
        bytes_ += key.bytes.size();
        changed = true;
    }
    if (found == fragment.size() && found == std::count_if(keys_.begin(), keys_.end(), [block](const Key &key) {
            return key.block == block;
        }))
        return changed;

    // The block's set of keys differs from the cached one (its first build): take it whole.
    std::erase_if(keys_, [block](const Key &key) { return key.block == block; });
    for (auto it = fragment.constBegin(); it != fragment.constEnd(); ++it) {
        Key key{it.key(), it.value(), {}, block, {}};
        key.bytes = memberBytes(key.name, key.value, key.members, 0);
        keys_.push_back(std::move(key));
    }
    order();
    return true;
}

bool StateCache::store(std::size_t block, const ObjectText &fragment)
{
    bool changed = false;
    bool same = true; // the same set of keys as cached
    qsizetype count = 0;
    auto key = keys_.begin();
    fragment.forEachMember([&](const QString &name, QByteArrayView bytes) {
        ++count;
        // Both are in the writer's key order.
        while (key != keys_.end() && (key->block != block || key->name != name))
            ++key;
        if (key == keys_.end()) {
            same = false;
            return;
        }
        if (key->bytes != bytes) {
            bytes_ += bytes.size() - key->bytes.size();
            key->bytes.resize(bytes.size()); // keeps its room: live texts keep about their size
            std::memcpy(key->bytes.data(), bytes.data(), std::size_t(bytes.size()));
            changed = true;
        }
    });
    if (same && count == std::count_if(keys_.begin(), keys_.end(), [block](const Key &k) { return k.block == block; }))
        return changed;

    std::erase_if(keys_, [block](const Key &k) { return k.block == block; });
    fragment.forEachMember([&](const QString &name, QByteArrayView bytes) {
        keys_.push_back(Key{name, QJsonValue(), bytes.toByteArray(), block, {}, true});
    });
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
        state.insert(key.name, key.text ? QJsonDocument::fromJson("{" + key.bytes + "}").object().value(key.name)
                                        : key.value);
    return state;
}

} // namespace parv::engine
