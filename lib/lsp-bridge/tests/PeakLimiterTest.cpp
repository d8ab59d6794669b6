#include "dsp/PeakLimiter.h"

#include "SignalHelpers.h"

#include <gtest/gtest.h>

using parv::lsp::dsp::PeakLimiter;
using namespace parv::lsp::test;

namespace {

struct Stereo {
    std::vector<float> l, r;
};

Stereo run(PeakLimiter& lim, Stereo in, uint32_t block = 240)
{
    for (size_t at = 0; at < in.l.size(); at += block) {
        const uint32_t n = uint32_t(std::min<size_t>(block, in.l.size() - at));
        lim.process(in.l.data() + at, in.r.data() + at, nullptr, nullptr, n);
    }
    return in;
}

// Bursts of noise, a loud tone, single-sample spikes and a crest-heavy mix: the kinds of peaks a
// limiter misses when its look-ahead or attack shaping is wrong.
Stereo torture(double rate)
{
    const size_t n = size_t(rate * 0.6);
    Stereo s{noise(n, 0.3f, 7), noise(n, 0.3f, 11)};
    const std::vector<float> tone = sine(997.0, rate, n, 2.5f);
    for (size_t i = 0; i < n; ++i) {
        if (i > n / 5 && i < n / 5 * 2)
            s.l[i] += tone[i], s.r[i] -= 0.5f * tone[i];
        if (i % 4801 == 1000)
            s.l[i] = 8.0f, s.r[i] = -6.0f;
        if (i > n / 5 * 3 && i < n / 5 * 4)
            s.l[i] *= 12.0f, s.r[i] *= 9.0f;
    }
    return s;
}

} // namespace

// Whatever the shape, style, knee or regulation, nothing leaves above the threshold.
TEST(PeakLimiterTest, CeilingHoldsForEveryModeAndRate)
{
    for (double rate : {44100.0, 96000.0}) {
        const Stereo in = torture(rate);
        for (uint32_t shape = 0; shape < 3; ++shape) {
            for (uint32_t style = 0; style < 4; ++style) {
                for (bool alr : {false, true}) {
                    PeakLimiter lim;
                    ASSERT_TRUE(lim.prepare(rate));
                    PeakLimiter::Settings s;
                    s.threshold = 0.5f;
                    s.shape = PeakLimiter::Shape(shape);
                    s.style = PeakLimiter::Style(style);
                    s.knee = style == 1 ? 0.5f : 1.0f;
                    s.alr = alr;
                    s.stereoLink = style == 2 ? 0.0f : 1.0f;
                    lim.configure(s, rate);
                    const Stereo out = run(lim, in);
                    EXPECT_LE(peak(out.l.data(), out.l.size()), 0.5f * 1.0001f) << shape << style << alr << rate;
                    EXPECT_LE(peak(out.r.data(), out.r.size()), 0.5f * 1.0001f) << shape << style << alr << rate;
                }
            }
        }
    }
}

TEST(PeakLimiterTest, ReportedLatencyIsTheMeasuredDelayAndQuietSignalsPassUntouched)
{
    for (float lookaheadMs : {0.1f, 2.0f, 5.0f, 20.0f}) {
        PeakLimiter lim;
        ASSERT_TRUE(lim.prepare(48000.0));
        PeakLimiter::Settings s;
        s.threshold = 0.9f;
        s.lookaheadMs = lookaheadMs;
        lim.configure(s, 48000.0);
        EXPECT_EQ(lim.latency(), uint32_t(std::lround(lookaheadMs * 48.0f)));
        Stereo in{std::vector<float>(2400, 0.0f), std::vector<float>(2400, 0.0f)};
        in.l[100] = 0.8f;
        in.r[100] = -0.5f;
        const Stereo out = run(lim, in, 64);
        EXPECT_EQ(argPeak(out.l), 100 + lim.latency());
        EXPECT_FLOAT_EQ(out.l[100 + lim.latency()], 0.8f);
        EXPECT_FLOAT_EQ(out.r[100 + lim.latency()], -0.5f);
        EXPECT_EQ(lim.minGain(0), 1.0f);
    }
}

// After a loud passage the gain climbs back to unity in a straight line that takes the release
// time, at every rate; a release longer than twice the look-ahead is cut to that.
TEST(PeakLimiterTest, ReleaseTimeIsSampleRateCorrect)
{
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (float releaseMs : {5.0f, 20.0f, 40.0f}) {
            PeakLimiter lim;
            ASSERT_TRUE(lim.prepare(rate));
            PeakLimiter::Settings s;
            s.threshold = 0.5f;
            s.lookaheadMs = 10.0f;
            s.attackMs = 0.1f;
            s.releaseMs = releaseMs;
            lim.configure(s, rate);
            const size_t n = size_t(rate * 0.3), loud = n / 3;
            Stereo in{std::vector<float>(n), std::vector<float>(n)};
            for (size_t i = 0; i < n; ++i)
                in.l[i] = in.r[i] = i < loud ? 1.0f : 0.1f;
            const Stereo out = run(lim, in);
            std::vector<float> gain(n, 1.0f);
            const size_t lag = lim.latency();
            for (size_t i = lag; i < n; ++i)
                gain[i] = out.l[i] / in.l[i - lag];
            const size_t start = timeToReach(gain, loud + lag, 0.5f, 1.0f, 0.01f);
            const size_t half = timeToReach(gain, loud + lag, 0.5f, 1.0f, 0.5f);
            const size_t back = timeToReach(gain, loud + lag, 0.5f, 1.0f, 0.999f);
            const double expected = std::min(releaseMs, 20.0f);
            EXPECT_NEAR(double(back - start) * 1000.0 / rate, expected, 0.02 * expected + 0.1) << rate;
            EXPECT_NEAR(double(half - start) * 1000.0 / rate, expected * 0.5, 0.02 * expected + 0.1) << rate;
            EXPECT_FLOAT_EQ(gain.back(), 1.0f);
        }
    }
}

TEST(PeakLimiterTest, ResetStartsFromUnityGainWithAnEmptyLookahead)
{
    PeakLimiter lim;
    ASSERT_TRUE(lim.prepare(48000.0));
    PeakLimiter::Settings s;
    s.threshold = 0.25f;
    s.releaseMs = 20.0f;
    lim.configure(s, 48000.0);
    Stereo loud{std::vector<float>(4800, 1.0f), std::vector<float>(4800, -1.0f)};
    run(lim, loud);
    EXPECT_LT(lim.minGain(0), 0.26f);

    lim.reset();
    EXPECT_EQ(lim.minGain(0), 1.0f);
    Stereo quiet{std::vector<float>(960, 0.2f), std::vector<float>(960, 0.2f)};
    const Stereo out = run(lim, quiet);
    for (size_t i = 0; i < out.l.size(); ++i)
        ASSERT_FLOAT_EQ(out.l[i], i < lim.latency() ? 0.0f : 0.2f) << i;
    EXPECT_EQ(lim.minGain(0), 1.0f);
}

TEST(PeakLimiterTest, BoostMakesTheThresholdFullScale)
{
    PeakLimiter lim;
    ASSERT_TRUE(lim.prepare(48000.0));
    PeakLimiter::Settings s;
    s.threshold = 0.5f;
    s.boost = true;
    lim.configure(s, 48000.0);
    Stereo in{sine(440.0, 48000.0, 48000, 1.0f), sine(440.0, 48000.0, 48000, 0.1f)};
    const Stereo out = run(lim, in);
    EXPECT_NEAR(peak(out.l.data() + 24000, 24000), 1.0f, 1e-3f);
    EXPECT_LE(peak(out.l.data(), out.l.size()), 1.0001f);
}

// A threshold change is shaped like any new peak: the output moves in small steps, not one jump.
TEST(PeakLimiterTest, ThresholdChangeHasNoZipperStep)
{
    PeakLimiter lim;
    ASSERT_TRUE(lim.prepare(48000.0));
    PeakLimiter::Settings s;
    s.threshold = 1.0f;
    s.lookaheadMs = 5.0f;
    s.attackMs = 5.0f;
    lim.configure(s, 48000.0);
    Stereo a{std::vector<float>(4800, 2.0f), std::vector<float>(4800, 2.0f)};
    a = run(lim, a);
    s.threshold = 0.5f;
    lim.configure(s, 48000.0);
    Stereo b{std::vector<float>(4800, 2.0f), std::vector<float>(4800, 2.0f)};
    b = run(lim, b);
    float largestStep = 0.0f;
    float previous = a.l.back();
    for (float v : b.l) {
        largestStep = std::max(largestStep, std::fabs(v - previous));
        previous = v;
    }
    EXPECT_NEAR(b.l.back(), 0.5f, 1e-4f);
    // The 0.5 drop is spread over the 240-sample attack: no step takes more than a sixtieth of it.
    EXPECT_LT(largestStep, 0.5f / 60.0f);
}

TEST(PeakLimiterTest, RegulationLowersASustainedLevelBeforeThePeakStage)
{
    for (bool alr : {false, true}) {
        PeakLimiter lim;
        ASSERT_TRUE(lim.prepare(48000.0));
        PeakLimiter::Settings s;
        s.threshold = 0.5f;
        s.alr = alr;
        s.alrAttackMs = 5.0f;
        s.alrReleaseMs = 50.0f;
        lim.configure(s, 48000.0);
        // 0.45 is under the threshold but far above the regulation's ceiling 9 dB under it.
        Stereo in{std::vector<float>(24000, 0.45f), std::vector<float>(24000, 0.45f)};
        const Stereo out = run(lim, in);
        if (alr)
            EXPECT_NEAR(toDb(out.l.back() / 0.5f), -9.0f, 0.05f);
        else
            EXPECT_FLOAT_EQ(out.l.back(), 0.45f);
    }
}

struct PlacementCase {
    PeakLimiter::Style style;
    double fullBeforeMs;   // full reduction reached this long before the peak plays
    double holdAfterMs;    // reduction held this long after the loud part has played
};

// The reduction starts the attack time before a peak; styles decide where it is complete and how
// long it stays after the peak.
TEST(PeakLimiterTest, StylesPlaceTheReductionAroundThePeak)
{
    const PlacementCase cases[] = {
        {PeakLimiter::Style::Thin, 0.0, 0.0},
        {PeakLimiter::Style::Wide, 2.0, 2.0},
        {PeakLimiter::Style::Tail, 2.0, 0.0},
        {PeakLimiter::Style::Duck, 0.0, 2.0},
    };
    const double rate = 48000.0;
    for (const PlacementCase& c : cases) {
        PeakLimiter lim;
        ASSERT_TRUE(lim.prepare(rate));
        PeakLimiter::Settings s;
        s.threshold = 0.25f;
        s.shape = PeakLimiter::Shape::Linear;
        s.style = c.style;
        s.lookaheadMs = 5.0f;
        s.attackMs = 4.0f;
        s.releaseMs = 4.0f;
        lim.configure(s, rate);
        const size_t n = 9600, on = 4800, off = 7200;
        Stereo in{std::vector<float>(n, 0.01f), std::vector<float>(n, 0.01f)};
        std::fill(in.l.begin() + on, in.l.begin() + off, 1.0f);
        std::fill(in.r.begin() + on, in.r.begin() + off, 1.0f);
        const Stereo out = run(lim, in);
        const size_t lag = lim.latency();
        auto gain = [&](size_t i) { return out.l[i + lag] / in.l[i]; };
        size_t start = on - 480, full = 0, back = off;
        while (gain(start) > 0.999f)
            ++start;
        for (full = start; gain(full) > 0.2501f;)
            ++full;
        while (gain(back) < 0.2501f)
            ++back;
        EXPECT_NEAR(double(on - start) / 48.0, 4.0, 0.05) << int(c.style);
        EXPECT_NEAR(double(on - full) / 48.0, c.fullBeforeMs, 0.05) << int(c.style);
        EXPECT_NEAR(double(back - off) / 48.0, c.holdAfterMs, 0.05) << int(c.style);
        EXPECT_LE(peak(out.l.data(), n), 0.25f * 1.0001f);
    }
}

// A fully linked limiter runs one gain path for both channels. On a stereo pair with equal channels an
// unlinked one reaches the same states, so both must give the same bits; once the link loosens and the
// channels part, the linked one must go on exactly as the unlinked one (its right channel taking over the
// shared history, a look-ahead's worth of peaks included), for every shape and attack shorter than the
// look-ahead.
TEST(PeakLimiterTest, FullLinkGivesTheUnlinkedBitsOnEqualChannelsAndAfterItLoosens)
{
    const double rate = 48000.0;
    const Stereo parted = torture(rate);
    Stereo in{parted.l, parted.l};
    const size_t half = in.l.size() / 2;
    std::copy(parted.r.begin() + long(half), parted.r.end(), in.r.begin() + long(half));
    for (uint32_t shape = 0; shape < 3; ++shape)
        for (float attackMs : {5.0f, 2.0f}) {
            PeakLimiter linked, unlinked;
            ASSERT_TRUE(linked.prepare(rate));
            ASSERT_TRUE(unlinked.prepare(rate));
            PeakLimiter::Settings s;
            s.threshold = 0.5f;
            s.shape = PeakLimiter::Shape(shape);
            s.attackMs = attackMs;
            s.alr = true;
            s.stereoLink = 1.0f;
            linked.configure(s, rate);
            s.stereoLink = 0.0f;
            unlinked.configure(s, rate);
            for (size_t at = 0; at < in.l.size(); at += 240) {
                if (at >= half)
                    linked.configure(s, rate);
                const uint32_t n = uint32_t(std::min<size_t>(240, in.l.size() - at));
                std::vector<float> a[2] = {{in.l.begin() + long(at), in.l.begin() + long(at + n)},
                                           {in.r.begin() + long(at), in.r.begin() + long(at + n)}};
                std::vector<float> b[2] = {a[0], a[1]};
                linked.process(a[0].data(), a[1].data(), nullptr, nullptr, n);
                unlinked.process(b[0].data(), b[1].data(), nullptr, nullptr, n);
                for (int c = 0; c < 2; ++c) {
                    ASSERT_EQ(a[c], b[c]) << "shape " << shape << " attack " << attackMs << " block at " << at
                                          << " channel " << c;
                    ASSERT_EQ(linked.minGain(c), unlinked.minGain(c)) << "block at " << at;
                }
            }
            EXPECT_LT(linked.minGain(1), 1.0f); // the test saw reduction after the parting
        }
}
