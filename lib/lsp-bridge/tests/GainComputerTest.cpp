/*
 * Checks gain curves as pure functions of the level: each curve is made from linear thresholds,
 * ratio, knee and boost, then read in dB through gainDb and, in two of the tests, as a linear
 * factor through gain. One test compares hand-worked points of the three laws, one sweeps the
 * level in small steps looking for jumps and falling output, and one asks for the gain at level
 * zero, which has no finite value in dB.
 */
#include "dsp/GainComputer.h"

#include <gtest/gtest.h>

#include <cmath>

using parv::lsp::dsp::GainCurve;

namespace {

float db(float g) { return 20.0f * std::log10(g); }
float lin(float d) { return std::pow(10.0f, d / 20.0f); }

struct CurveCase {
    const char* what;
    GainCurve::Law law;
    float thresholdDb, ratio, kneeDb; // kneeDb: full width
    float boostThresholdDb, boostAmountDb;
    float levelDb, expectedGainDb;
};

} // namespace

TEST(GainComputerTest, StaticCurveOfEachLaw)
{
    // Worked rows: 12 dB over at 4:1 gives 12 * (1/4 - 1) = -9. Upward at 2:1 gives half the
    // shortfall, 10 dB under making 5, and stops growing at the boost threshold: (-20 + 40) / 2 =
    // 10. Boost at -50 would be 15 but is held to the amount, 6.
    const CurveCase cases[] = {
        {"down, below threshold", GainCurve::Law::Downward, -20, 4, 0, -72, 6, -30, 0},
        {"down, 12 dB over at 4:1", GainCurve::Law::Downward, -20, 4, 0, -72, 6, -8, -9},
        {"down, ratio 1 is transparent", GainCurve::Law::Downward, -20, 1, 0, -72, 6, 0, 0},
        {"down, knee middle", GainCurve::Law::Downward, -20, 4, 12, -72, 6, -20, -0.75f * 6 * 6 / 24},
        {"down, knee lower edge", GainCurve::Law::Downward, -20, 4, 12, -72, 6, -26, 0},
        {"down, knee upper edge", GainCurve::Law::Downward, -20, 4, 12, -72, 6, -14, -4.5f},
        {"up, above threshold", GainCurve::Law::Upward, -20, 2, 0, -60, 6, -10, 0},
        {"up, 10 dB under at 2:1", GainCurve::Law::Upward, -20, 2, 0, -60, 6, -30, 5},
        {"up, stops at boost threshold", GainCurve::Law::Upward, -20, 2, 0, -40, 6, -70, 10},
        {"boost, limited by amount", GainCurve::Law::Boost, -20, 2, 0, -60, 6, -50, 6},
        {"boost, under the amount", GainCurve::Law::Boost, -20, 2, 0, -60, 6, -26, 3},
    };
    for (const CurveCase& c : cases) {
        // The knee goes in as a linear factor of half its width: 12 dB becomes lin(-6), about 0.5,
        // so it spans -26 to -14 around a threshold of -20.
        const GainCurve curve = GainCurve::make(c.law, lin(c.thresholdDb), c.ratio, lin(-c.kneeDb / 2),
                                                lin(c.boostThresholdDb), lin(c.boostAmountDb));
        EXPECT_NEAR(curve.gainDb(c.levelDb), c.expectedGainDb, 1e-3) << c.what;
        EXPECT_NEAR(db(curve.gain(lin(c.levelDb))), c.expectedGainDb, 2e-3) << c.what;
    }
}

TEST(GainComputerTest, CurveIsContinuousAndMonotonicThroughTheKnee)
{
    for (GainCurve::Law law : {GainCurve::Law::Downward, GainCurve::Law::Upward, GainCurve::Law::Boost}) {
        const GainCurve curve = GainCurve::make(law, lin(-18), 3, lin(-6), lin(-60), lin(12));
        float previousOut = -1e9f;
        float previousGain = curve.gainDb(-80);
        for (float x = -80; x <= 0; x += 0.05f) {
            const float g = curve.gainDb(x);
            // At ratio 3 the gain moves at most 2/3 dB per dB outside the knee, about 0.033 per
            // step of 0.05, so a larger move means a jump.
            EXPECT_LT(std::fabs(g - previousGain), 0.05f) << "step at " << x;
            EXPECT_GE(x + g, previousOut - 1e-4f) << "output level falls at " << x;
            previousOut = x + g;
            previousGain = g;
        }
    }
}

TEST(GainComputerTest, SilenceNeedsNoGainDownwardAndTheLimitedBoostUpward)
{
    const GainCurve down = GainCurve::make(GainCurve::Law::Downward, lin(-20), 4, 0.5f, lin(-60), lin(6));
    EXPECT_EQ(down.gain(0.0f), 1.0f);
    const GainCurve up = GainCurve::make(GainCurve::Law::Upward, lin(-20), 2, 1.0f, lin(-60), lin(6));
    // Silence lies below the boost threshold, so the gain is the one reached there: 40 dB under at
    // 2:1 makes 20.
    EXPECT_NEAR(db(up.gain(0.0f)), 20.0f, 1e-3);
    const GainCurve boost = GainCurve::make(GainCurve::Law::Boost, lin(-20), 2, 1.0f, lin(-60), lin(6));
    EXPECT_NEAR(db(boost.gain(0.0f)), 6.0f, 1e-3);
}
