#pragma once

// Equal bits, or both not-a-number: what the lane helpers' tests ask of each lane against its scalar form.

#include <cmath>
#include <cstring>

template <class T>
bool same(T a, T b)
{
    if (std::isnan(a) && std::isnan(b))
        return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}
