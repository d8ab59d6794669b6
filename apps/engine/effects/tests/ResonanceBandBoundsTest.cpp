/*
 * Checks withinHundredthOctave and nearHarmonic for exact agreement with a direct logarithm and a
 * direct division, and the kNear and kSurelyNear constants as outer and inner brackets of a
 * 0.08-octave window. The octave tests share aroundEachBound, which walks through adjacent doubles
 * across each threshold, where a rounding difference would flip the answer. The harmonic test does
 * its own walk, since its edges depend on the fundamental and the tolerance as well. Fixed seeds
 * make a failure repeatable.
 */
#include "effects/ResonanceBandBounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

using namespace parv::effects;

namespace {

// The direct forms the analysis's tests stand for.
bool directWithinHundredthOctave(double frequency, double there)
{
    return std::fabs(std::log2(frequency / there)) < 0.01;
}

bool directNearHarmonic(double f, double f0, double tolerance)
{
    // The cast truncates, so adding 0.5 picks the nearest harmonic: f = 2.4·f0 gives 2 and f =
    // 2.5·f0 gives 3. Below half of f0 it gives 0, which the range check rejects.
    const double n = double(std::int64_t(f / f0 + 0.5));
    return n >= 1.0 && n <= 20.0 && std::fabs(f - n * f0) < tolerance;
}

// Frequencies a few hundred units in the last place either side of there·factor.
template <typename Check>
void aroundEachBound(std::mt19937_64 &random, std::initializer_list<double> factors, Check check)
{
    std::uniform_real_distribution<double> band(20.0, 21000.0);
    for (int trial = 0; trial < 200; ++trial) {
        const double there = double(float(band(random))); // band frequencies are floats
        for (const double factor : factors) {
            double f = factor * there;
            for (int step = 0; step < 300; ++step)
                f = std::nextafter(f, 0.0);
            // Starts 300 doubles below the product and ends 299 above it, checking each before
            // stepping on.
            for (int step = 0; step < 600; ++step, f = std::nextafter(f, INFINITY))
                check(f, there);
        }
    }
}

TEST(ResonanceBandBounds, AHundredthOfAnOctaveIsTheLogarithmsAnswer)
{
    std::mt19937_64 random(3);
    // The plain decimals bracket the true edges, 2^-0.01 ≈ 0.993092 and 2^0.01 ≈ 1.006956.
    aroundEachBound(random, {0.99308, 0.99310, std::exp2(-0.01), std::exp2(0.01), 1.00695, 1.00697, 1.0},
                    [](double f, double there) {
                        // A failed ASSERT returns from the lambda only, so the walk carries on
                        // with the next frequency.
                        ASSERT_EQ(withinHundredthOctave(f, there), directWithinHundredthOctave(f, there))
                            << f << " Hz beside " << there << " Hz";
                    });
    std::uniform_real_distribution<double> ratio(0.95, 1.05);
    for (int trial = 0; trial < 100000; ++trial) {
        const double there = 100.0 + trial * 0.17, f = there * ratio(random);
        ASSERT_EQ(withinHundredthOctave(f, there), directWithinHundredthOctave(f, there)) << f << ", " << there;
    }
}

TEST(ResonanceBandBounds, NearBoundsHoldEveryFrequencyWithinAndSureBoundsOnlyThose)
{
    std::mt19937_64 random(5);
    aroundEachBound(random, {kNearLow, kNearHigh, kSurelyNearLow, kSurelyNearHigh, std::exp2(-0.08), std::exp2(0.08)},
                    [](double f, double there) {
                        const bool within = std::fabs(std::log2(f / there)) < 0.08;
                        // Each implication runs one way: a frequency between the sure and near
                        // bounds may be either within or not.
                        if (f > kSurelyNearLow * there && f < kSurelyNearHigh * there)
                            ASSERT_TRUE(within) << f << " Hz beside " << there << " Hz";
                        if (within)
                            ASSERT_TRUE(f > kNearLow * there && f < kNearHigh * there) << f << ", " << there;
                    });
}

TEST(ResonanceBandBounds, NearHarmonicIsTheDivisionsAnswer)
{
    // At half harmonics (where the quotient's rounding decides n), at the tolerance's edges and at random.
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> fundamental(80.0, 800.0), spread(-1.0, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        const double f0 = fundamental(random), inverse = 1.0 / f0;
        // For these fundamentals the second term always wins: 0.025 · 800 is 20, against 70.3125.
        const double tolerance = std::max(0.025 * f0, 0.75 * 48000 / 512);
        // Running from 0 to 24 crosses both ends of the accepted harmonics, 1 and 20.
        for (int k = 0; k <= 24; ++k) {
            for (const double centre : {(k + 0.5) * f0, k * f0 - tolerance, k * f0 + tolerance}) {
                double f = centre;
                for (int step = 0; step < 8; ++step)
                    f = std::nextafter(f, 0.0);
                for (int step = 0; step < 16; ++step, f = std::nextafter(f, INFINITY))
                    ASSERT_EQ(nearHarmonic(f, f0, inverse, tolerance), directNearHarmonic(f, f0, tolerance))
                        << f << " Hz, f0 " << f0 << " Hz";
            }
            // Keeps the frequency positive when k is 0 and the spread is negative.
            const double f = std::max(1.0, (k + spread(random)) * f0);
            ASSERT_EQ(nearHarmonic(f, f0, inverse, tolerance), directNearHarmonic(f, f0, tolerance)) << f << ", " << f0;
        }
    }
}

} // namespace
