#pragma once

#include <cstddef>

namespace parv::dsp {

// Only powers of two: the passes are radix 2 and 4, and need no scratch while transforming.
inline bool isPlannableSize(std::size_t size, std::size_t min, std::size_t max)
{
    return size >= min && size <= max && (size & (size - 1)) == 0;
}

} // namespace parv::dsp
