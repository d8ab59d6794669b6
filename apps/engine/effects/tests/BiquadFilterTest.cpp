// The two-channel biquad's paired tick against its per-channel tick: the same outputs and the same histories,
// bit for bit, through ordinary audio, denormal-small tails, and channels that blow up.

#include "effects/BiquadFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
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

// The unity check answers what its twelve comparisons answer, for a settled flat design with each field in
// turn set to another value, a signed zero, NaN or infinity, and for designs that are not flat.
TEST(BiquadFilter, UnityCheckAnswersAsItsComparisons)
{
    const auto reference = [](const Filter &f) {
        return f.b0 == 1.0 && f.t0 == 1.0 && f.b1 == f.a1 && f.b2 == f.a2 && f.t1 == f.ta1 && f.t2 == f.ta2
               && f.b1 == f.t1 && f.b2 == f.t2 && f.z1[0] == 0.0 && f.z1[1] == 0.0 && f.z2[0] == 0.0
               && f.z2[1] == 0.0;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0, -0.0, 1.0, -1.0, 1e-300, 0.5, nan, inf};
    int unity = 0, other = 0;
    for (const auto &design : {parv::voice::biquad(0, 1000, 1.0, 0.0, 48000), parv::voice::biquad(1, 200, 0.7, 0.0, 48000),
                               parv::voice::biquad(0, 1000, 1.0, 3.0, 48000), parv::voice::Coefficients{1, 0, 0, 0, 0}}) {
        Filter settled;
        settled.setTargets(design);
        settled.snap();
        ASSERT_EQ(settled.isUnity(), reference(settled));
        double Filter::*fields[] = {&Filter::b0, &Filter::b1, &Filter::b2, &Filter::a1, &Filter::a2,
                                    &Filter::t0, &Filter::t1, &Filter::t2, &Filter::ta1, &Filter::ta2};
        const std::size_t count = std::size(fields) + 4; // and the four history words
        const auto set = [&](Filter &f, std::size_t field, double value) {
            if (field < std::size(fields))
                f.*fields[field] = value;
            else
                (field < std::size(fields) + 2 ? f.z1 : f.z2)[field % 2] = value;
        };
        // One field, or two set alike (a coefficient with its target moved together).
        for (std::size_t first = 0; first < count; ++first)
            for (std::size_t second = first; second < count; ++second)
                for (double value : values) {
                    Filter f = settled;
                    set(f, first, value);
                    set(f, second, value);
                    ASSERT_EQ(f.isUnity(), reference(f)) << "fields " << first << ", " << second << " value " << value;
                    (reference(f) ? unity : other)++;
                }
    }
    EXPECT_GT(unity, 20);
    EXPECT_GT(other, 100);
}

// A filter that says it is settled keeps every bit through smooth with any finite step (a coefficient and its
// target both -0 would not: the sum turns it to +0), and a snapped design says so.
TEST(BiquadFilter, SettledFilterKeepsItsBitsThroughAnyFiniteSmoothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const float steps[] = {0.0026008f, 1.0f, 0.0f, -0.0f, -0.5f, 1e-30f, 3e38f};
    const double values[] = {0.0, -0.0, 1.0, -1.0, 1e-310, 0.5, nan, inf};
    double Filter::*coefficients[] = {&Filter::b0, &Filter::b1, &Filter::b2, &Filter::a1, &Filter::a2};
    double Filter::*targets[] = {&Filter::t0, &Filter::t1, &Filter::t2, &Filter::ta1, &Filter::ta2};
    const auto keepsBits = [&](const Filter &f) {
        for (float k : steps) {
            Filter g = f;
            g.smooth(k);
            if (std::memcmp(&g, &f, sizeof f) != 0)
                return false;
        }
        return true;
    };
    int settled = 0, unsettled = 0;
    for (const auto &design : {parv::voice::biquad(6, 1000, 1.0, 0.0, 48000), parv::voice::biquad(0, 200, 0.7, 0.0, 48000),
                               parv::voice::Coefficients{1, 0, 0, 0, 0}}) {
        Filter snapped;
        snapped.setTargets(design);
        snapped.snap();
        ASSERT_TRUE(snapped.settled());
        ASSERT_TRUE(keepsBits(snapped));
        // One coefficient, its target, or both moved to a value.
        for (std::size_t i = 0; i < 5; ++i)
            for (int which = 0; which < 3; ++which)
                for (double value : values) {
                    Filter f = snapped;
                    if (which != 1)
                        f.*coefficients[i] = value;
                    if (which != 0)
                        f.*targets[i] = value;
                    if (f.settled())
                        ASSERT_TRUE(keepsBits(f)) << "coefficient " << i << " which " << which << " value " << value;
                    (f.settled() ? settled : unsettled)++;
                }
    }
    EXPECT_GT(settled, 10);
    EXPECT_GT(unsettled, 100);
}
