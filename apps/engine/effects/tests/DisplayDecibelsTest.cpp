// The display's float decibels against the exact logarithm, over the whole range a spectrum shows and far
// beyond, with the mantissa's split point and exact powers where a fault in the exponent would show.

#include "effects/DisplayDecibels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(DisplayDecibels, StaysWithinATenThousandthOfADecibel)
{
    std::vector<double> x;
    for (double v = 1e-12; v < 1e6; v *= 1.0007)
        x.push_back(v);
    for (int e = -40; e <= 19; ++e) {
        const double power = std::ldexp(1.0, e);
        for (double f : {1.0, std::sqrt(0.5), std::nextafter(std::sqrt(0.5), 0.0), std::nextafter(std::sqrt(0.5), 1.0),
                         std::sqrt(2.0), 1.999999})
            x.push_back(power * f);
    }
    for (int e = -12; e <= 6; ++e)
        x.push_back(std::pow(10.0, e));
    std::vector<float> db(x.size());
    parv::effects::displayDecibels(x.data(), db.data(), int(x.size()));
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        worst = std::max(worst, std::fabs(double(db[i]) - 20.0 * std::log10(x[i])));
    EXPECT_LT(worst, 1e-4);
}

TEST(DisplayDecibels, NotANumberStaysOneAndInfinityReadsHigh)
{
    const double x[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300};
    float db[3];
    parv::effects::displayDecibels(x, db, 3);
    EXPECT_TRUE(std::isnan(db[0]));
    EXPECT_GT(db[1], 700.0f);
    EXPECT_GT(db[2], 700.0f);
}

} // namespace
