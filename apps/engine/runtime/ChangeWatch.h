#pragma once

// Change tests for state blocks built from values that many owners change. Qt containers that are still
// shared compare by identity, so an unchanged document or list costs a pointer test. Main thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <bit>
#include <chrono>
#include <concepts>
#include <utility>
#include <vector>

namespace parv::engine {

// Everything a block is built from, gathered afresh at each look; the block is built again only when the list
// differs from the one it was last built from. Cleared lists keep their capacity, so a look allocates nothing
// once warm.
class BlockInputs
{
public:
    void clear()
    {
        objects_.clear();
        arrays_.clear();
        texts_.clear();
        words_.clear();
    }
    BlockInputs &operator<<(const QJsonObject &value)
    {
        objects_.push_back(value);
        return *this;
    }
    BlockInputs &operator<<(const QJsonArray &value)
    {
        arrays_.push_back(value);
        return *this;
    }
    BlockInputs &operator<<(const QString &value)
    {
        texts_.push_back(value);
        return *this;
    }
    template <std::integral T>
    BlockInputs &operator<<(T value)
    {
        words_.push_back(quint64(value));
        return *this;
    }
    BlockInputs &operator<<(double value)
    {
        words_.push_back(std::bit_cast<quint64>(value));
        return *this;
    }
    BlockInputs &operator<<(const void *address)
    {
        words_.push_back(quint64(reinterpret_cast<quintptr>(address)));
        return *this;
    }
    friend bool operator==(const BlockInputs &, const BlockInputs &) = default;

private:
    // Compared in this order: the plain words first, so that a new frame ends the comparison at once.
    std::vector<quint64> words_;
    std::vector<QJsonObject> objects_;
    std::vector<QJsonArray> arrays_;
    std::vector<QString> texts_;
};

// A change counter: it advances whenever the values gathered for a look differ from those of the last look.
// Gather them into next(), then look().
class ChangeWatch
{
public:
    BlockInputs &next()
    {
        next_.clear();
        return next_;
    }
    quint64 look()
    {
        if (count_ == 0 || !(next_ == last_))
            ++count_;
        // Kept even when equal: a value that was copied anew compares by identity again from the next look.
        std::swap(next_, last_);
        return count_;
    }

private:
    BlockInputs next_, last_;
    quint64 count_ = 0;
};

// The steady clock in whole seconds. A block that reads files or the settings store lists it among its inputs,
// so that a look stats nothing and those reads are made again at most once a second.
inline quint64 fileLookSecond()
{
    return quint64(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

} // namespace parv::engine
