// The two-channel biquad's paired tick against its per-channel tick: the same outputs and the same histories,
// bit for bit, through ordinary audio, denormal-small tails, and channels that blow up.

#include "effects/BiquadFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using parv::voice::Filter;
using parv::voice::SamplePair;

namespace {

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

TEST(BiquadFilter, PairedTickMatchesTheChannelTickBitForBit)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char *name;
        parv::voice::Coefficients c;
        double left, right; // a constant input, after a burst of 64 frames of the sequence below
    };
    const Case cases[] = {
        {"bell", parv::voice::biquad(0, 1000, 1.0, 6.0, 48000), 0.0, 0.0},   // tails fall to the flush
        {"high-pass", parv::voice::biquad(3, 80, 0.7, 0.0, 48000), 0.25, -0.5},
        {"shelf", parv::voice::biquad(1, 200, 0.7, -12.0, 48000), 1e-30, -1e-30},
        {"left infinite", parv::voice::biquad(0, 500, 2.0, 3.0, 48000), inf, 0.1},
        {"right NaN", parv::voice::biquad(4, 5000, 0.7, 0.0, 48000), 0.1, nan},
        {"both overflow", {1e300, 1e300, 1e300, 0.0, 0.0}, 1e10, -1e10},
    };
    for (const Case &c : cases) {
        Filter paired, single;
        paired.setTargets(c.c);
        paired.snap();
        single = paired;
        for (int i = 0; i < 4000; ++i) {
            const bool burst = i < 64;
            const double l = burst ? std::sin(0.05 * i) : c.left;
            const double r = burst ? std::cos(0.07 * i) * 0.5 : c.right;
            const SamplePair y = paired.tickPair(SamplePair{l, r});
            const double yl = single.tick(l, 0);
            const double yr = single.tick(r, 1);
            ASSERT_TRUE(sameBits(y[0], yl) && sameBits(y[1], yr)) << c.name << " frame " << i;
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_TRUE(sameBits(paired.z1[ch], single.z1[ch]) && sameBits(paired.z2[ch], single.z2[ch]))
                    << c.name << " frame " << i << " channel " << ch;
        }
    }
}
