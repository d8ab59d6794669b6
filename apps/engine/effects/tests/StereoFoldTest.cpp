// A frame folded into a meter against the per-side loop it stands for: the same peaks and sums, bit for bit,
// frame after frame, through signed zeros, not-a-number, infinities and values too small for a float square.

#include "effects/StereoFold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

TEST(StereoFold, FoldGivesThePerSideLoopsBits)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {0.0f, -0.0f, nan, inf, -inf, 1e-30f, -3.0f, 64.0f};
    std::mt19937 random(23);
    std::uniform_real_distribution<float> wide(-2.0f, 2.0f);
    // Runs start afresh now and then, so a not-a-number or infinity does not settle every later comparison.
    float peak[2] = {}, want[2] = {};
    double sums[2] = {}, wantSums[2] = {};
    for (int i = 0; i < 20000; ++i) {
        if (i % 500 == 0) {
            peak[0] = peak[1] = want[0] = want[1] = 0.0f;
            sums[0] = sums[1] = wantSums[0] = wantSums[1] = 0.0;
        }
        float x[2] = {wide(random), wide(random)};
        if (i % 97 == 0)
            x[i % 2] = specials[(i / 97) % 8];
        parv::foldStereo(peak, sums, x);
        for (int c = 0; c < 2; ++c) {
            want[c] = std::max(want[c], std::fabs(x[c]));
            wantSums[c] += double(x[c]) * x[c];
        }
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(peak[c]), std::bit_cast<std::uint32_t>(want[c])) << "frame " << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(sums[c]), std::bit_cast<std::uint64_t>(wantSums[c]))
                << "frame " << i;
        }
    }
}
