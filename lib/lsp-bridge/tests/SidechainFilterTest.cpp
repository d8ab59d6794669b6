/*
 * Measures the filter's response with sine waves and compares it with Butterworth theory. gainAt
 * turns one configured filter and one frequency into decibels, and the slope tests probe the
 * corner, the stop band and the pass band with the other half of the filter switched off by a
 * slope of zero.
 */
#include "dsp/SidechainFilter.h"

#include "SignalHelpers.h"

#include <gtest/gtest.h>

using parv::lsp::dsp::SidechainFilter;
using namespace parv::lsp::test;

namespace {

// Clears the filter's state, then runs one second of sine through it. Only the second half is
// measured, so the start-up transient has died away before the levels are compared.
float gainAt(SidechainFilter& f, double hz, double rate)
{
    f.reset();
    const std::vector<float> in = sine(hz, rate, size_t(rate), 1.0f);
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = f.process(in[i]);
    return toDb(rms(out.data() + out.size() / 2, out.size() / 2) / rms(in.data() + in.size() / 2, in.size() / 2));
}

} // namespace

// Corner at -3 dB and the slope of each mode one decade away, at every supported rate.
TEST(SidechainFilterTest, SlopesAndCornersOfHighAndLowPass)
{
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (uint32_t slope = 1; slope <= 3; ++slope) {
            SidechainFilter hp;
            hp.configure(rate, slope, 1000.0f, 0, 20000.0f);
            EXPECT_NEAR(gainAt(hp, 1000.0, rate), -3.01f, 0.1f);
            // Butterworth of order 2n two octaves below the corner: -10 log10(1 + 4^(4n)).
            const float twoOctaves = -10.0f * std::log10(1.0f + std::pow(256.0f, float(slope)));
            // For slope 1 the expected level is -10 log10(257), about -24.1 dB; slope 2 gives
            // about -48.2 dB.
            EXPECT_NEAR(gainAt(hp, 250.0, rate), twoOctaves, 0.3f);
            EXPECT_NEAR(gainAt(hp, 10000.0, rate), 0.0f, 0.1f);

            SidechainFilter lp;
            lp.configure(rate, 0, 10.0f, slope, 1000.0f);
            EXPECT_NEAR(gainAt(lp, 1000.0, rate), -3.01f, 0.15f);
            const float above = gainAt(lp, 4000.0, rate);
            EXPECT_LT(above, twoOctaves + 0.3f);
            EXPECT_GT(above, twoOctaves - 4.0f); // the bilinear transform steepens it near Nyquist
            EXPECT_NEAR(gainAt(lp, 100.0, rate), 0.0f, 0.1f);
        }
    }
}

TEST(SidechainFilterTest, OffPassesTheSignalUnchanged)
{
    SidechainFilter f;
    f.configure(48000.0, 0, 1000.0f, 0, 1000.0f);
    // With no sections in either half the samples must come back exactly, hence the comparison
    // without tolerance.
    EXPECT_EQ(f.highPassSections(), 0);
    EXPECT_EQ(f.lowPassSections(), 0);
    for (float x : {0.5f, -0.25f, 1.0f})
        EXPECT_EQ(f.process(x), x);
}
