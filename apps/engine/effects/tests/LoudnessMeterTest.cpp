// The loudness meter: EBU Tech 3341 and 3342 signals made here, libebur128 (histogram mode) as the
// oracle on a varied programme, independence from block sizes, reset, refusals and the real-time rule.

#include "effects/LoudnessMeter.h"
#include "LoudnessTestSignals.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using parv::LoudnessMeter;
using namespace parv::loudness_test;

// Each test builds a meter for one sample rate, pushes interleaved stereo floats through `feed`,
// and judges the readings in the `Snapshot` it returns. Generated tones have levels known in
// advance, while the varied programme is checked against libebur128 running beside the meter.
// Other tests compare two snapshots field by field, which shows that block size, a reset or a
// refused block leaves no trace in the readings. A meter takes at most the block length given to
// `prepare`, so `feedAll` must be called with a block no longer than that. The error variable
// starts as `Resources`, so finding `None` proves that `prepare` wrote it.
std::unique_ptr<LoudnessMeter> makeMeter(int rate, std::size_t maxBlock = 1024)
{
    LoudnessMeter::Error error = LoudnessMeter::Error::Resources;
    auto meter = LoudnessMeter::prepare(rate, maxBlock, &error);
    EXPECT_TRUE(meter);
    EXPECT_EQ(error, LoudnessMeter::Error::None);
    return meter;
}

void feedAll(LoudnessMeter &meter, const std::vector<float> &signal, std::size_t block)
{
    // Two floats make one frame, so offsets into the data are doubled while lengths stay in
    // frames. The last block is shortened to what remains. A failed assertion here ends only this
    // helper, and the calling test goes on to its own checks.
    const std::size_t frames = signal.size() / 2;
    for (std::size_t at = 0; at < frames; at += block)
        ASSERT_TRUE(meter.feed(signal.data() + 2 * at, std::min(block, frames - at)));
}

void expectSame(const LoudnessMeter::Snapshot &a, const LoudnessMeter::Snapshot &b)
{
    // Equality is exact on purpose. It also holds for readings that are still minus infinity,
    // where a tolerance check would subtract two infinities and fail on the resulting NaN.
    EXPECT_EQ(a.momentaryLufs, b.momentaryLufs);
    EXPECT_EQ(a.shortTermLufs, b.shortTermLufs);
    EXPECT_EQ(a.integratedLufs, b.integratedLufs);
    EXPECT_EQ(a.loudnessRangeLu, b.loudnessRangeLu);
    EXPECT_EQ(a.maxMomentaryLufs, b.maxMomentaryLufs);
    EXPECT_EQ(a.maxShortTermLufs, b.maxShortTermLufs);
    EXPECT_EQ(a.samplePeak, b.samplePeak);
    EXPECT_EQ(a.truePeak, b.truePeak);
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.momentaryReady, b.momentaryReady);
    EXPECT_EQ(a.shortTermReady, b.shortTermReady);
    EXPECT_EQ(a.integratedReady, b.integratedReady);
    EXPECT_EQ(a.lraReady, b.lraReady);
    EXPECT_EQ(a.lraStable, b.lraStable);
}

TEST(LoudnessMeter, PrepareChecksRateAndBlockSize)
{
    struct Case {
        int rate;
        std::size_t block;
        LoudnessMeter::Error error;
    };
    // Both ends of the block range are tried: 1 and 65536 frames are accepted, 0 and 65537
    // refused.
    const Case cases[] = {
        {44100, 1, LoudnessMeter::Error::None},      {48000, 1024, LoudnessMeter::Error::None},
        {96000, 65536, LoudnessMeter::Error::None},  {32000, 1024, LoudnessMeter::Error::UnsupportedRate},
        {192000, 1024, LoudnessMeter::Error::UnsupportedRate}, {48000, 0, LoudnessMeter::Error::BlockSize},
        {48000, 65537, LoudnessMeter::Error::BlockSize},
    };
    for (const Case &c : cases) {
        LoudnessMeter::Error error = LoudnessMeter::Error::Resources;
        auto meter = LoudnessMeter::prepare(c.rate, c.block, &error);
        EXPECT_EQ(error, c.error) << c.rate << " " << c.block;
        EXPECT_EQ(bool(meter), c.error == LoudnessMeter::Error::None);
        if (meter) {
            EXPECT_EQ(meter->sampleRate(), c.rate);
            EXPECT_EQ(meter->maxBlockFrames(), c.block);
        }
    }
    // The error pointer is optional; a caller that passes null still gets its meter.
    EXPECT_TRUE(LoudnessMeter::prepare(48000, 480, nullptr));
}

// EBU Tech 3341 cases 1 (at every rate) and 3 to 5: -23.0 +/- 0.1 LUFS.
TEST(LoudnessMeter, ReadsTech3341Signals)
{
    // A sine at -23 dBFS peak has a mean square 3 dB lower, and the same sine in two channels sums
    // to 3 dB more, so the loudness comes out at -23 LUFS.
    for (int rate : {44100, 48000, 96000}) {
        auto meter = makeMeter(rate);
        feedAll(*meter, toneSequence(rate, {{-23.0, 20.0}}), 1024);
        const auto s = meter->snapshot();
        EXPECT_NEAR(s.momentaryLufs, -23.0, 0.1) << rate;
        EXPECT_NEAR(s.shortTermLufs, -23.0, 0.1) << rate;
        EXPECT_NEAR(s.integratedLufs, -23.0, 0.1) << rate;
        // The expected peak is 10^(-23/20), about 0.0708. It can be met this closely because a 1
        // kHz tone is sampled at or very near its crest at all three rates.
        EXPECT_NEAR(s.samplePeak[0], std::pow(10.0, -23.0 / 20.0), 1e-4) << rate;
    }
    // These sequences exercise the gates. In the first, the ungated mean is about -24.2, which
    // puts the relative gate near -34.2 and drops the -36 parts. The second adds -72 parts that
    // fall under the absolute gate at -70. In the third nothing is gated: 40 s at -26 and 20.1 s
    // at -20 average to -23.
    const std::vector<std::vector<Segment>> sequences = {
        {{-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}},
        {{-72.0, 10.0}, {-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}, {-72.0, 10.0}},
        {{-26.0, 20.0}, {-20.0, 20.1}, {-26.0, 20.0}},
    };
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        auto meter = makeMeter(48000);
        feedAll(*meter, toneSequence(48000, sequences[i]), 1024);
        EXPECT_NEAR(meter->snapshot().integratedLufs, -23.0, 0.1) << "case " << i + 3;
    }
}

// EBU Tech 3342 cases 1 to 4: loudness range +/- 1 LU.
TEST(LoudnessMeter, ReadsTech3342Ranges)
{
    struct Case {
        std::vector<Segment> segments;
        double range;
    };
    // The range is the spread between a low and a high percentile of short-term loudness, after a
    // gate 20 LU below the mean. In the last case the mean is near -26.7, so the -50 parts fall
    // below the gate at about -46.7 and the range runs from -35 to -20, which is 15. In the third,
    // -40 stays above a gate near -43 and counts.
    const Case cases[] = {
        {{{-20.0, 20.0}, {-30.0, 20.0}}, 10.0},
        {{{-20.0, 20.0}, {-15.0, 20.0}}, 5.0},
        {{{-40.0, 20.0}, {-20.0, 20.0}}, 20.0},
        {{{-50.0, 20.0}, {-35.0, 20.0}, {-20.0, 20.0}, {-35.0, 20.0}, {-50.0, 20.0}}, 15.0},
    };
    for (const Case &c : cases) {
        auto meter = makeMeter(48000);
        feedAll(*meter, toneSequence(48000, c.segments), 1024);
        const auto s = meter->snapshot();
        EXPECT_NEAR(s.loudnessRangeLu, c.range, 1.0);
        EXPECT_TRUE(s.lraReady);
    }
}

double toDb(double linear)
{
    return 20.0 * std::log10(linear);
}

// Both measure the same programme hop by hop: momentary and short-term within 0.05 LU, integrated and
// range within a bin (0.1 LU), peaks within 0.1 dB.
TEST(LoudnessMeter, AgreesWithLibebur128)
{
    for (int rate : {44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        const std::vector<float> signal = programme(rate, 25.0);
        auto meter = makeMeter(rate);
        ebur128_state *oracle = ebur128_init(2, unsigned(rate), EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I
                                                 | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK
                                                 | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
        ASSERT_TRUE(oracle);
        // One hop is 10 ms: 441, 480 or 960 frames. The 25 s programme therefore gives 2500 hops,
        // and the hop numbers below are hundredths of a second.
        const std::size_t hop = std::size_t(rate / 100);
        const std::size_t hops = signal.size() / 2 / hop;
        int compared[4] = {};
        for (std::size_t h = 1; h <= hops; ++h) {
            const float *block = signal.data() + 2 * (h - 1) * hop;
            ASSERT_TRUE(meter->feed(block, hop));
            ASSERT_EQ(ebur128_add_frames_float(oracle, block, hop), EBUR128_SUCCESS);
            const auto s = meter->snapshot();
            double expected = 0.0;
            // The momentary window is 400 ms, so it is first full at hop 40. Readings at or under
            // -70 are left out, because in the silent stretches both values head for minus
            // infinity and a difference says nothing.
            if (h >= 40) {
                ebur128_loudness_momentary(oracle, &expected);
                if (expected > -70.0) {
                    ASSERT_NEAR(s.momentaryLufs, expected, 0.05) << "hop " << h;
                    ++compared[0];
                }
            }
            // The short-term window is 3 s, first full at hop 300.
            if (h >= 300 && h % 10 == 0) {
                ebur128_loudness_shortterm(oracle, &expected);
                if (expected > -70.0) {
                    ASSERT_NEAR(s.shortTermLufs, expected, 0.05) << "hop " << h;
                    ++compared[1];
                }
            }
            // Gating blocks advance by 100 ms, so the integrated value is compared every tenth
            // hop. Until a block passes the gate the oracle returns minus infinity, and the meter
            // must then report the reading as not ready.
            if (h % 10 == 0) {
                ebur128_loudness_global(oracle, &expected);
                if (std::isfinite(expected)) {
                    ASSERT_NEAR(s.integratedLufs, expected, 0.1) << "hop " << h;
                    ++compared[2];
                } else {
                    ASSERT_FALSE(s.integratedReady) << "hop " << h;
                }
            }
            // The oracle adds a short-term value to its range once a second, so the two are
            // compared at that step. Zero ranges are compared too but not counted, as they would
            // match without any measurement.
            if (h % 100 == 0) {
                ebur128_loudness_range(oracle, &expected);
                ASSERT_NEAR(s.loudnessRangeLu, expected, 0.1) << "hop " << h;
                compared[3] += expected > 0.0;
            }
        }
        // The conditions above can skip a comparison, so without this count a reading could pass
        // untested.
        for (int n : compared)
            EXPECT_GT(n, 5); // each reading was really compared
        const auto s = meter->snapshot();
        for (unsigned c = 0; c < 2; ++c) {
            double samplePeak = 0.0, truePeak = 0.0;
            ebur128_sample_peak(oracle, c, &samplePeak);
            ebur128_true_peak(oracle, c, &truePeak);
            EXPECT_NEAR(toDb(s.samplePeak[c]), toDb(samplePeak), 0.1);
            EXPECT_NEAR(toDb(s.truePeak[c]), toDb(truePeak), 0.1);
            // The 0.9 tone is sampled 45 degrees off its crests, so its samples reach only about
            // 0.64 and its true peak is 1.41 times higher. The factor 1.2 leaves room for the
            // noise and the 3 kHz tone mixed in with it.
            EXPECT_GT(s.truePeak[c], s.samplePeak[c] * 1.2); // the quarter-rate tone peaks between samples
        }
        ebur128_destroy(&oracle);
    }
}

TEST(LoudnessMeter, BlockSizesGiveIdenticalReadings)
{
    const std::vector<float> signal = programme(48000, 12.0, 7);
    auto reference = makeMeter(48000);
    feedAll(*reference, signal, 1024);
    // With a hop of 480 frames, blocks of 480 end exactly on the hops, blocks of 7 straddle them
    // (68 blocks make 476 frames) and the reference's 1024 can complete several hops in one call.
    // Exact equality means that no sum may depend on where a block ends.
    for (std::size_t block : {1, 7, 480}) {
        SCOPED_TRACE(block);
        auto meter = makeMeter(48000);
        feedAll(*meter, signal, block);
        expectSame(meter->snapshot(), reference->snapshot());
    }
}

TEST(LoudnessMeter, ResetMeterEqualsFreshOne)
{
    auto used = makeMeter(96000);
    feedAll(*used, programme(96000, 6.0, 3), 1000);
    used->reset();
    // A cleared snapshot alone would not reveal leftover filter or window history. Feeding the
    // same new signal to the used and the fresh meter does.
    expectSame(used->snapshot(), LoudnessMeter::Snapshot{});
    auto fresh = makeMeter(96000);
    const std::vector<float> signal = programme(96000, 5.0, 11);
    feedAll(*used, signal, 1000);
    feedAll(*fresh, signal, 1000);
    expectSame(used->snapshot(), fresh->snapshot());
}

// Readings appear at 40 and 300 hops, the range and the stable flag at 300 and 6000.
TEST(LoudnessMeter, ReadingsBecomeReadyOnTheHopGrid)
{
    auto meter = makeMeter(48000, 480);
    // Ten whole periods of 1 kHz fit into 480 frames, so repeating this buffer gives a tone
    // without a seam.
    const std::vector<float> hop = toneSequence(48000, {{-20.0, 0.01}});
    const auto feedHops = [&](int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(meter->feed(hop.data(), 480));
    };
    // At 390 ms the 400 ms window is one hop short; the next hop fills it and also completes the
    // first gating block.
    feedHops(39);
    auto s = meter->snapshot();
    EXPECT_FALSE(s.momentaryReady);
    EXPECT_EQ(s.momentaryLufs, -std::numeric_limits<double>::infinity());
    EXPECT_FALSE(s.integratedReady);
    feedHops(1);
    s = meter->snapshot();
    EXPECT_TRUE(s.momentaryReady);
    EXPECT_TRUE(std::isfinite(s.momentaryLufs));
    EXPECT_TRUE(s.integratedReady);
    EXPECT_FALSE(s.shortTermReady);
    EXPECT_EQ(s.shortTermLufs, -std::numeric_limits<double>::infinity());
    // This makes 299 hops, one short of the 3 s window.
    feedHops(259);
    s = meter->snapshot();
    EXPECT_FALSE(s.shortTermReady);
    EXPECT_FALSE(s.lraReady);
    feedHops(1);
    s = meter->snapshot();
    EXPECT_TRUE(s.shortTermReady);
    EXPECT_TRUE(std::isfinite(s.shortTermLufs));
    EXPECT_TRUE(s.lraReady);
    EXPECT_FALSE(s.lraStable);
    // 300 + 5699 = 5999 hops, one short of the 60 s after which the range counts as stable.
    feedHops(5699);
    EXPECT_FALSE(meter->snapshot().lraStable);
    feedHops(1);
    s = meter->snapshot();
    EXPECT_TRUE(s.lraStable);
    EXPECT_EQ(s.frames, 6000u * 480u);
    EXPECT_NEAR(s.maxMomentaryLufs, s.momentaryLufs, 0.01);
}

TEST(LoudnessMeter, SilenceStaysUnmeasured)
{
    auto meter = makeMeter(44100);
    feedAll(*meter, std::vector<float>(2 * 44100 * 5, 0.0f), 1024);
    const auto s = meter->snapshot();
    EXPECT_EQ(s.momentaryLufs, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(s.shortTermLufs, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(s.integratedLufs, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(s.loudnessRangeLu, 0.0);
    // Momentary readiness depends only on elapsed time, so silence reaches it. The integrated
    // value and the range need something above the gate, which silence never supplies.
    EXPECT_TRUE(s.momentaryReady);
    EXPECT_FALSE(s.integratedReady);
    EXPECT_FALSE(s.lraReady);
}

// A refused block leaves every reading as it was; samples of magnitude 8 are still measured.
TEST(LoudnessMeter, RefusedBlocksChangeNothing)
{
    auto meter = makeMeter(48000, 480);
    feedAll(*meter, programme(48000, 1.0), 480);
    const auto before = meter->snapshot();
    std::vector<float> block(2 * 480, 0.1f);
    struct Case {
        float sample;
        bool accepted;
    };
    // The limit of 8 is inclusive for both signs.
    const Case cases[] = {{8.0f, true},
                          {-8.0f, true},
                          {8.001f, false},
                          {-8.001f, false},
                          {std::numeric_limits<float>::quiet_NaN(), false},
                          {std::numeric_limits<float>::infinity(), false}};
    for (const Case &c : cases) {
        auto copy = block;
        copy[601] = c.sample;
        // Index 601 is the right channel of frame 300, so valid frames come before it in the
        // block. They must not be counted when the block is refused, and an accepted sample must
        // show up in peak 1.
        auto probe = makeMeter(48000, 480);
        feedAll(*probe, programme(48000, 1.0), 480);
        EXPECT_EQ(probe->feed(copy.data(), 480), c.accepted) << c.sample;
        if (c.accepted)
            EXPECT_EQ(probe->snapshot().samplePeak[1], 8.0);
        else
            expectSame(probe->snapshot(), before);
    }
    // A null pointer is refused when frames are announced, and so is a block one frame over the
    // limit. Null with zero frames is accepted and changes nothing.
    EXPECT_FALSE(meter->feed(nullptr, 1));
    EXPECT_FALSE(meter->feed(block.data(), 481));
    EXPECT_TRUE(meter->feed(nullptr, 0));
    expectSame(meter->snapshot(), before);
}

TEST(LoudnessMeter, FeedAndResetNeitherAllocateNorLock)
{
    auto meter = makeMeter(48000, 1024);
    const std::vector<float> signal = programme(48000, 4.0);
    // The guard comes after the meter and the signal, whose construction allocates. The loop takes
    // whole blocks only, 187 of them out of 192000 frames.
    parv::testing::RealtimeGuard guard;
    for (std::size_t at = 0; at + 1024 <= signal.size() / 2; at += 1024)
        meter->feed(signal.data() + 2 * at, 1024);
    meter->reset();
    meter->feed(signal.data(), 1024);
    (void)meter->snapshot();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}

} // namespace
