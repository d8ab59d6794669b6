#pragma once

// Change tests for state blocks built from values that many owners change. Qt containers that are still
// shared compare by identity, so an unchanged document or list costs a pointer test. Main thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QtGlobal>

#include <bit>
#include <concepts>
#include <initializer_list>
#include <vector>

namespace parv::engine {

// A change counter: it advances whenever the values differ from those seen at the last look.
class ChangeWatch
{
public:
    quint64 look(std::initializer_list<QJsonValue> values)
    {
        if (count_ == 0 || !std::equal(values.begin(), values.end(), last_.begin(), last_.end())) {
            last_.assign(values.begin(), values.end());
            ++count_;
        }
        return count_;
    }

private:
    std::vector<QJsonValue> last_;
    quint64 count_ = 0;
};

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
    std::vector<QJsonObject> objects_;
    std::vector<QJsonArray> arrays_;
    std::vector<QString> texts_;
    std::vector<quint64> words_;
};

} // namespace parv::engine
