#pragma once

// An object written straight as the compact writer's text, without building its values: the state packet's
// live meters and telemetry change at every poll, and building, comparing and freeing Qt values for them cost
// more than writing them. Members are put in the writer's key order (a later one of a name replaces the
// earlier, as in an object) when the object is written. The same builder code makes a QJsonObject for the
// fresh state and an ObjectText for the packet: list values are small views that convert to a QJsonValue and
// write themselves. Pure, any thread.

#include "session/CompactJsonText.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <array>

#include <concepts>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace parv::engine {

// A value that writes its own text.
template <typename T>
concept WritesJsonText = requires(const T &value, QByteArray &text) { value.write(text); };

class ObjectText
{
public:
    // Opens "name": and gives the text to write the value to; close() ends the member.
    QByteArray &open(const QString &name);
    void close() { members_[open_].end = text_.size(); }

    void insert(const QString &name, double value)
    {
        appendCompactJsonNumber(open(name), value);
        close();
    }
    void insert(const QString &name, bool value)
    {
        open(name).append(value ? "true" : "false");
        close();
    }
    void insert(const QString &name, int value) { insert(name, qint64(value)); }
    void insert(const QString &name, qint64 value)
    {
        appendCompactJsonInteger(open(name), value);
        close();
    }
    void insert(const QString &name, const QString &value)
    {
        appendCompactJsonString(open(name), value);
        close();
    }
    void insert(const QString &name, const QJsonValue &value);
    // A literal would otherwise be taken as true: give a QString.
    void insert(const QString &name, const char *value) = delete;
    template <WritesJsonText T>
    void insert(const QString &name, const T &value)
    {
        value.write(open(name));
        close();
    }

    // {members}, each name once, in the writer's key order.
    void write(QByteArray &text) const;
    // Each member's "name":value in the writer's key order.
    template <typename Visit>
    void forEachMember(Visit visit) const
    {
        for (const Member &member : members_)
            visit(member.name, QByteArrayView(text_.constData() + member.begin, member.end - member.begin));
    }

private:
    struct Member
    {
        QString name;
        qsizetype begin = 0;
        qsizetype end = 0;
    };
    QByteArray text_; // every member's "name":value, one after the other (a replaced one stays unused)
    std::vector<Member> members_; // in the writer's key order
    std::size_t open_ = 0;        // the member being written
};

// An array written straight as text, the ObjectText's twin.
class ArrayText
{
public:
    template <WritesJsonText T>
    void append(const T &value)
    {
        if (!text_.isEmpty())
            text_.append(',');
        value.write(text_);
    }
    void write(QByteArray &text) const { text.append('[').append(text_).append(']'); }

private:
    QByteArray text_;
};

// The array that goes with an object type: a QJsonArray beside a QJsonObject, text beside text.
template <typename Object>
using ArrayOf = std::conditional_t<std::is_same_v<Object, ObjectText>, ArrayText, QJsonArray>;

// Writes at most `room` characters straight into the text's storage: `write` gets where to start and gives
// where it ended.
template <typename Write>
void writeInPlace(QByteArray &text, qsizetype room, Write write)
{
    const qsizetype start = text.size();
    text.resize(start + room);
    const char *const end = write(text.data() + start);
    text.resize(end - text.constData());
}

// A list of numbers, as an array.
template <typename T>
struct JsonNumbers
{
    std::span<const T> values;

    void write(QByteArray &text) const
    {
        writeInPlace(text, 2 + qsizetype(values.size()) * (kNumberRoom + 1), [this](char *at) {
            *at++ = '[';
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i > 0)
                    *at++ = ',';
                at = writeCompactJsonNumber(at, double(values[i]));
            }
            *at++ = ']';
            return at;
        });
    }
    operator QJsonValue() const
    {
        QJsonArray array;
        for (const T value : values)
            array.append(double(value));
        return array;
    }
};

// An object of one member, either kind.
template <typename Object, typename Value>
Object objectOf(const QString &name, const Value &value)
{
    Object object;
    object.insert(name, value);
    return object;
}

// Text already written, as a value.
struct WrittenText
{
    const QByteArray &text;

    void write(QByteArray &out) const { out.append(text); }
};

// The text of a value that often stands from one write to the next (a copy its owner did not replace): kept
// with what it was written from, the key, and reused while that compares equal, which costs a pointer test
// for a Qt container still shared.
template <typename Key>
class KeptText
{
public:
    template <typename Write>
    const QByteArray &text(const Key &key, Write write)
    {
        if (!kept_ || !(key_ == key)) {
            text_.clear();
            write(text_);
            key_ = key;
            kept_ = true;
        }
        return text_;
    }

private:
    Key key_{};
    QByteArray text_;
    bool kept_ = false;
};

// A value into an object: on the text path through the text kept for its key, when given.
template <typename Object, typename Key, typename Value>
void insertKept(Object &object, const QString &name, const Key &key, const Value &value, KeptText<Key> *kept)
{
    if constexpr (std::is_same_v<Object, ObjectText>) {
        if (kept) {
            object.insert(name, WrittenText{kept->text(key, [&value](QByteArray &text) {
                              if constexpr (WritesJsonText<Value>)
                                  value.write(text);
                              else
                                  appendCompactJsonValue(text, QJsonValue(value));
                          })});
            return;
        }
    }
    object.insert(name, value);
}

// The first `count` numbers of an array (all of them at most).
template <typename T, std::size_t N>
JsonNumbers<T> jsonNumbers(const std::array<T, N> &values, std::size_t count = N)
{
    return {std::span<const T>(values.data(), std::min(count, N))};
}

} // namespace parv::engine
