#pragma once

#include <cstddef>
#include <type_traits>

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

// Float twiddles of the short passes are stored with each root's real and imaginary parts in two runs
// (re re ..., -im im ...), so that vector lanes load them ready to multiply instead of shuffling them
// apart. Longer passes keep one interleaved run: spread, their tables would crowd the
// data out of the first-level cache, which costs more than the shuffles (measured).
constexpr std::size_t kSpreadTwiddlesUpTo = 256;
template <typename T>
constexpr bool spreadTwiddles(std::size_t m)
{
    return std::is_same_v<T, float> && m <= kSpreadTwiddlesUpTo;
}

// Reals of twiddles of the radix-4 pass joining transforms of size m (w^j, w^2j and w^3j, j < m).
template <typename T>
constexpr std::size_t passTwiddleReals(std::size_t m)
{
    return (spreadTwiddles<T>(m) ? 12 : 6) * m;
}

} // namespace parv::dsp
