#pragma once

#include <cstddef>

namespace parv::dsp {

// Only powers of two: the passes are radix 2 and 4, and need no scratch while transforming.
inline bool isPlannableSize(std::size_t size, std::size_t min, std::size_t max)
{
    return size >= min && size <= max && (size & (size - 1)) == 0;
}

// The first pass's size: 2 when log2(n) is odd, else 4 (radix-4 passes follow).
constexpr std::size_t firstPassSize(std::size_t n)
{
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n)
        ++bits;
    return bits % 2 ? 2 : 4;
}

} // namespace parv::dsp
