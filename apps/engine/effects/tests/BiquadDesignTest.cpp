// The biquad designer against filter theory: magnitudes at the design frequency, and its argument checks.

#include "effects/BiquadFilter.h"
#include "effects/VoiceModule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

using parv::VoiceModule;

namespace {

// Evaluates the filter on the unit circle. Here z stands for a delay of one sample, and c holds
// the three feed-forward terms, then two feedback terms, scaled so that the leading one is 1. {1,
// 0, 0, 0, 0} gives 0 dB everywhere.
double magnitudeDb(const std::array<double, 5> &c, double f, int rate)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
    const auto h = (c[0] + c[1] * z + c[2] * z * z) / (1.0 + c[3] * z + c[4] * z * z);
    return 20.0 * std::log10(std::abs(h));
}

} // namespace

TEST(BiquadDesign, MagnitudesAtTheDesignFrequency)
{
    struct Case
    {
        int type;
        double f, q, gainDb, expectDb, tolerance;
    };
    const Case cases[] = {
        {0, 1000, 0.707, 6, 6, 1e-9},       // a bell peaks at its gain
        {0, 3000, 2.0, -12, -12, 1e-9},
        {1, 200, 0.707, 12, 6, 1e-9},       // a shelf is at half its gain at f0
        {2, 5000, 0.707, -8, -4, 1e-9},
        {3, 500, 0.70710678, 0, -3.0103, 1e-3}, // Butterworth: -3.01 dB at f0
        {4, 500, 0.70710678, 0, -3.0103, 1e-3},
        {6, 2000, 3.0, 9, 0, 1e-9},         // the band-pass peaks at 0 dB whatever the gain
    };
    for (const Case &c : cases)
        EXPECT_NEAR(magnitudeDb(VoiceModule::coefficients(c.type, c.f, c.q, c.gainDb, 48000), c.f, 48000), c.expectDb,
                    c.tolerance)
            << "type " << c.type;
    // Type 5 cancels its own frequency, so the magnitude there is rounding residue and only an
    // upper bound makes sense.
    EXPECT_LT(magnitudeDb(VoiceModule::coefficients(5, 1000, 0.707, 0, 48000), 1000, 48000), -60.0);
    const auto bandPass = VoiceModule::coefficients(6, 1000, 1, 12, 44100);
    // With no middle term and opposite outer ones the response is zero at 0 Hz and at half the
    // rate.
    EXPECT_EQ(bandPass[1], 0.0);
    EXPECT_EQ(bandPass[0], -bandPass[2]);
}

TEST(BiquadDesign, UnusableArgumentsGiveTheIdentity)
{
    const std::array<double, 5> identity{1, 0, 0, 0, 0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(VoiceModule::coefficients(0, 24000, 1, 0, 48000), identity); // rate / 2
    EXPECT_EQ(VoiceModule::coefficients(0, 1000, 0, 0, 48000), identity);
    EXPECT_EQ(VoiceModule::coefficients(7, 1000, 1, 0, 48000), identity);
    EXPECT_EQ(VoiceModule::coefficients(-1, 1000, 1, 0, 48000), identity);
    EXPECT_EQ(VoiceModule::coefficients(0, nan, 1, 0, 48000), identity);
    EXPECT_EQ(VoiceModule::coefficients(0, 1000, 1, nan, 48000), identity);
    // One below and one above the accepted rates; the last check shows that 96000 itself still
    // gets a real design.
    EXPECT_EQ(VoiceModule::coefficients(0, 1000, 1, 0, 7999), identity);
    EXPECT_EQ(VoiceModule::coefficients(0, 1000, 1, 0, 96001), identity);
    EXPECT_NE(VoiceModule::coefficients(0, 1000, 1, 3, 96000), identity);
}

TEST(BiquadFilter, ABlownUpChannelRestartsSilentAndLeavesTheOtherAlone)
{
    parv::voice::Filter f;
    f.setTargets(VoiceModule::coefficients(4, 1000, 0.707, 0, 48000));
    f.snap();
    // Gives both channels some memory, so that clearing the left and keeping the right can be
    // seen.
    f.tick(0.5, 0);
    f.tick(0.5, 1);
    const auto z1Right = f.z1[1];
    // Left in the feedback, an infinity would turn into NaN and never decay, so the channel's
    // memory is cleared and the output is 0.
    EXPECT_EQ(f.tick(std::numeric_limits<double>::infinity(), 0), 0.0);
    EXPECT_EQ(f.z1[0], 0.0);
    EXPECT_EQ(f.z2[0], 0.0);
    EXPECT_EQ(f.z1[1], z1Right);
}
