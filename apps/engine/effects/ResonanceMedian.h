#pragma once

// The median a resonance suppressor's prominence takes: of up to twelve values, the element at count/2
// once sorted, by a comparator network on the values padded with infinity. Branch-free, where a sort's
// comparisons are random; one set at a time, or two side by side in the lanes of a pair (the same bits:
// min and max are exact). Audio thread; pure.

#include <parv/dsp/DoublePair.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace parv::effects {

// Batcher's odd-even merge sort of 16 inputs without the comparators that meet the padding (inputs 12 to
// 15, which stay in place) or that no longer decide positions 0 to 6, the only ones a median of 12 or fewer
// reads; checked on every input of zeros and ones, so it holds for all, wherever the padding lies.
inline constexpr std::array<std::array<std::uint8_t, 2>, 38> kMedianNetwork{{
    {0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}, {0, 2}, {1, 3}, {4, 6}, {5, 7}, {8, 10}, {9, 11}, {1, 2},
    {5, 6}, {9, 10}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {2, 4}, {3, 5}, {1, 2}, {3, 4}, {5, 6}, {9, 10}, {0, 8},
    {1, 9}, {2, 10}, {3, 11}, {4, 8}, {5, 9}, {6, 10}, {2, 4}, {3, 5}, {6, 8}, {1, 2}, {3, 4}, {5, 6},
}};

template <std::size_t Low, std::size_t High, typename T>
[[gnu::always_inline]] inline void compareAndSwap(T *v)
{
    using std::max, std::min;
    const T low = min(v[Low], v[High]);
    v[High] = max(v[Low], v[High]);
    v[Low] = low;
}

template <typename T, std::size_t... I>
[[gnu::always_inline]] inline void runNetwork(T *v, std::index_sequence<I...>)
{
    (compareAndSwap<kMedianNetwork[I][0], kMedianNetwork[I][1]>(v), ...);
}

// Positions 0 to 6 of the twelve values in v put in ascending order (the rest in no useful order). Spelt
// out comparator by comparator, so that the values stay in registers.
template <typename T>
[[gnu::always_inline]] inline void sortLowSeven(T *v)
{
    runNetwork(v, std::make_index_sequence<kMedianNetwork.size()>{});
}

// The median of values[0 .. count), count at most 12.
inline double medianOfTwelve(const double *values, int count)
{
    double v[12];
    for (int i = 0; i < 12; ++i)
        v[i] = i < count ? values[i] : HUGE_VAL;
    sortLowSeven(v);
    return v[count / 2];
}

// Two medians at once: lane l of v[0 .. 12) holds the values of set l, each padded with infinity (in any
// places) up to twelve; counts[l] how many are values. Returns the two medians.
inline parv::dsp::DoublePair medianPairOfTwelve(parv::dsp::DoublePair *v, const int counts[2])
{
    sortLowSeven(v);
    return parv::dsp::DoublePair::of(v[counts[0] / 2].lane0(), v[counts[1] / 2].lane1());
}

} // namespace parv::effects
