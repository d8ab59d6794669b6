// The ducking detector: threshold, hold, hysteresis, forced release and the two level detectors.

#include "effects/BusDynamics.h"
#include "effects/Mixer.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>

using parv::Mixer;
using parv::voice::DuckState;

namespace {

DuckState prepared(float holdMs = 200.0f, float hysteresisDb = 3.0f)
{
    parv::BusSettings bus;
    bus.duckHoldMs = holdMs;
    bus.duckHysteresisDb = hysteresisDb;
    DuckState state;
    parv::voice::prepareDuck(state, bus, 48000);
    return state;
}

void feed(DuckState &s, float level, int frames, bool duckActive = true, bool release = false, int rms = 0,
          float hysteresisDb = 3.0f)
{
    for (int i = 0; i < frames; ++i)
        Mixer::duckDSP(s, duckActive, rms, hysteresisDb, level, -level, release, nullptr);
}

} // namespace

TEST(DuckDetector, PreparesFromBusSettings)
{
    const DuckState s = prepared();
    EXPECT_NEAR(s.threshold, 0.025f, 1e-6f);
    EXPECT_NEAR(s.duckedGain, 0.3f, 1e-6f);
    EXPECT_FLOAT_EQ(s.holdFrames, 9600.0f);
    EXPECT_EQ(s.highPassCoefficient, 0.0f);
    EXPECT_NEAR(s.attackCoefficient, 1.0f - std::exp(-1.0f / 720.0f), 1e-7f);
}

TEST(DuckDetector, DucksOnlyWhenActiveAndHoldsThenNeedsHysteresis)
{
    DuckState s = prepared(10.0f); // 480 frames of hold
    feed(s, 0.1f, 48000, false);
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.gain, 1.0); // the verdict follows the trigger, the gain does not move

    feed(s, 0.1f, 48000);
    EXPECT_NEAR(s.gain, 0.3, 1e-3);
    // Below the threshold but inside the hysteresis: held, then still ducking.
    feed(s, 0.02f, 480);
    EXPECT_TRUE(s.active);
    feed(s, 0.02f, 4800);
    EXPECT_TRUE(s.active);
    // Below threshold x 10^(-3/20) = 0.0177: lets go, the gain releases toward 1.
    feed(s, 0.01f, 1);
    EXPECT_FALSE(s.active);
    feed(s, 0.0f, 240000);
    EXPECT_NEAR(s.gain, 1.0, 1e-3);
}

TEST(DuckDetector, ReleaseWaitsForTheHoldAndTheRmsDetectorIsSlower)
{
    DuckState s = prepared(10.0f);
    feed(s, 0.5f, 10);
    feed(s, 0.5f, 478, true, true);
    EXPECT_TRUE(s.active) << "the hold counts down first";
    feed(s, 0.5f, 4, true, true);
    EXPECT_FALSE(s.active);

    DuckState peak = prepared();
    DuckState rms = prepared();
    feed(peak, 0.05f, 1, true, false, 0);
    feed(rms, 0.05f, 1, true, false, 1);
    EXPECT_TRUE(peak.active);
    EXPECT_FALSE(rms.active);
    feed(rms, 0.05f, 2400, true, false, 1);
    EXPECT_TRUE(rms.active);
}

TEST(DuckDetector, PerChannelMeanSquaresAndHighPass)
{
    parv::BusSettings bus;
    bus.duckSidechainHPHz = 1000;
    DuckState s;
    parv::voice::prepareDuck(s, bus, 48000);
    float meanSquares[2] = {0, 0};
    parv::testing::RealtimeGuard guard;
    for (int i = 0; i < 48000; ++i) // a DC trigger is removed by the side-chain high-pass
        Mixer::duckDSP(s, true, 1, 3.0f, 0.5f, 0.5f, false, meanSquares);
    EXPECT_TRUE(guard.clean());
    EXPECT_FALSE(s.active);
    EXPECT_LT(meanSquares[0], 1e-6f);
    EXPECT_EQ(s.meanSquare, std::max(meanSquares[0], meanSquares[1]));
}
