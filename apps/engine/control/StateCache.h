#pragma once

// The state last put into a state packet, kept as its blocks: each top-level key with its value and its
// compact bytes. A refresh rebuilds only the blocks whose change counter moved (or that keep none) and
// re-serialises only the keys whose value differs, so a packet costs the concatenation of what is cached.
// A block that writes its keys as text (the live meters) keeps only their bytes, compared as bytes.
// Main thread.

#include "runtime/ChangeWatch.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <vector>

namespace parv::engine {

class ObjectText;
class Runtime;

class StateCache
{
public:
    // Brings every block up to date with the runtime; true when any key's value differs from the last
    // refresh (always true on the first).
    bool refresh(const Runtime &runtime);

    // The "state" packet of the cached state, byte for byte what the compact JSON writer makes of
    // {"revision", "state", "type"}, newline included.
    QByteArray packet(quint64 revision) const;

    // The cached state as one object.
    QJsonObject object() const;

private:
    // One member of an object value with its text, kept for the next write of that value.
    struct MemberText
    {
        QString name;
        QJsonValue value;
        QByteArray text; // "name":value
        std::vector<MemberText> members;
    };
    struct Key
    {
        QString name;
        QJsonValue value;
        QByteArray bytes; // "name":value
        std::size_t block = 0;
        std::vector<MemberText> members; // of an object value
        bool text = false; // written straight as text by its block: no value is kept
    };
    struct Block
    {
        bool built = false;
        quint64 changes = 0; // the counter when the block was last built
        BlockInputs inputs;  // or what it was last built from
    };

    bool store(std::size_t block, const QJsonObject &fragment);
    bool store(std::size_t block, const ObjectText &fragment);
    void order();

    std::vector<Block> blocks_;
    BlockInputs looked_; // gathered at each look, swapped in when they differ
    std::vector<Key> keys_; // in the writer's key order
    qsizetype bytes_ = 0;   // of all keys, commas included
};

} // namespace parv::engine
