// The two-tier convolution against direct sums: exact impulse responses across the head/tail boundary,
// hand-overs that fade linearly from one filter's output to the other's, and the real-time rule.

#include "effects/dsp/LinearPhaseConvolution.h"

#include "UniformNoise.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using parv::LinearPhaseConvolution;

namespace {

constexpr int kRate = 48000;
constexpr int kBlockDelay = 256;

using parv::effects::testing::uniform;

std::vector<double> randomTaps(std::size_t count, unsigned seed)
{
    return uniform<double>(count, seed);
}

std::vector<float> noise(std::size_t frames, unsigned seed)
{
    return uniform<float>(frames, seed);
}

struct Stereo {
    std::vector<float> left, right;
};

// Left gets x, right -x/2; the outputs frame by frame.
Stereo run(LinearPhaseConvolution &c, const std::vector<float> &x, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    Stereo out;
    for (std::size_t n = from; n < std::min(to, x.size()); ++n) {
        float l = x[n], r = -0.5f * x[n];
        c.process(l, r);
        out.left.push_back(l);
        out.right.push_back(r);
    }
    return out;
}

} // namespace

// Every tap, both channels, with the impulse landing mid-block; long filters cross the head/tail seam.
TEST(LinearPhaseConvolution, ImpulseResponseIsTheTapsDelayedByOneHeadBlock)
{
    for (std::size_t count : {257u, 2049u, 2305u, 16385u, 20000u}) {
        SCOPED_TRACE(count);
        const auto taps = randomTaps(count, unsigned(count));
        LinearPhaseConvolution c(taps, kRate);
        constexpr std::size_t offset = 37;
        std::vector<float> x(offset + kBlockDelay + count + 300, 0.0f);
        x[offset] = 1.0f;
        const Stereo out = run(c, x);
        for (std::size_t n = 0; n < x.size(); ++n) {
            const std::ptrdiff_t k = std::ptrdiff_t(n) - std::ptrdiff_t(offset + kBlockDelay);
            const double expected = k >= 0 && std::size_t(k) < count ? taps[std::size_t(k)] : 0.0;
            ASSERT_NEAR(out.left[n], expected, 2e-6) << "frame " << n;
            ASSERT_NEAR(out.right[n], -0.5 * expected, 2e-6) << "frame " << n;
        }
    }
}

// Dense input through every partition at once, against the sum in double: a float head (below 16385 taps)
// and a double one beside a tail both stay within a few float roundings of the output's level (the float
// head measured 7e-7 of the output's RMS, the double one 1e-7, its frames' own rounding).
TEST(LinearPhaseConvolution, NoiseMatchesTheDirectSumToTheFramesPrecision)
{
    for (std::size_t count : {257u, 2049u, 16385u}) {
        SCOPED_TRACE(count);
        const auto taps = randomTaps(count, unsigned(count) + 1);
        const auto x = noise(kBlockDelay + count + 1200, unsigned(count) + 2);
        LinearPhaseConvolution c(taps, kRate);
        const Stereo out = run(c, x);
        double worst = 0, power = 0;
        std::size_t compared = 0;
        for (std::size_t n = kBlockDelay + count; n < x.size(); ++n, ++compared) {
            double want = 0;
            for (std::size_t k = 0; k < count; ++k)
                want += taps[k] * double(x[n - kBlockDelay - k]);
            power += want * want;
            worst = std::max({worst, std::fabs(out.left[n] - want), std::fabs(out.right[n] + 0.5 * want)});
        }
        const double rms = std::sqrt(power / double(compared));
        EXPECT_LT(worst, 3e-6 * rms);
    }
}

TEST(LinearPhaseConvolution, NonFiniteInputCountsAsSilence)
{
    const auto taps = randomTaps(257, 5);
    LinearPhaseConvolution c(taps, kRate), reference(taps, kRate);
    const auto x = noise(2000, 6);
    constexpr float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    for (std::size_t n = 0; n < x.size(); ++n) {
        const bool poisoned = n % 97 == 3;
        float l = poisoned ? bad[n % 3] : x[n], r = poisoned ? bad[(n + 1) % 3] : x[n];
        float rl = poisoned ? 0.0f : x[n], rr = rl;
        c.process(l, r);
        reference.process(rl, rr);
        ASSERT_TRUE(std::isfinite(l) && std::isfinite(r));
        ASSERT_EQ(l, rl);
        ASSERT_EQ(r, rr);
    }
}

namespace {

// From frame `from` on, `out` must follow refs[0] until a fade starts, move linearly from each reference
// to the next over `fade` frames (each fade starting within `maxWait` frames of the previous one's end),
// and follow the last reference after.
void expectFades(const std::vector<float> &out, const std::vector<const std::vector<float> *> &refs,
                 std::size_t from, std::size_t maxWait, int fade)
{
    std::size_t n = from;
    for (std::size_t i = 0; i + 1 < refs.size(); ++i) {
        const std::vector<float> &a = *refs[i], &b = *refs[i + 1];
        const std::size_t waitFrom = n;
        while (n < out.size() && std::fabs(out[n] - a[n]) < 1e-6f)
            ++n;
        ASSERT_LE(n - waitFrom, maxWait) << "fade " << i << " never started";
        for (int k = 0; k < fade; ++k, ++n) {
            const double g = double(k + 1) / fade;
            ASSERT_LT(n, out.size());
            ASSERT_NEAR(out[n], a[n] + g * (b[n] - a[n]), 1e-5) << "fade " << i << " frame " << k;
        }
    }
    for (; n < out.size(); ++n)
        ASSERT_NEAR(out[n], (*refs.back())[n], 1e-6) << "frame " << n;
}

std::vector<float> joined(const Stereo &a, const Stereo &b)
{
    std::vector<float> out = a.left;
    out.insert(out.end(), b.left.begin(), b.left.end());
    return out;
}

} // namespace

// The output equals the old filter's until both filters have a block out (two head blocks, plus a tail
// block and its delay with a tail), then moves linearly to the new filter's over 8 ms.
TEST(LinearPhaseConvolution, HandOverFadesFromTheRunningFilter)
{
    struct Case {
        std::size_t taps, at, maxWait;
    };
    const Case cases[] = {{513, 1000, 2 * 256}, {513, 1024, 2 * 256}, {16385, 5000, 2 * 2048 + 256}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.taps);
        SCOPED_TRACE(c.at);
        const auto before = randomTaps(c.taps, 11), after = randomTaps(c.taps, 12);
        const auto x = noise(c.at + c.maxWait + 3000, 13);
        LinearPhaseConvolution oldAlone(before, kRate), newAlone(after, kRate);
        const Stereo refOld = run(oldAlone, x), refNew = run(newAlone, x);

        LinearPhaseConvolution running(before, kRate), replacement(after, kRate);
        const Stereo first = run(running, x, 0, c.at);
        ASSERT_TRUE(replacement.adoptHistory(running));
        EXPECT_TRUE(replacement.inTransition());
        EXPECT_EQ(replacement.fadeLength(), 384);
        const std::vector<float> out = joined(first, run(replacement, x, c.at));
        expectFades(out, {&refOld.left, &refNew.left}, c.at, c.maxWait, 384);
        EXPECT_FALSE(replacement.inTransition());
    }
}

// Long filters, whose tails run in partitions up to 4096 and 16384 taps: every tap exactly one head block
// late, and a hand-over that waits for the new filter's longest partitions before it fades.
TEST(LinearPhaseConvolution, LongFiltersKeepTheLatencyAndFadeOnceTheNewFilterIsWhole)
{
    for (std::size_t count : {131073u, 524289u}) {
        SCOPED_TRACE(count);
        const auto taps = randomTaps(count, unsigned(count));
        LinearPhaseConvolution c(taps, kRate);
        constexpr std::size_t offset = 100;
        for (std::size_t n = 0; n < offset + kBlockDelay + count + 100; ++n) {
            float l = n == offset ? 1.0f : 0.0f, r = -0.5f * l;
            c.process(l, r);
            const std::ptrdiff_t k = std::ptrdiff_t(n) - std::ptrdiff_t(offset + kBlockDelay);
            const double expected = k >= 0 && std::size_t(k) < count ? taps[std::size_t(k)] : 0.0;
            ASSERT_NEAR(l, expected, 2e-6) << "frame " << n;
            ASSERT_NEAR(r, -0.5 * expected, 2e-6) << "frame " << n;
        }
    }
    const std::size_t count = 131073, at = 7000, maxWait = 2 * 4096 + 2048 + 2 * 256;
    const auto before = randomTaps(count, 41), after = randomTaps(count, 42);
    const auto x = noise(at + maxWait + 3000, 43);
    LinearPhaseConvolution oldAlone(before, kRate), newAlone(after, kRate);
    const Stereo refOld = run(oldAlone, x), refNew = run(newAlone, x);
    LinearPhaseConvolution running(before, kRate), replacement(after, kRate);
    const Stereo first = run(running, x, 0, at);
    ASSERT_TRUE(replacement.adoptHistory(running));
    const std::vector<float> out = joined(first, run(replacement, x, at));
    expectFades(out, {&refOld.left, &refNew.left}, at, maxWait, 384);
    EXPECT_FALSE(replacement.inTransition());

    // The audio-thread calls on these layouts: blocks of every partition size, a hand-over, a reset.
    LinearPhaseConvolution next(before, kRate);
    parv::testing::RealtimeGuard guard;
    EXPECT_TRUE(next.adoptHistory(replacement));
    for (int n = 0; n < 40000; ++n) {
        float l = float(n % 3), r = -l;
        next.process(l, r);
    }
    next.reset();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}

TEST(LinearPhaseConvolution, HandOverIsRefusedUnlessLengthsAndRatesMatch)
{
    const auto a = randomTaps(513, 1), b = randomTaps(513, 2);
    LinearPhaseConvolution running(a, kRate), sameLength(b, kRate), otherLength(randomTaps(1025, 3), kRate),
        otherRate(b, 44100);
    EXPECT_FALSE(running.adoptHistory(running));
    EXPECT_FALSE(otherLength.adoptHistory(running));
    EXPECT_FALSE(otherRate.adoptHistory(running));
    EXPECT_TRUE(sameLength.adoptHistory(running));
    // Already fading: refused.
    LinearPhaseConvolution third(a, kRate);
    EXPECT_FALSE(sameLength.adoptHistory(third));
}

// A design arriving while a fade runs waits for it, then fades in from the filter it faded to; above
// 2049 taps there is no store for it and it is refused.
TEST(LinearPhaseConvolution, ChainedHandOverFadesOnToTheNewestFilter)
{
    const auto x = noise(6000, 21);
    for (std::size_t count : {513u, 4097u}) {
        SCOPED_TRACE(count);
        const auto ta = randomTaps(count, 1), tb = randomTaps(count, 2), tc = randomTaps(count, 3);
        LinearPhaseConvolution a(ta, kRate), b(tb, kRate), c(tc, kRate);
        LinearPhaseConvolution aAlone(ta, kRate), bAlone(tb, kRate), cAlone(tc, kRate);
        const Stereo refA = run(aAlone, x), refB = run(bAlone, x), refC = run(cAlone, x);
        const Stereo first = run(a, x, 0, 700);
        ASSERT_TRUE(b.adoptHistory(a));
        const Stereo second = run(b, x, 700, 900);
        if (count > LinearPhaseConvolution::kPendingUpToTaps) {
            EXPECT_FALSE(c.adoptHistory(b));
            continue;
        }
        ASSERT_TRUE(c.adoptHistory(b));
        std::vector<float> out = joined(first, second);
        const Stereo third = run(c, x, 900);
        out.insert(out.end(), third.left.begin(), third.left.end());
        expectFades(out, {&refA.left, &refB.left, &refC.left}, 700, 2 * 256, 384);
        EXPECT_FALSE(c.inTransition());
    }
}

TEST(LinearPhaseConvolution, ResetDuringAHandOverRunsItsOwnFilter)
{
    const auto x = noise(4000, 31);
    for (bool chained : {false, true}) {
        SCOPED_TRACE(chained);
        const auto ta = randomTaps(513, 1), tb = randomTaps(513, 2), tc = randomTaps(513, 3);
        LinearPhaseConvolution a(ta, kRate), b(tb, kRate), c(tc, kRate), cAlone(tc, kRate);
        run(a, x, 0, 600);
        ASSERT_TRUE(b.adoptHistory(a));
        LinearPhaseConvolution *last = &b;
        if (chained) {
            ASSERT_TRUE(c.adoptHistory(b));
            last = &c;
        }
        run(*last, x, 600, 700);
        last->reset();
        EXPECT_FALSE(last->inTransition());
        LinearPhaseConvolution fresh(chained ? tc : tb, kRate);
        const Stereo got = run(*last, x, 700), want = run(fresh, x, 700);
        for (std::size_t i = 0; i < got.left.size(); ++i)
            ASSERT_EQ(got.left[i], want.left[i]) << i;
    }
}

// The first block ends of both tiers (each transform size's first use), a hand-over and a reset.
TEST(LinearPhaseConvolution, AudioThreadCallsNeitherAllocateNorLock)
{
    const auto ta = randomTaps(16385, 1), tb = randomTaps(16385, 2), tc = randomTaps(513, 3), td = randomTaps(513, 4);
    LinearPhaseConvolution a(ta, kRate), b(tb, kRate), c(tc, kRate), d(td, kRate), e(td, kRate);
    parv::testing::RealtimeGuard guard;
    for (int n = 0; n < 3000; ++n) {
        float l = float(n % 7), r = -l;
        a.process(l, r);
        c.process(l, r);
    }
    const bool adopted = b.adoptHistory(a) && d.adoptHistory(c) && e.adoptHistory(d);
    for (int n = 0; n < 5000; ++n) {
        float l = 0.25f, r = -0.25f;
        b.process(l, r);
        e.process(l, r);
    }
    b.reset();
    e.reset();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
    EXPECT_TRUE(adopted);
}
