// The take analyser: its outcomes and EQ weights on spoken takes and on made-up ones, the capture it keeps
// and wipes, and that process stays real-time safe.

#include "tuning/tests/TuningTakes.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>

using parv::SmartTuning;
using namespace parv::tuningtest;

namespace {

// A take of constant levels: the room at roomAmplitude (alternating signs), the voice part at
// voiceAmplitude, both as a square wave of period 2.
std::vector<float> steady(float roomAmplitude, float voiceAmplitude, std::size_t voiceFrames = kVoice)
{
    // Interleaved stereo, so frame i is at 2 * i and 2 * i + 1, and both channels are equal.
    // Because the sign flips on each frame, peak and RMS both equal the amplitude and levels are
    // easy to work out: 0.1 is -20 dB and 0.001 is -60 dB.
    std::vector<float> x(2 * kTake, 0.0f);
    for (std::size_t i = 0; i < kTake; ++i) {
        const float sign = (i & 1) ? -1.0f : 1.0f;
        // Voice starts right after the room part; when voiceFrames ends before the take does, the
        // rest falls back to the room level.
        const float a = i < kRoom ? roomAmplitude : (i - kRoom < voiceFrames ? voiceAmplitude : roomAmplitude);
        x[2 * i] = x[2 * i + 1] = sign * a;
    }
    return x;
}

TEST(SmartTuning, SpokenTakesAreUsableWithWeightedEq)
{
    for (const Speaker &s : speakers()) {
        SCOPED_TRACE(s.name);
        const std::vector<float> &x = take(s.name);
        ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed (scripts/install-deps installs them)";
        const SmartTuning::Result r = analysed(x).result();
        EXPECT_EQ(r.outcome, SmartTuning::Usable);
        EXPECT_TRUE(r.ok);
        EXPECT_NEAR(r.noiseDb, -60.0f, 3.0f);
        EXPECT_GT(r.activeSeconds, 2.0f);
        EXPECT_LE(r.activeSeconds, 6.0f);
        EXPECT_NEAR(r.peakDb, -12.0f, 0.5f);
        // Separation far above 20 dB: the confidence is the duration's alone.
        const float w = std::clamp(r.activeSeconds * 0.25f, 0.5f, 1.0f);
        EXPECT_GE(r.lowEqDb, -3.0f * w - 1e-5f);
        EXPECT_LE(r.lowEqDb, 3.0f * w + 1e-5f);
        EXPECT_GE(r.highEqDb, -3.0f * w - 1e-5f);
        EXPECT_LE(r.highEqDb, 2.0f * w + 1e-5f);
        EXPECT_EQ(r.midEqDb, 0.0f);
    }
}

TEST(SmartTuning, OutcomesOfMadeUpTakes)
{
    struct Row {
        const char *name;
        std::vector<float> take;
        SmartTuning::Outcome outcome;
    };
    std::vector<float> nan = steady(0.001f, 0.1f);
    nan[2 * 10] = std::nanf("");
    std::vector<float> clip = steady(0.001f, 0.1f);
    // The right channel of a single frame, and negative: one sample in either channel is enough,
    // whatever its sign.
    clip[2 * 200000 + 1] = -0.999f;
    std::vector<float> almost = steady(0.001f, 0.1f);
    almost[2 * 200000] = 0.9989f;
    // The levels sit around two thresholds. 0.1 over 0.05 is 6.0 dB, too little for the blocks to
    // count as voice at all. 0.1 over 0.0355 is 9.0 dB, enough to count as voice but short of the
    // 10 dB of separation a usable take needs. 72000 frames are 1.5 s, below the two seconds
    // required.
    const Row rows[] = {
        {"silence", steady(0.0f, 0.0f), SmartTuning::TooLittleVoice},
        {"a NaN in frame 10", nan, SmartTuning::InvalidSamples},
        {"a sample at 0.999", clip, SmartTuning::Clipped},
        {"a sample at 0.9989", almost, SmartTuning::Usable},
        {"1.5 s of voice", steady(0.001f, 0.1f, 72000), SmartTuning::TooLittleVoice},
        {"voice only 6 dB over the room", steady(0.05f, 0.1f), SmartTuning::TooLittleVoice},
        {"voice 9 dB over the room", steady(0.0355f, 0.1f), SmartTuning::LowSeparation},
        {"voice at -80 dB over silence", steady(0.0f, 0.0001f), SmartTuning::TooQuiet},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const SmartTuning t = analysed(row.take);
        const SmartTuning::Result r = t.result();
        EXPECT_EQ(r.outcome, row.outcome);
        EXPECT_EQ(r.ok, row.outcome == SmartTuning::Usable);
        // A take that is not usable must suggest no EQ at all, whatever its band energies were.
        if (!r.ok)
            EXPECT_TRUE(r.lowEqDb == 0.0f && r.highEqDb == 0.0f);
        // The whole take is captured whatever the outcome; a NaN or a clipped sample does not cut
        // it short.
        EXPECT_EQ(t.capture->frames, kTake);
    }
    const SmartTuning silent = analysed(steady(0.0f, 0.0f));
    const SmartTuning::Result r = silent.result();
    // Digital silence reports the floor of -120 dB instead of the minus infinity a plain logarithm
    // would give.
    EXPECT_EQ(r.noiseDb, -120.0f);
    EXPECT_EQ(r.voiceDb, -120.0f);
    EXPECT_EQ(r.peakDb, -120.0f);
    EXPECT_EQ(silent.voiceFrames, 0u);
    // The NaN frame is stored as it came.
    const SmartTuning invalid = analysed(nan);
    // Sample 20 is the left channel of frame 10.
    EXPECT_TRUE(std::isnan(invalid.capture->samples[20]));
}

TEST(SmartTuning, NoiseFloorIsTheEightiethPercentileBlock)
{
    // 40 loud blocks and 160 quiet ones of rising level: the floor is the loudest quiet block.
    std::vector<float> x(2 * kTake, 0.0f);
    // The 200 blocks of 480 frames make two seconds. Every fifth is loud, and the others cycle
    // through 0.001 to 0.007, so the answer depends on sorting and not on block order. Sorted,
    // places 1 to 160 are quiet and 161 to 200 loud: the 80th percentile is 0.007, and one place
    // higher would give 0.5.
    for (std::size_t block = 0; block < 200; ++block) {
        const float a = block % 5 == 0 ? 0.5f : 0.001f * float(1 + block % 7);
        for (std::size_t i = block * 480; i < (block + 1) * 480; ++i)
            x[2 * i] = x[2 * i + 1] = (i & 1) ? -a : a;
    }
    const SmartTuning t = analysed(x);
    // The floor is held as energy, the squared amplitude: 0.007 squared is 4.9e-5.
    EXPECT_NEAR(t.noiseEnergy, double(0.007f) * double(0.007f), 1e-15);
}

TEST(SmartTuning, EqFollowsTheBandEnergiesWithinItsClamps)
{
    SmartTuning t = analysed(steady(0.001f, 0.1f));
    ASSERT_TRUE(t.result().ok);
    struct Row {
        double low, high; // energies relative to the middle band
        float lowDb, highDb;
    } rows[] = {
        {2.0, 1.0, float(-4.5 * std::log10(2.0)), 0.0f},
        {10.0, 0.01, -3.0f, 2.0f},
        {0.01, 100.0, 3.0f, -3.0f},
    };
    for (const Row &row : rows) {
        // The gains are worked out in result() from the energies stored in the object, so a test
        // can overwrite those after the analysis. A low band at twice the middle gives -4.5 *
        // log10(2) = -1.35 dB; at ten times it would be -4.5 dB, which is clamped to -3.
        t.midEnergy = 1.0;
        t.lowEnergy = row.low;
        t.highEnergy = row.high;
        const SmartTuning::Result r = t.result();
        // The smaller of two confidences scales both gains. Here the separation is about 40 dB, so
        // (40 - 10) / 10 is clamped to 1 and the duration decides.
        const float w = std::min(std::clamp((r.voiceDb - r.noiseDb - 10.0f) / 10.0f, 0.25f, 1.0f),
                                 std::clamp(r.activeSeconds * 0.25f, 0.5f, 1.0f));
        EXPECT_NEAR(r.lowEqDb, row.lowDb * w, 1e-4f);
        EXPECT_NEAR(r.highEqDb, row.highDb * w, 1e-4f);
    }
}

TEST(SmartTuning, WeightsAtTheirEdges)
{
    // Separation of exactly 10 dB passes with weight 0.25; 2 s of voice exactly passes with b = 0.5.
    SmartTuning t = analysed(steady(0.001f, 0.1f));
    // Turns a level 10 dB under the voice back into energy: with the voice at -20 dB that is
    // 10^-3. The separation term (10 - 10) / 10 is then 0, raised to its minimum of 0.25, and the
    // gain becomes -1.35 * 0.25 = -0.34 dB.
    t.noiseEnergy = std::pow(10.0, (double(t.result().voiceDb) - 10.0) / 10.0);
    t.lowEnergy = 2.0;
    t.midEnergy = 1.0;
    t.highEnergy = 1.0;
    SmartTuning::Result r = t.result();
    ASSERT_EQ(r.outcome, SmartTuning::Usable) << r.voiceDb - r.noiseDb;
    EXPECT_NEAR(r.lowEqDb, float(-4.5 * std::log10(2.0) * 0.25), 1e-3f);

    SmartTuning two = analysed(steady(0.001f, 0.1f));
    // 96000 frames are exactly 2 s, and 2 * 0.25 = 0.5 halves the gain to -0.68 dB. One frame
    // less, tried below on the same object, is refused outright.
    two.voiceFrames = 96000;
    two.lowEnergy = 2.0;
    two.midEnergy = 1.0;
    two.highEnergy = 1.0;
    r = two.result();
    ASSERT_EQ(r.outcome, SmartTuning::Usable);
    EXPECT_NEAR(r.lowEqDb, float(-4.5 * std::log10(2.0) * 0.5), 1e-4f);
    two.voiceFrames = 95999;
    EXPECT_EQ(two.result().outcome, SmartTuning::TooLittleVoice);
}

TEST(SmartTuning, FramesBeyondTheTakeAndNullBlocks)
{
    std::vector<float> x = steady(0.001f, 0.1f);
    // 2000 more floats are 1000 more frames, all handed over in the same call. Both the processed
    // count and the capture must stop at kTake.
    x.resize(x.size() + 2000, 0.9f);
    SmartTuning t;
    ASSERT_TRUE(t.beginCapture());
    t.process(x.data(), x.size() / 2);
    EXPECT_EQ(t.framesProcessed, kTake);
    EXPECT_EQ(t.capture->frames, kTake);
    EXPECT_FALSE(t.clipped);

    SmartTuning partial;
    partial.beginCapture();
    partial.process(x.data(), 200000);
    // Before the take is full the outcome is Incomplete, but the noise level can already be read
    // once the room part has gone through.
    EXPECT_EQ(partial.result().outcome, SmartTuning::Incomplete);
    EXPECT_NEAR(partial.result().noiseDb, 20.0f * std::log10(0.001f), 0.01f);

    SmartTuning nothing;
    // A null block is flagged as invalid input even when it claims no frames, and without a
    // capture having begun.
    nothing.process(nullptr, 0);
    EXPECT_TRUE(nothing.invalidInput);
    EXPECT_EQ(nothing.framesProcessed, 0u);
}

TEST(SmartTuning, WaveformKeepsTheNewestBins)
{
    // 70 bins of 480 frames, six more than the 64 slots. The integer division gives each bin a
    // constant level, its number times 0.001, so a slot's value tells which bin it holds.
    std::vector<float> x(2 * 480 * 70, 0.0f);
    for (std::size_t i = 0; i < x.size() / 2; ++i) {
        x[2 * i] = float(i / 480) * 0.001f;
        x[2 * i + 1] = -float(i / 480) * 0.001f;
    }
    SmartTuning t;
    t.beginCapture();
    t.process(x.data(), 480 * 70 + 0);
    EXPECT_EQ(t.waveformBins, 70u);
    // Bin b is stored in slot b % 64, so bin 69 is in slot 5. A bin spans both channels: its
    // maximum comes from the left one and its minimum from the negated right one.
    EXPECT_FLOAT_EQ(t.waveform[69 % 64].max, 0.069f);
    EXPECT_FLOAT_EQ(t.waveform[69 % 64].min, -0.069f);
    EXPECT_FLOAT_EQ(t.waveform[0].max, 0.064f); // bin 64 took the slot of bin 0
    EXPECT_FLOAT_EQ(t.waveform[6].max, 0.006f); // the oldest bin kept
}

TEST(SmartTuning, ResetKeepsTheCaptureForItsOtherHolder)
{
    SmartTuning t = analysed(steady(0.001f, 0.1f));
    // The copy shares the capture but has its own counters and energies. Resetting t drops only
    // its own hold on the samples, and the copy can still give its result.
    const SmartTuning copy = t;
    t.reset();
    EXPECT_FALSE(t.capture);
    EXPECT_EQ(t.framesProcessed, 0u);
    ASSERT_TRUE(copy.capture);
    EXPECT_EQ(copy.capture->frames, kTake);
    EXPECT_EQ(copy.result().outcome, SmartTuning::Usable);
}

TEST(SmartTuning, CapturedSamplesAreWipedWhenReleased)
{
    // The capture's buffer, laid over storage the test keeps, as the capture's own is over the heap.
    std::vector<float> storage(4096);
    {
        // The samples are wiped when this object goes out of scope, and the vector outlives it, so
        // the memory can be inspected without reading freed storage.
        parv::engine::tuning::WipedSamples samples(storage.data(), storage.size());
        std::fill(samples.data(), samples.data() + samples.size(), 0.25f);
        EXPECT_EQ(storage[4095], 0.25f);
    }
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](float v) { return v == 0.0f; }));
}

TEST(SmartTuning, ProcessIsRealtimeSafe)
{
    const std::vector<float> x = steady(0.001f, 0.1f);
    SmartTuning t;
    // The capture must be begun before the guard exists, so that whatever setting it up costs is
    // not counted against process.
    ASSERT_TRUE(t.beginCapture());
    std::size_t allocations = 0, locks = 0;
    {
        parv::testing::RealtimeGuard guard;
        // Feeds the take in blocks of 1024 frames. The pointer moves by two floats per frame, and
        // the minimum shortens the last block if the take does not divide evenly.
        for (std::size_t at = 0; at < kTake; at += 1024)
            t.process(x.data() + 2 * at, std::min<std::size_t>(1024, kTake - at));
        allocations = guard.allocations() + guard.frees();
        locks = guard.locks() + guard.waits();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
}

} // namespace
