#pragma once

// Random meter readings for the tests of what writes them: mostly ordinary levels, now and then what a broken
// producer could leave (NaN, infinities, a negative zero, the float's ends, a whole number past the integers
// a float holds).

#include <QRandomGenerator>

#include <iterator>
#include <limits>

namespace parv::enginetest {

inline float meterReading(QRandomGenerator &random)
{
    const float awkward[] = {0.0f, -0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(), 1e15f};
    if (random.bounded(10) == 0)
        return awkward[random.bounded(int(std::size(awkward)))];
    return float(random.generateDouble() * 2.0 - 1.0);
}

} // namespace parv::enginetest
