#pragma once

// VST3 text fields: fixed arrays of UTF-16 units, taken up to the first zero and never past the array.

#include <pluginterfaces/base/ftypes.h>

#include <QString>

namespace parv::vst3 {

inline QString fixedUtf16(Steinberg::char16 const *units, int capacity)
{
    int length = 0;
    while (length < capacity && units[length] != 0)
        ++length;
    return QString::fromUtf16(reinterpret_cast<char16_t const *>(units), length);
}

} // namespace parv::vst3
