// A node's levels: peaks and root mean squares per side against one plain running sum in double, over
// block lengths with and without a remainder of four frames, sides of different signals and silence, and a
// value that is not a number (never a peak).

#include "graph/BlockLevels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace parv::session {
namespace {

TEST(BlockLevels, MeasureLevelsMatchesOneRunningSumPerSide)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    struct Case {
        std::uint64_t frames;
        float left, right; // scales of each side's noise
        bool notANumber = false; // the left side's second frame
    };
    const Case cases[] = {{0, 1.0f, 1.0f},   {1, 0.5f, 0.0f},     {3, 0.0f, 0.25f},  {4, 1.0f, 1e-6f},
                          {5, 8.0f, 0.001f}, {240, 0.3f, 0.7f},   {241, 1e-20f, 1.0f}, {256, 64.0f, 0.0f},
                          {7, 0.5f, 0.5f, true}, {240, 2.0f, 1.0f, true}};
    for (const Case &c : cases) {
        std::vector<float> x(2 * c.frames + 2, 123.0f); // one frame past the block that must not count
        for (std::uint64_t f = 0; f < c.frames; ++f) {
            x[2 * f] = c.left * value(random);
            x[2 * f + 1] = c.right * value(random);
        }
        if (c.notANumber)
            x[2] = std::nanf("");
        float peak[2] = {0.0f, 0.0f};
        double sum[2] = {0.0, 0.0};
        for (std::uint64_t f = 0; f < c.frames; ++f)
            for (int side = 0; side < 2; ++side) {
                peak[side] = std::max(peak[side], std::abs(x[2 * f + side]));
                sum[side] += double(x[2 * f + side]) * x[2 * f + side];
            }
        std::array<float, 2> measuredPeak{-1.0f, -1.0f}, measuredRms{-1.0f, -1.0f};
        measureLevels(x.data(), c.frames, measuredPeak, measuredRms);
        for (int side = 0; side < 2; ++side) {
            EXPECT_EQ(measuredPeak[side], peak[side]) << c.frames << " side " << side;
            const float rms = c.frames == 0 ? 0.0f : float(std::sqrt(sum[side] / double(c.frames)));
            if (std::isnan(rms))
                EXPECT_TRUE(std::isnan(measuredRms[side])) << c.frames << " side " << side;
            else
                EXPECT_FLOAT_EQ(measuredRms[side], rms) << c.frames << " side " << side;
        }
    }
}

} // namespace
} // namespace parv::session
