#pragma once

// A change counter for a state block built from values that many owners change: it advances whenever
// the values differ from those seen at the last look. Qt containers that are still shared compare by
// identity, so an unchanged document or list costs a pointer test. Main thread.

#include <QJsonValue>
#include <QtGlobal>

#include <initializer_list>
#include <vector>

namespace parv::engine {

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

} // namespace parv::engine
