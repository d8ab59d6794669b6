// The loudness comparison: preparation limits, alignment of the two sides, level matching, each way it
// stops, and the real-time rule.

#include "effects/LoudnessComparison.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using parv::LoudnessComparison;
using Phase = LoudnessComparison::Phase;
using Failure = LoudnessComparison::Failure;
using Side = LoudnessComparison::Side;

constexpr int kRate = 48000;
constexpr std::size_t kBlock = 480;
constexpr std::size_t kMeasure = 3 * kRate + 64;

// Two tones, different in each channel, peaking at `amplitude`.
std::vector<float> steady(double seconds, double amplitude, std::size_t delay = 0)
{
    const auto frames = std::size_t(seconds * kRate);
    std::vector<float> out(2 * (frames + delay), 0.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        for (int c = 0; c < 2; ++c) {
            const double x = 0.6 * std::sin(2.0 * std::numbers::pi * (1000.0 + 150.0 * c) * t)
                + 0.4 * std::sin(2.0 * std::numbers::pi * 317.0 * t + c);
            out[2 * (i + delay) + c] = float(amplitude * x);
        }
    }
    return out;
}

std::vector<float> scaled(std::vector<float> v, float factor)
{
    for (float &x : v)
        x *= factor;
    return v;
}

std::unique_ptr<LoudnessComparison> make(int latencyA = 0, int latencyB = 0)
{
    LoudnessComparison::Error error = LoudnessComparison::Error::Resources;
    auto c = LoudnessComparison::prepare(kRate, kBlock, latencyA, latencyB, &error);
    EXPECT_TRUE(c);
    EXPECT_EQ(error, LoudnessComparison::Error::None);
    return c;
}

// Feeds both sides block by block from frame `from` until `to` (or a refusal); returns the frame at
// which the comparison first ran, or 0.
std::size_t feed(LoudnessComparison &c, const std::vector<float> &a, const std::vector<float> &b, std::size_t from,
                 std::size_t to)
{
    std::size_t firstRunning = 0;
    for (std::size_t at = from; at < to; at += kBlock) {
        const std::size_t n = std::min(kBlock, to - at);
        if (!c.process(a.data() + 2 * at, b.data() + 2 * at, n))
            break;
        if (c.snapshot().running && firstRunning == 0)
            firstRunning = at + n;
    }
    return firstRunning;
}

TEST(LoudnessComparison, PrepareChecksItsLimits)
{
    using Error = LoudnessComparison::Error;
    struct Case {
        int rate;
        std::size_t block;
        int latencyA, latencyB;
        Error error;
    };
    const Case cases[] = {
        {48000, 1024, 192000, 0, Error::None},  {44100, 1, 0, 192000, Error::None},
        {96000, 65536, 5, 7, Error::None},      {32000, 1024, 0, 0, Error::UnsupportedRate},
        {48000, 0, 0, 0, Error::BlockSize},     {48000, 65537, 0, 0, Error::BlockSize},
        {48000, 1024, 192001, 0, Error::Latency}, {48000, 1024, 0, -1, Error::Latency},
    };
    for (const Case &c : cases) {
        Error error = Error::Resources;
        auto comparison = LoudnessComparison::prepare(c.rate, c.block, c.latencyA, c.latencyB, &error);
        EXPECT_EQ(error, c.error) << c.rate << " " << c.block << " " << c.latencyA << " " << c.latencyB;
        EXPECT_EQ(bool(comparison), c.error == Error::None);
    }
}

// The side with less latency is held back by the difference, and the first frames, before the later side
// has output, are skipped: a rendering and the same rendering 480 frames later come out identical.
TEST(LoudnessComparison, AlignsTheSidesAndMatchesIdenticalRenderings)
{
    struct Case {
        int latencyA, latencyB;
    };
    for (const Case &l : {Case{0, 480}, Case{480, 0}, Case{0, 0}}) {
        SCOPED_TRACE(testing::Message() << l.latencyA << "/" << l.latencyB);
        const std::vector<float> source = steady(8.0, 0.2);
        const std::vector<float> a = steady(8.0, 0.2, std::size_t(l.latencyA));
        const std::vector<float> b = steady(8.0, 0.2, std::size_t(l.latencyB));
        auto c = make(l.latencyA, l.latencyB);
        const std::size_t skip = std::size_t(std::max(l.latencyA, l.latencyB));

        if (skip > 0) {
            feed(*c, a, b, 0, skip - 1);
            EXPECT_EQ(c->snapshot().phase, Phase::Aligning);
            ASSERT_TRUE(c->process(a.data() + 2 * (skip - 1), b.data() + 2 * (skip - 1), 1));
            EXPECT_EQ(c->snapshot().rawFrames, 0u);
        }
        ASSERT_TRUE(c->process(a.data() + 2 * skip, b.data() + 2 * skip, 1));
        EXPECT_EQ(c->snapshot().phase, Phase::Measuring);
        EXPECT_EQ(c->snapshot().rawFrames, 1u);
        EXPECT_EQ(c->output(Side::A), nullptr);

        // Measuring, one frame of matching (the gains are already there), verifying.
        const std::size_t runsAt = skip + 2 * kMeasure + 1;
        const std::size_t end = runsAt + 10 * kBlock;
        const std::size_t firstRunning = feed(*c, a, b, skip + 1, end);
        ASSERT_GE(firstRunning, runsAt);
        ASSERT_LT(firstRunning, runsAt + kBlock);
        const auto s = c->snapshot();
        EXPECT_EQ(s.phase, Phase::Running);
        EXPECT_EQ(s.failure, Failure::None);
        EXPECT_EQ(s.offsetDb[0], 0.0);
        EXPECT_EQ(s.offsetDb[1], 0.0);
        EXPECT_EQ(s.differenceLu, 0.0);

        // The last block: both sides equal the source as it was `skip` frames earlier.
        const std::size_t last = end - 1 - (end - 1 - (skip + 1)) % kBlock;
        const float *outA = c->output(Side::A), *outB = c->output(Side::B);
        ASSERT_NE(outA, nullptr);
        ASSERT_NE(outB, nullptr);
        for (std::size_t i = 0; i < 2 * (end - last); ++i) {
            ASSERT_EQ(outA[i], source[2 * (last - skip) + i]) << i;
            ASSERT_EQ(outB[i], source[2 * (last - skip) + i]) << i;
        }
        EXPECT_EQ(c->output(static_cast<Side>(2)), nullptr);
    }
}

TEST(LoudnessComparison, BringsTheLouderSideDown)
{
    const std::vector<float> a = steady(8.0, 0.2);
    const std::vector<float> b = scaled(a, 2.0f); // 6.02 dB louder
    auto c = make();
    ASSERT_NE(feed(*c, a, b, 0, a.size() / 2), 0u);
    const auto s = c->snapshot();
    EXPECT_EQ(s.phase, Phase::Running);
    EXPECT_NEAR(s.offsetDb[0], 0.0, 1e-12);
    EXPECT_NEAR(s.offsetDb[1], -6.0, 0.1);
    EXPECT_NEAR(s.differenceLu, 0.0, 0.01);
    EXPECT_NEAR(s.meters[LoudnessComparison::MatchedB].integratedLufs,
                s.meters[LoudnessComparison::RawA].integratedLufs, 0.01);
    const float *outA = c->output(Side::A), *outB = c->output(Side::B);
    ASSERT_NE(outB, nullptr);
    for (std::size_t i = 0; i < 2 * kBlock; ++i)
        ASSERT_NEAR(outB[i], outA[i], 1e-3f) << i;
}

// Each way the comparison stops: the reason is kept, output and further blocks are refused until reset.
TEST(LoudnessComparison, StopsWithAReason)
{
    const std::vector<float> good = steady(9.0, 0.2);
    const std::size_t running = 2 * kMeasure + kBlock; // safely running by then
    std::vector<float> oneAtStart = good, nanAtStart = good, louderLater = good;
    oneAtStart[2 * 1000 + 1] = 1.0f;
    nanAtStart[2 * 2000] = std::numeric_limits<float>::quiet_NaN();
    // Silence after a long run: the few partly silent gating blocks barely move the integrated match,
    // so the momentary loudness leaving the measurable range decides.
    const std::vector<float> longGood = steady(20.0, 0.2);
    std::vector<float> silentLater = longGood;
    std::fill(silentLater.begin() + 2 * (running + 10 * kRate), silentLater.end(), 0.0f);
    for (std::size_t i = 2 * running; i < louderLater.size(); ++i)
        louderLater[i] *= 1.4f; // +3 dB drifts the integrated match beyond 0.2 LU
    // A quarter-rate tone sampled off its crests: every sample below 1, true peaks above.
    std::vector<float> intersample = good;
    for (std::size_t i = 2 * 500; i < 2 * 700; i += 2)
        intersample[i] = intersample[i + 1] = float(1.3 * std::sin(std::numbers::pi * 0.5 * double(i / 2) + 0.25 * std::numbers::pi));
    const std::vector<float> silent(good.size(), 0.0f);

    struct Case {
        const char *name;
        const std::vector<float> &a, &b;
        Failure failure;
    };
    const Case cases[] = {
        {"sample of 1.0", good, oneAtStart, Failure::Clipping},
        {"NaN", nanAtStart, good, Failure::InvalidInput},
        {"true peak above 0 dBFS", intersample, good, Failure::Clipping},
        {"silent side at the decision", silent, good, Failure::NotMeasurable},
        {"side falls silent while running", longGood, silentLater, Failure::NotMeasurable},
        {"match drifts while running", louderLater, good, Failure::Mismatch},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto c = make();
        feed(*c, k.a, k.b, 0, k.a.size() / 2);
        auto s = c->snapshot();
        EXPECT_EQ(s.phase, Phase::Failed);
        EXPECT_EQ(s.failure, k.failure);
        EXPECT_FALSE(s.running);
        if (k.failure == Failure::Mismatch) // the drift it failed by stays to be told
            EXPECT_GT(std::fabs(s.differenceLu), 0.2);
        EXPECT_EQ(c->output(Side::A), nullptr);
        EXPECT_FALSE(c->process(good.data(), good.data(), kBlock));
        EXPECT_EQ(c->snapshot().failure, k.failure);
        c->reset();
        s = c->snapshot();
        EXPECT_EQ(s.phase, Phase::Aligning);
        EXPECT_EQ(s.failure, Failure::None);
        EXPECT_TRUE(std::isnan(s.differenceLu));
        EXPECT_TRUE(c->process(good.data(), good.data(), kBlock));
    }

    // Blocks the comparison cannot take at all.
    auto c = make();
    EXPECT_TRUE(c->process(nullptr, nullptr, 0));
    EXPECT_FALSE(c->process(good.data(), nullptr, kBlock));
    EXPECT_EQ(c->snapshot().failure, Failure::InvalidInput);
    c->reset();
    EXPECT_FALSE(c->process(good.data(), good.data(), kBlock + 1));
    EXPECT_EQ(c->snapshot().failure, Failure::InvalidInput);
}

TEST(LoudnessComparison, ProcessAndResetNeitherAllocateNorLock)
{
    const std::vector<float> a = steady(7.0, 0.2);
    const std::vector<float> b = scaled(a, 1.5f);
    std::vector<float> bad = a;
    bad[0] = 1.0f;
    auto c = make(0, 240);
    parv::testing::RealtimeGuard guard;
    const bool ran = feed(*c, a, b, 0, a.size() / 2) != 0;
    c->reset();
    c->process(bad.data(), b.data(), kBlock);
    c->reset();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
    EXPECT_TRUE(ran);
}

} // namespace
