#pragma once

// Seeded uniform noise in [-0.5, 0.5), the convolution tests' taps and signals.

#include <cstddef>
#include <random>
#include <vector>

namespace parv::effects::testing {

template <typename T>
std::vector<T> uniform(std::size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<T> d(-0.5, 0.5);
    std::vector<T> v(count);
    for (T &x : v)
        x = d(rng);
    return v;
}

} // namespace parv::effects::testing
