/*
 * Drives the compressor with known stereo input and checks the detected level, envelope and gain
 * it reports. Each test calls prepare with a sample rate, then configure, then process, and the
 * getters are read as the state left by the latest sample. Expected gains come from decibel
 * arithmetic on the threshold and ratio or from the compressor's own curve. The last test runs two
 * compressors side by side and requires equal output from block and sample processing.
 */
#include "dsp/Compressor.h"

#include "SignalHelpers.h"

#include <gtest/gtest.h>

using parv::lsp::dsp::Compressor;
using parv::lsp::dsp::GainCurve;
using parv::lsp::dsp::LevelDetector;
using namespace parv::lsp::test;

namespace {

// Baseline that the tests adjust. With attack and release both zero the envelope has no lag, so
// one process call is enough to compare the gain with the static curve.
Compressor::Settings peakSettings()
{
    Compressor::Settings s;
    s.detector = LevelDetector::Mode::Peak;
    s.threshold = 0.1f; // -20 dB
    s.ratio = 4.0f;
    s.knee = 1.0f;
    s.attackMs = 0.0f;
    s.releaseMs = 0.0f;
    return s;
}

} // namespace

// One stereo sample and the level expected from it before the preamp is applied.
struct SourceCase {
    Compressor::Source source;
    float left, right, level;
};

TEST(CompressorTest, SidechainSourceSelectsTheDetectedSignal)
{
    // Middle is (0.8 + 0.4) / 2 = 0.6 and Side is (0.8 - 0.4) / 2 = 0.2. The negative right
    // samples show that Min and Max compare magnitudes: a signed maximum of 0.3 and -0.9 would
    // give 0.3, not 0.9.
    const SourceCase cases[] = {
        {Compressor::Source::Middle, 0.8f, 0.4f, 0.6f}, {Compressor::Source::Side, 0.8f, 0.4f, 0.2f},
        {Compressor::Source::Left, 0.8f, 0.4f, 0.8f},   {Compressor::Source::Right, 0.8f, 0.4f, 0.4f},
        {Compressor::Source::Min, 0.8f, -0.4f, 0.4f},   {Compressor::Source::Max, 0.3f, -0.9f, 0.9f},
    };
    for (const SourceCase& c : cases) {
        Compressor comp;
        ASSERT_TRUE(comp.prepare(48000.0));
        Compressor::Settings s = peakSettings();
        s.source = c.source;
        // Scales the detected level, so Middle's 0.6 reads as 0.3 and the curve must be evaluated
        // at that scaled value.
        s.preamp = 0.5f;
        comp.configure(s);
        comp.process(c.left, c.right);
        EXPECT_NEAR(comp.level(), c.level * 0.5f, 1e-6f) << int(c.source);
        // The gain follows the static curve of the detected level.
        EXPECT_NEAR(comp.gain(), comp.curve().gain(c.level * 0.5f), 1e-6f);
    }
}

// The gain reduction settles in the attack time and recovers in the release time, at every rate.
TEST(CompressorTest, AttackAndReleaseAreSampleRateCorrect)
{
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        Compressor comp;
        ASSERT_TRUE(comp.prepare(rate));
        Compressor::Settings s = peakSettings();
        s.attackMs = 10.0f;
        s.releaseMs = 80.0f;
        comp.configure(s);
        // 0.3 s of full scale, then as much silence: 30 attack times and almost four release
        // times, so both movements finish within their half.
        const size_t on = size_t(rate * 0.3);
        std::vector<float> env(2 * on);
        for (size_t i = 0; i < env.size(); ++i) {
            comp.process(i < on ? 1.0f : 0.0f, i < on ? 1.0f : 0.0f);
            env[i] = comp.envelope();
        }
        // The result is a sample index, turned into milliseconds: 480 samples at 48 kHz are 10 ms.
        EXPECT_NEAR(double(timeToReach(env, 0, 0.0f, 1.0f, kDynamicsReach)) * 1000.0 / rate, 10.0, 0.3);
        // The index counts from the start of the row, so the samples before the release are
        // subtracted first.
        EXPECT_NEAR(double(timeToReach(env, on, 1.0f, 0.0f, kDynamicsReach) - on) * 1000.0 / rate, 80.0, 1.6);
        // Fully compressed: 20 dB over at 4:1 is 15 dB of reduction.
        comp.reset();
        for (size_t i = 0; i < on; ++i)
            comp.process(1.0f, 1.0f);
        EXPECT_NEAR(toDb(comp.gain()), -15.0f, 0.01f);
    }
}

// Moving the threshold while compressing glides the gain instead of stepping it.
TEST(CompressorTest, ThresholdAndRatioChangesGlide)
{
    Compressor comp;
    ASSERT_TRUE(comp.prepare(48000.0));
    Compressor::Settings s = peakSettings();
    comp.configure(s);
    for (int i = 0; i < 480; ++i)
        comp.process(1.0f, 1.0f);
    const float before = comp.gain();
    s.threshold = 0.01f; // -40 dB
    s.ratio = 10.0f;
    comp.configure(s);
    // Starting from the settled gain makes the first sample after configure count as a step. An
    // immediate change would show there as a 21 dB jump, from -15 to -36.
    float previous = before, largestStepDb = 0.0f;
    for (int i = 0; i < 4800; ++i) {
        const float g = comp.process(1.0f, 1.0f);
        largestStepDb = std::max(largestStepDb, std::fabs(toDb(g) - toDb(previous)));
        previous = g;
    }
    EXPECT_NEAR(toDb(previous), -36.0f, 0.01f); // 40 dB over at 10:1
    // At under 0.05 dB a sample, 21 dB needs more than 420 samples, well inside the 4800 given.
    EXPECT_LT(largestStepDb, 0.05f);
}

TEST(CompressorTest, ResetClearsHistoryButKeepsSettings)
{
    Compressor comp;
    ASSERT_TRUE(comp.prepare(48000.0));
    Compressor::Settings s = peakSettings();
    s.detector = LevelDetector::Mode::Rms;
    s.highPassSlope = 2;
    s.highPassHz = 100.0f;
    s.releaseMs = 500.0f;
    comp.configure(s);
    for (int i = 0; i < 4800; ++i)
        comp.process(1.0f, -1.0f);
    comp.reset();
    EXPECT_EQ(comp.envelope(), 0.0f);
    EXPECT_EQ(comp.gain(), 1.0f);
    EXPECT_EQ(comp.process(0.0f, 0.0f), 1.0f);
    // Full scale still gives -15 dB without another configure call, so the threshold and ratio
    // outlived the reset.
    EXPECT_NEAR(toDb(comp.curve().gain(1.0f)), -15.0f, 0.01f);
}

TEST(CompressorTest, DecayAfterABurstNeverLeavesSubnormalState)
{
    Compressor comp;
    ASSERT_TRUE(comp.prepare(48000.0));
    Compressor::Settings s = peakSettings();
    s.detector = LevelDetector::Mode::Rms;
    s.highPassSlope = 3;
    s.highPassHz = 80.0f;
    s.lowPassSlope = 3;
    s.lowPassHz = 8000.0f;
    s.releaseMs = 5.0f;
    comp.configure(s);
    const std::vector<float> burst = noise(4800, 1.0f);
    for (float x : burst)
        comp.process(x, x);
    // Five seconds is 1000 release times. A plain exponential decay would pass through the
    // subnormal floats on its way down, so each sample is checked, not just the end.
    for (int i = 0; i < 48000 * 5; ++i) {
        comp.process(0.0f, 0.0f);
        ASSERT_NE(std::fpclassify(comp.envelope()), FP_SUBNORMAL) << i;
        ASSERT_NE(std::fpclassify(comp.level()), FP_SUBNORMAL) << i;
    }
    EXPECT_EQ(comp.envelope(), 0.0f);
}

TEST(CompressorTest, UpwardAndBoostLawsRaiseQuietSignals)
{
    for (auto law : {GainCurve::Law::Upward, GainCurve::Law::Boost}) {
        Compressor comp;
        ASSERT_TRUE(comp.prepare(48000.0));
        Compressor::Settings s = peakSettings();
        s.law = law;
        s.ratio = 2.0f;
        s.boostThreshold = 0.0001f; // -80 dB
        s.boostAmount = 2.0f;       // +6 dB
        comp.configure(s);
        for (int i = 0; i < 480; ++i)
            comp.process(0.01f, 0.01f); // -40 dB: 20 dB under
        // Upward at 2:1 halves the 20 dB shortfall, a 10 dB lift; Boost applies its factor of 2,
        // which is 6.02 dB.
        EXPECT_NEAR(toDb(comp.gain()), law == GainCurve::Law::Upward ? 10.0f : 6.02f, 0.05f);
    }
}

// The block form gives what the sample form gives, for every source and detector, with the filters
// on and off, and while a threshold change glides.
TEST(CompressorTest, BlockFormMatchesTheSampleForm)
{
    const std::vector<float> l = parv::lsp::test::noise(4000, 1.5f, 3), r = parv::lsp::test::noise(4000, 0.7f, 9);
    // The casts below rely on the enumerators being numbered from zero without gaps; a new source
    // or detector is covered only if its bound here is raised.
    for (uint32_t source = 0; source < 6; ++source)
        for (uint32_t detector = 0; detector < 4; ++detector)
            for (uint32_t filters = 0; filters < 2; ++filters) {
                Compressor one, block;
                ASSERT_TRUE(one.prepare(48000.0));
                ASSERT_TRUE(block.prepare(48000.0));
                Compressor::Settings s;
                s.source = Compressor::Source(source);
                s.detector = LevelDetector::Mode(detector);
                s.highPassSlope = filters * 2;
                s.highPassHz = 200.0f;
                s.lowPassSlope = filters;
                s.lowPassHz = 5000.0f;
                // Rotates the three laws through the sources without another loop: sources 0 and 3
                // share a law.
                s.law = GainCurve::Law(source % 3);
                one.configure(s);
                block.configure(s);
                std::vector<float> gain(240), scratch(240);
                for (size_t at = 0; at + 240 <= l.size(); at += 240) {
                    // Must be a multiple of the 240-sample block, here the ninth block's start, or
                    // the change would never be made.
                    if (at == 1920) {
                        s.threshold = 0.05f;
                        one.configure(s);
                        block.configure(s);
                    }
                    Compressor::Peaks peaks;
                    block.process(l.data() + at, r.data() + at, gain.data(), scratch.data(), 240, peaks);
                    float envelope = 0.0f;
                    for (size_t i = 0; i < 240; ++i) {
                        // Exact equality, not a tolerance: the block form has to round just as the
                        // sample form does.
                        ASSERT_EQ(gain[i], one.process(l[at + i], r[at + i]))
                            << "source " << source << " detector " << detector << " at " << at + i;
                        envelope = std::max(envelope, one.envelope());
                    }
                    EXPECT_EQ(peaks.envelope, envelope);
                    EXPECT_EQ(block.level(), one.level());
                }
            }
}
