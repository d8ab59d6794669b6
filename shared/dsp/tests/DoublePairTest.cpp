// The two-lane helper against the scalar arithmetic each of its operations stands for, bit for bit, over
// values that probe signed zeros, tiny and huge magnitudes, infinities and not-a-number: the loops built on
// it rely on that to give what their scalar forms gave.

#include <parv/dsp/DoublePair.h>

#include "SameBits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using parv::dsp::DoublePair;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<double> kValues{0.0, -0.0, 1e-31, -1e-31, 1e-30, 4.9e-324, 0.5, -2.5, 3.0, 19.999999999,
                                  20.5, -7.25, 1e300, -1e300, kInf, -kInf, kNaN};

TEST(DoublePair, EveryOperationIsItsScalarFormLaneByLane)
{
    for (double a : kValues)
        for (double b : kValues) {
            // Each lane pairs the values the other way round, so both lanes see every combination.
            const DoublePair p = DoublePair::of(a, b), q = DoublePair::of(b, a);
            const auto check = [&](const char *what, DoublePair got, double lane0, double lane1) {
                EXPECT_TRUE(same(got.lane0(), lane0) && same(got.lane1(), lane1))
                    << what << " of " << a << ", " << b << ": " << got.lane0() << ", " << got.lane1();
            };
            check("+", p + q, a + b, b + a);
            check("-", p - q, a - b, b - a);
            check("*", p * q, a * b, b * a);
            check("/", p / q, a / b, b / a);
            check("max", max(p, q), a > b ? a : b, b > a ? b : a);
            check("min", min(p, q), a < b ? a : b, b < a ? b : a);
            check("abs", abs(p), std::fabs(a), std::fabs(b));
            check("sqrt", sqrt(abs(p)), std::sqrt(std::fabs(a)), std::sqrt(std::fabs(b)));
            check("flushed", flushed(p, 1e-30), std::fabs(a) < 1e-30 ? 0.0 : a, std::fabs(b) < 1e-30 ? 0.0 : b);
            check("roundedToFloat", roundedToFloat(p), double(float(a)), double(float(b)));
            EXPECT_EQ(lessMask(p, q), (a < b ? 1 : 0) | (b < a ? 2 : 0)) << a << ", " << b;
            EXPECT_EQ(equalMask(p, q), a == b ? 3 : 0) << a << ", " << b;
            EXPECT_EQ(finiteMask(p), (std::isfinite(a) ? 1 : 0) | (std::isfinite(b) ? 2 : 0)) << a << ", " << b;
            if (std::fabs(a) < 2e9 && std::fabs(b) < 2e9) // truncation holds below 2^31
                check("truncated", truncated(p), double(std::int64_t(a)), double(std::int64_t(b)));
        }
}

TEST(DoublePair, BroadcastsCopyOneLaneToBoth)
{
    const DoublePair p = DoublePair::of(-0.0, kNaN);
    EXPECT_TRUE(same(p.lane0s().lane0(), -0.0) && same(p.lane0s().lane1(), -0.0));
    EXPECT_TRUE(std::isnan(p.lane1s().lane0()) && std::isnan(p.lane1s().lane1()));
}

TEST(DoublePair, LoadsStoresAndInterleavingKeepEveryValueInPlace)
{
    const double complexPair[4] = {1.0, -2.0, 3.5, -0.0}; // re0, im0, re1, im1
    DoublePair re, im;
    DoublePair::deinterleave(complexPair, re, im);
    EXPECT_TRUE(same(re.lane0(), 1.0) && same(re.lane1(), 3.5));
    EXPECT_TRUE(same(im.lane0(), -2.0) && same(im.lane1(), -0.0));
    double back[4] = {};
    DoublePair::interleave(back, re, im);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(same(back[i], complexPair[i])) << i;

    double two[2] = {};
    DoublePair::load(complexPair + 1).store(two);
    EXPECT_TRUE(same(two[0], -2.0) && same(two[1], 3.5));
    const DoublePair all = DoublePair::all(-0.0);
    EXPECT_TRUE(same(all.lane0(), -0.0) && same(all.lane1(), -0.0));
}

} // namespace
