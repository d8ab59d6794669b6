/*
 * Runs the signal-processing units through eight rounds of reconfiguring, processing and resetting
 * while a guard counts heap and lock activity, and expects every counter to stay at zero. All
 * units are prepared and all buffers sized before the guard exists, because those steps may
 * allocate. Each round derives its settings from the step number and passes audio through both the
 * per-sample and the block forms where a unit is used in both. Anything added to the loop must
 * work on storage obtained beforehand.
 */
#include "dsp/AveragingCascade.h"
#include "dsp/Compressor.h"
#include "dsp/EnvelopeFollower.h"
#include "dsp/DelayLine.h"
#include "dsp/Oversampler.h"
#include "dsp/PeakLimiter.h"
#include "dsp/SlidingMinimum.h"

#include "SignalHelpers.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

using namespace parv::lsp::dsp;
using parv::testing::RealtimeGuard;

// Once prepared, every unit reconfigures, resets and processes without touching the heap or a lock.
TEST(DspRealtimeTest, PreparedUnitsNeverAllocateOrLock)
{
    const double rate = 48000.0;
    PeakLimiter limiter;
    Compressor compressor;
    Oversampler oversampler;
    DelayLine delay;
    // Prepared for the highest rate the loop configures: in the last round the factor 1 + step % 8
    // reaches 8. The other capacities also cover their largest use, with delays up to 700 of 960,
    // windows up to 680 of 960 and cascade lengths up to 421 of 481.
    ASSERT_TRUE(limiter.prepare(rate * 8));
    ASSERT_TRUE(compressor.prepare(rate));
    ASSERT_TRUE(oversampler.prepare(8, Oversampler::Quality::High));
    ASSERT_TRUE(delay.prepare(960));
    std::vector<float> l = parv::lsp::test::noise(4800, 2.0f, 3), r = parv::lsp::test::noise(4800, 2.0f, 5);
    float high[Oversampler::kMaxFactor];
    std::vector<float> highBlock(300 * Oversampler::kMaxFactor);
    std::vector<float> gain(600), scratch(600), delayed(600);
    SlidingMinimum minimum;
    ASSERT_TRUE(minimum.prepare(960));
    AveragingCascade cascade;
    ASSERT_TRUE(cascade.prepare(481));
    EnvelopeFollower follower;

    RealtimeGuard guard;
    for (uint32_t step = 0; step < 8; ++step) {
        PeakLimiter::Settings ls;
        // Cycling by 3 and by 4 gives a different pair of shape and style in each of the eight
        // rounds, since the pairs repeat only after twelve.
        ls.shape = PeakLimiter::Shape(step % 3);
        ls.style = PeakLimiter::Style(step % 4);
        ls.lookaheadMs = 1.0f + float(step);
        ls.alr = step & 1;
        ls.threshold = 0.5f + 0.05f * float(step);
        limiter.configure(ls, rate * double(1 + step % 8));
        limiter.process(l.data(), r.data(), nullptr, nullptr, 600);

        Compressor::Settings cs;
        cs.detector = LevelDetector::Mode(step % 4);
        cs.source = Compressor::Source(step % 6);
        cs.highPassSlope = step % 4;
        cs.lowPassSlope = (step + 1) % 4;
        cs.reactivityMs = 5.0f + float(step) * 20.0f;
        cs.law = GainCurve::Law(step % 3);
        compressor.configure(cs);
        for (size_t i = 0; i < 300; ++i)
            compressor.process(l[i], r[i]);
        Compressor::Peaks peaks;
        compressor.process(l.data() + 300, r.data() + 300, gain.data(), scratch.data(), 300, peaks);

        // The sum is compared before the conditional applies, so the factor is 4 in round 4 and 2
        // in the others.
        oversampler.configure(1 + step % 8 == 5 ? 4 : 2, Oversampler::Quality(step & 1));
        // The comma expression first fills "high" with the upsampled values and then hands that
        // same array to downsample().
        for (size_t i = 0; i < 300; ++i)
            l[i] = oversampler.downsample((oversampler.upsample(l[i], high), high));
        oversampler.upsample(l.data() + 300, highBlock.data(), 300);
        oversampler.downsample(highBlock.data(), l.data() + 300, 300);

        delay.setDelay(step * 100);
        for (size_t i = 0; i < 300; ++i)
            r[i] = delay.process(r[i]);
        delay.process(r.data() + 300, delayed.data(), 300);
        minimum.setWindow(1 + step * 97);
        // Input and output are the same buffer here, so the in-place use is exercised too.
        minimum.process(delayed.data(), delayed.data(), 300);
        cascade.setShape(1 + int(step % 3), 1 + step * 60, 1.0f, 0.5f);
        cascade.process(gain.data(), scratch.data(), 600);
        follower.configure(rate, 1.0f + float(step), 50.0f, float(step % 2), 0.0f);
        follower.process(l.data(), scratch.data(), 600);

        limiter.reset();
        compressor.reset();
        oversampler.reset();
        delay.reset();
        minimum.reset(1.0f);
        cascade.fill(1.0f, 1.0f);
        follower.reset();
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
    EXPECT_EQ(guard.locks(), 0u);
    EXPECT_EQ(guard.waits(), 0u);
}
