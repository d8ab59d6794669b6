/*
 * Feeds synthetic levels and sines to the envelope follower and the level detector and checks
 * their output against exact values or timing worked out from the settings. Both keep state from
 * one sample to the next, so each case builds fresh objects, configures them and then processes in
 * order; the detector must also be prepared first. The follower tests cover agreement of its two
 * forms, attack and release times, hold, release level and the end of the decay.
 */
#include "dsp/EnvelopeFollower.h"
#include "dsp/LevelDetector.h"

#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using parv::lsp::dsp::EnvelopeFollower;
using parv::lsp::dsp::LevelDetector;
using parv::lsp::test::kDynamicsReach;
using parv::lsp::test::timeToReach;

// The block form gives the per-sample form's envelope bit for bit, with and without hold and a
// release level, through bursts and a silence long enough to reach true zero.
TEST(EnvelopeFollowerTest, BlockFormMatchesTheSampleForm)
{
    struct Case {
        float attackMs, releaseMs, holdMs, releaseLevel;
    } const cases[] = {{5.0f, 50.0f, 0.0f, 0.0f}, {0.0f, 10.0f, 0.0f, 0.0f}, {1.0f, 80.0f, 4.0f, 0.0f},
                       {10.0f, 20.0f, 2.0f, 0.1f}, {0.5f, 2.0f, 0.0f, 0.0f}};
    // Noise and silence alternate every 2400 samples (50 ms) in the first half. The last burst
    // ends at sample 21600, which leaves 550 ms of silence for the envelope to die away.
    std::vector<float> level(48000, 0.0f);
    uint32_t seed = 5;
    for (size_t i = 0; i < 24000; ++i) {
        // The generator relies on unsigned wrap-around. The upper 24 bits divided by 2^24 give a
        // level from 0 up to but not including 1, and a float holds each such value exactly.
        seed = seed * 1664525u + 1013904223u;
        level[i] = (i / 2400) % 2 ? 0.0f : float(seed >> 8) / float(1u << 24);
    }
    for (const Case& c : cases)
        for (uint32_t block : {1u, 7u, 240u}) {
            EnvelopeFollower sample, blockwise;
            sample.configure(48000.0, c.attackMs, c.releaseMs, c.holdMs, c.releaseLevel);
            blockwise.configure(48000.0, c.attackMs, c.releaseMs, c.holdMs, c.releaseLevel);
            std::vector<float> out(block);
            // Blocks of 7 leave one of the 48000 samples over. Neither follower sees it, so the
            // two stay in step for the final comparison.
            for (size_t at = 0; at + block <= level.size(); at += block) {
                blockwise.process(level.data() + at, out.data(), block);
                for (uint32_t i = 0; i < block; ++i)
                    ASSERT_EQ(out[i], sample.process(level[at + i])) << "attack " << c.attackMs << " at " << at + i;
            }
            EXPECT_EQ(blockwise.envelope(), sample.envelope());
            // Only the 2 ms case is required to reach zero: the closing silence lasts 275 of its
            // release times.
            if (c.releaseMs < 5.0f) {
                EXPECT_EQ(blockwise.envelope(), 0.0f);
            }
        }
}

// Attack and release cover 1/sqrt(2) of a step in the set time at every supported rate.
TEST(EnvelopeFollowerTest, TimeConstantsHoldAtEverySampleRate)
{
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (float attackMs : {1.0f, 10.0f, 50.0f}) {
            const float releaseMs = attackMs * 7.0f;
            EnvelopeFollower env;
            env.configure(rate, attackMs, releaseMs, 0.0f, 0.0f);
            // Half a second each way is enough for the slowest case, a 50 ms attack with a 350 ms
            // release. Ten attack times bring the envelope within about 0.000005 of 1 before the
            // release starts.
            const size_t on = size_t(rate * 0.5);
            std::vector<float> curve(2 * on);
            for (size_t i = 0; i < curve.size(); ++i)
                curve[i] = env.process(i < on ? 1.0f : 0.0f);
            // The returned index counts from the start of the curve, so the release measurement
            // subtracts "on". The tolerance is 2 percent plus one sample, about 0.04 ms for a 1 ms
            // attack at 48 kHz.
            const double attackSeen = double(timeToReach(curve, 0, 0.0f, 1.0f, kDynamicsReach)) * 1000.0 / rate;
            const double releaseSeen = double(timeToReach(curve, on, 1.0f, 0.0f, kDynamicsReach) - on) * 1000.0 / rate;
            EXPECT_NEAR(attackSeen, attackMs, attackMs * 0.02 + 1000.0 / rate) << rate;
            EXPECT_NEAR(releaseSeen, releaseMs, releaseMs * 0.02 + 1000.0 / rate) << rate;
        }
    }
}

TEST(EnvelopeFollowerTest, HoldDelaysTheReleaseAndReleaseLevelSpeedsTheTail)
{
    const double rate = 48000.0;
    EnvelopeFollower held;
    // With an attack of 0 a single sample takes the envelope straight to 1.0, so the hold can be
    // counted from there.
    held.configure(rate, 0.0f, 10.0f, 20.0f, 0.0f);
    held.process(1.0f);
    for (int i = 0; i < 959; ++i)
        ASSERT_EQ(held.process(0.0f), 1.0f) << i; // 20 ms = 960 samples held
    held.process(0.0f);
    EXPECT_LT(held.process(0.0f), 1.0f);

    // Below the release level the envelope falls with the (short) attack time.
    EnvelopeFollower fast, slow;
    fast.configure(rate, 1.0f, 500.0f, 0.0f, 0.5f);
    slow.configure(rate, 1.0f, 500.0f, 0.0f, 0.0f);
    for (int i = 0; i < 4800; ++i) {
        fast.process(1.0f);
        slow.process(1.0f);
    }
    // One second is two release times, so the slow envelope keeps about 0.293 squared, or 0.086.
    // The fast one crosses 0.5 after roughly 280 ms and then drops at the 1 ms rate.
    for (int i = 0; i < 48000; ++i) {
        fast.process(0.0f);
        slow.process(0.0f);
    }
    EXPECT_LT(fast.envelope(), 1e-6f);
    EXPECT_GT(slow.envelope(), 0.05f);
}

TEST(EnvelopeFollowerTest, DecayEndsInTrueZeroNotSubnormals)
{
    EnvelopeFollower env;
    env.configure(48000.0, 1.0f, 5.0f, 0.0f, 0.0f);
    env.process(1.0f);
    // A pure exponential decay would enter the subnormal range after about 71 release times, some
    // 0.36 s here, so ten seconds gives ample time to catch one.
    for (int i = 0; i < 48000 * 10; ++i) {
        const float v = env.process(0.0f);
        ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL) << i;
    }
    EXPECT_EQ(env.envelope(), 0.0f);
}

struct DetectorCase {
    LevelDetector::Mode mode;
    float expected; // for a full-scale 1 kHz sine after settling
};

TEST(LevelDetectorTest, ModesMeasureASineAsExpected)
{
    const double rate = 48000.0;
    // A sine of amplitude 1 has an RMS of 0.707, and its absolute value averages 2/pi, about
    // 0.637, which both averaging modes should read.
    const DetectorCase cases[] = {
        {LevelDetector::Mode::Peak, 1.0f},
        {LevelDetector::Mode::Rms, float(M_SQRT1_2)},
        {LevelDetector::Mode::LowPass, float(2.0 / M_PI)},
        {LevelDetector::Mode::MovingAverage, float(2.0 / M_PI)},
    };
    const std::vector<float> s = parv::lsp::test::sine(1000.0, rate, 48000, 1.0f);
    for (const DetectorCase& c : cases) {
        LevelDetector d;
        ASSERT_TRUE(d.prepare(rate));
        d.configure(c.mode, 10.0f);
        float largest = 0.0f, smallest = 10.0f;
        for (size_t i = 0; i < s.size(); ++i) {
            const float v = d.process(s[i]);
            // The first half second is left out as settling time, 50 times the 10 ms reactivity.
            if (i > s.size() / 2) {
                largest = std::max(largest, v);
                smallest = std::min(smallest, v);
            }
        }
        EXPECT_NEAR(largest, c.expected, 0.03f) << int(c.mode);
        // The lower bound checks that the averaging modes hold steady over the cycle; for Peak
        // only the largest reading is checked.
        if (c.mode != LevelDetector::Mode::Peak) {
            EXPECT_NEAR(smallest, c.expected, 0.05f) << int(c.mode);
        }
    }
}
