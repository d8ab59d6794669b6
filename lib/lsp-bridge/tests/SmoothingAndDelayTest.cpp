/*
 * Checks the parameter smoother's ramp and the delay line's two forms, sample by sample and in
 * blocks. The smoother tests set a ramp time, snap to a start value, pick a target and read each
 * step from next(). The delay tests prepare a maximum length before setting a delay, then compare
 * the output with a shifted count or with a second line fed one sample at a time.
 */
#include "dsp/DelayLine.h"
#include "dsp/ParameterSmoother.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using parv::lsp::dsp::DelayLine;
using parv::lsp::dsp::ParameterSmoother;

TEST(ParameterSmootherTest, RampsLinearlyOverTheSetTimeAtAnyRate)
{
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        ParameterSmoother s;
        s.setRamp(rate, 20.0f);
        s.snap(1.0f);
        s.setTarget(0.0f);
        // 20 ms is 882 steps at 44100 Hz, 960 at 48000 and 1920 at 96000.
        const uint32_t n = uint32_t(std::lround(rate * 0.02));
        EXPECT_EQ(s.rampSamples(), n);
        float previous = 1.0f;
        for (uint32_t i = 0; i < n; ++i) {
            const float v = s.next();
            EXPECT_LT(v, previous);
            EXPECT_NEAR(previous - v, 1.0f / float(n), 1e-5f); // even steps: no audible step anywhere
            previous = v;
        }
        // An exact comparison: the last step lands on the target itself, with no rounding left
        // over.
        EXPECT_EQ(previous, 0.0f);
        EXPECT_FALSE(s.ramping());
    }
}

TEST(ParameterSmootherTest, RetargetingMidRampStartsFromWhereItIs)
{
    ParameterSmoother s;
    s.setRamp(1000.0, 10.0f);
    s.snap(0.0f);
    s.setTarget(1.0f);
    for (int i = 0; i < 5; ++i)
        s.next();
    // 10 ms at 1000 Hz is ten steps of 0.1, so five steps reach 0.5.
    EXPECT_NEAR(s.current(), 0.5f, 1e-6f);
    s.setTarget(0.0f);
    // The new ramp spreads the remaining 0.5 over a full ten steps, so the first step is 0.05, not
    // 0.1.
    EXPECT_NEAR(s.next(), 0.45f, 1e-6f);
}

TEST(DelayLineTest, DelaysByTheSetAmountAndResetClearsHistory)
{
    DelayLine d;
    ASSERT_TRUE(d.prepare(100));
    d.setDelay(7);
    // Inputs count from 1, so index 7 is fed 8 and gives back 1, the first input.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(d.process(float(i + 1)), i >= 7 ? float(i + 1 - 7) : 0.0f);
    d.reset();
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(d.process(1.0f), 0.0f);
    // A delay beyond the prepared length is held to that length.
    d.setDelay(1000);
    EXPECT_EQ(d.delay(), 100u);
}

// The block form gives what the sample form gives, for every delay and block size, across blocks.
TEST(DelayLineTest, BlockFormMatchesTheSampleForm)
{
    const uint32_t delays[] = {0, 1, 7, 63, 64, 100};
    // 101 and 240 are longer than the prepared 100, so a single block can exceed the whole
    // history.
    const uint32_t blocks[] = {1, 5, 64, 101, 240};
    for (uint32_t d : delays)
        for (uint32_t b : blocks) {
            DelayLine one, many;
            ASSERT_TRUE(one.prepare(100));
            ASSERT_TRUE(many.prepare(100));
            one.setDelay(d);
            many.setDelay(d);
            std::vector<float> in(b), out(b);
            // Runs on across blocks, so each sample has its own value and a wrong offset cannot
            // match by chance.
            float next = 1.0f;
            for (int round = 0; round < 12; ++round) {
                for (float& v : in)
                    v = next++;
                // Every third block only written: the history moves on all the same.
                if (round % 3 == 1) {
                    many.write(in.data(), b);
                    for (float v : in)
                        one.process(v);
                    continue;
                }
                many.process(in.data(), out.data(), b);
                for (uint32_t i = 0; i < b; ++i)
                    ASSERT_EQ(out[i], one.process(in[i])) << "delay " << d << " block " << b << " at " << i;
            }
        }
}
