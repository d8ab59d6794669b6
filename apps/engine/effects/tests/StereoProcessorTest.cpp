// The stereo utility: its channel matrix against the mode table, its glides, its refusals, the
// correlation reading and the real-time rule.

#include "effects/StereoProcessor.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

using parv::effects::StereoProcessor;
using parv::effects::StereoSettings;

namespace {

// Ordered comparisons with not-a-number are false, so a range check written as "reject if below or
// above" would let it through. That is why it has its own rows for width and for output level.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Defaults pass the pair through unchanged: mode 0, width 1, 0 dB. Calls such as with(0, 1, 0, 0,
// 0, 12.0f) rely on 0 converting to false to reach the last argument.
StereoSettings with(std::uint32_t mode, float width = 1.0f, bool swap = false, bool invL = false, bool invR = false,
                    float outputDb = 0.0f)
{
    StereoSettings s;
    s.mode = mode;
    s.width = width;
    s.swap = swap;
    s.invertLeft = invL;
    s.invertRight = invR;
    s.outputDb = outputDb;
    return s;
}

// The first frame after a reset, so no glide is in the way.
std::pair<float, float> firstFrame(const StereoSettings &s, float l, float r)
{
    // configure only sets where the matrix is heading, even on a new processor; reset makes it
    // arrive at once. Without the reset, the first frame would still be close to the default
    // pass-through. process overwrites l and r in place.
    StereoProcessor p(48000);
    EXPECT_TRUE(p.configure(s));
    p.reset();
    p.process(l, r);
    return {l, r};
}

// The mode table written out directly on the swapped and inverted pair.
std::pair<float, float> expected(const StereoSettings &s, float l, float r)
{
    // Swap comes before inversion, so invertLeft acts on whatever now sits on the left. For (0.3,
    // -0.7) with both set, a = -0.7 becomes 0.7 and b = 0.3, which gives (0.7, 0.3).
    float a = s.swap ? r : l, b = s.swap ? l : r;
    a *= s.invertLeft ? -1.0f : 1.0f;
    b *= s.invertRight ? -1.0f : 1.0f;
    // Halving both sums makes width 1 an identity: m + side = a and m - side = b. Width 0 leaves m
    // on both channels.
    const float m = (a + b) / 2, side = (a - b) / 2, g = std::pow(10.0f, s.outputDb / 20.0f);
    switch (s.mode) {
    case 0: return {g * (m + s.width * side), g * (m - s.width * side)};
    case 1:
    case 4: return {g * m, g * m};
    case 2: return {g * a, g * a};
    case 3: return {g * b, g * b};
    // Mode 5 puts the side on both channels with the same sign. Refused modes do not reach this
    // branch, since callers pass only accepted settings.
    default: return {g * side, g * side};
    }
}

TEST(StereoProcessor, MatrixFollowsModeSwapAndInversion)
{
    const StereoSettings cases[] = {
        StereoSettings{},          with(0, 0.0f),       with(0, 2.0f),          with(0, 0.5f, false, false, true),
        with(0, 1.0f, true, true), with(0, 1.5f, true, false, true), with(1), with(1, 1.0f, true, true),
        with(2),                   with(2, 1.0f, true, true),        with(3, 1.0f, false, false, true),
        with(3, 1.0f, true),       with(4),             with(5),                with(5, 1.0f, true, true, true),
        with(0, 1.0f, false, false, false, -6.0f),      with(5, 1.0f, false, true, false, 12.0f),
    };
    const std::pair<float, float> inputs[] = {{0.3f, -0.7f}, {0.9f, 0.1f}, {-0.25f, -0.5f}};
    for (const StereoSettings &s : cases)
        for (auto [l, r] : inputs) {
            // For example, mode 0, width 1.5, swapped, right inverted, on (0.3, -0.7): a = -0.7, b
            // = -0.3, m = -0.5, side = -0.2, so the result is (-0.8, -0.2).
            const auto got = firstFrame(s, l, r), want = expected(s, l, r);
            EXPECT_NEAR(got.first, want.first, 1e-6f) << s.mode << " width " << s.width << " swap " << s.swap;
            EXPECT_NEAR(got.second, want.second, 1e-6f) << s.mode << " width " << s.width << " swap " << s.swap;
        }
    // The cases named by users: swap with the left inverted gives (-R, L); width 0 is mono; 1 and 4 agree.
    EXPECT_EQ(firstFrame(with(0, 1.0f, true, true), 0.3f, -0.7f), std::make_pair(0.7f, 0.3f));
    EXPECT_EQ(firstFrame(with(0, 0.0f), 0.3f, -0.7f), firstFrame(with(1), 0.3f, -0.7f));
    EXPECT_EQ(firstFrame(with(1), 0.3f, -0.7f), firstFrame(with(4), 0.3f, -0.7f));
    // Width counts only in mode 0; the extremes 0 and 2 must give exactly equal output in mode 2.
    EXPECT_EQ(firstFrame(with(2, 0.0f), 0.3f, -0.7f), firstFrame(with(2, 2.0f), 0.3f, -0.7f));
}

TEST(StereoProcessor, RefusedSettingsChangeNothing)
{
    struct Case {
        StereoSettings settings;
        bool accepted;
    };
    // The limits themselves are accepted: width 0 to 2, mode up to 5, output -24 to 12 dB.
    // Negative zero compares equal to zero, so it passes as a width.
    const Case cases[] = {
        {with(0, 2.0f), true},        {with(0, 2.0001f), false},  {with(0, -0.5f), false},
        {with(0, -0.0f), true},       {with(0, kNaN), false},     {with(0, kInf), false},
        {with(5), true},              {with(6), false},           {with(0, 1, 0, 0, 0, 12.0f), true},
        {with(0, 1, 0, 0, 0, 12.5f), false}, {with(0, 1, 0, 0, 0, -24.0f), true},
        {with(0, 1, 0, 0, 0, -24.5f), false}, {with(0, 1, 0, 0, 0, kNaN), false},
    };
    for (const Case &c : cases) {
        StereoProcessor p(48000);
        // Mode 2 is set first because its output (0.3, 0.3) differs from the default (0.3, -0.7).
        // A refusal that fell back to defaults would therefore show.
        ASSERT_TRUE(p.configure(with(2)));
        EXPECT_EQ(p.configure(c.settings), c.accepted) << c.settings.width << " " << c.settings.mode;
        // Jumps to the settings held, so anything a refused call had altered would be heard in the
        // very next frame.
        p.reset();
        float l = 0.3f, r = -0.7f;
        p.process(l, r);
        const auto want = expected(c.accepted ? c.settings : with(2), 0.3f, -0.7f);
        EXPECT_NEAR(l, want.first, 1e-6f);
        EXPECT_NEAR(r, want.second, 1e-6f);
        EXPECT_EQ(p.settings().mode, c.accepted ? c.settings.mode : 2u);
    }
}

TEST(StereoProcessor, ChangesGlideOverEightMillisecondsAndResetJumps)
{
    StereoProcessor p(48000);
    ASSERT_TRUE(p.configure(with(0, 1, 0, 0, 0, -24.0f)));
    const double target = std::pow(10.0, -24.0 / 20.0);
    // One-pole step for a time constant of 384 frames, which is 8 ms at 48 kHz. The distance left
    // after n frames is (1 - k)^n = exp(-n / 384).
    const double k = 1.0 - std::exp(-1.0 / 384.0);
    for (int n = 1; n <= 1920; ++n) {
        float l = 1.0f, r = 1.0f;
        p.process(l, r);
        const double want = target + (1.0 - target) * std::pow(1.0 - k, n);
        ASSERT_NEAR(l, want, 2e-5) << n;
    }
    // After 1920 frames, five time constants, about 0.7 % of the distance remains: a gain near
    // 0.0694 against the target 0.0631. The tight tolerance below passes only if reset closes that
    // gap.
    p.reset();
    float l = 1.0f, r = 1.0f;
    p.process(l, r);
    EXPECT_NEAR(l, target, 1e-7);

    // A mode change glides too: the first frame is still almost the old matrix; after a reset it is not.
    StereoProcessor q(48000);
    ASSERT_TRUE(q.configure(with(5)));
    l = 1.0f, r = 0.0f;
    q.process(l, r);
    // Input (1, 0) gives (1, 0) under the old matrix and (0.5, 0.5) under mode 5. One frame covers
    // the fraction k of the way, so left falls and right rises by 0.5 * k, about 0.0013.
    EXPECT_NEAR(l, 1.0 - 0.5 * k, 1e-6);
    EXPECT_NEAR(r, 0.5 * k, 1e-6);
    q.reset();
    l = 1.0f, r = 0.0f;
    q.process(l, r);
    EXPECT_EQ(std::make_pair(l, r), std::make_pair(0.5f, 0.5f));
}

TEST(StereoProcessor, SamplesStayFiniteWithinSixtyFour)
{
    struct Case {
        bool enabled;
        float outputDb, l, r, wantL, wantR;
    };
    // A non-finite sample becomes 0, not the limit, and must be replaced before the matrix: in the
    // first row it would otherwise spread through the mid into the right channel. The limit also
    // holds after gain, as 60 at 12 dB would be about 239. Disabled rows skip the gain but keep
    // both protections.
    const Case cases[] = {
        {true, 0.0f, kNaN, 0.5f, 0.0f, 0.5f},   {true, 0.0f, -kInf, kInf, 0.0f, 0.0f},
        {true, 0.0f, 100.0f, -100.0f, 64.0f, -64.0f}, {true, 12.0f, 60.0f, -60.0f, 64.0f, -64.0f},
        {false, 12.0f, 0.5f, kNaN, 0.5f, 0.0f}, {false, 0.0f, 1e30f, -3.0f, 64.0f, -3.0f},
    };
    for (const Case &c : cases) {
        StereoProcessor p(48000);
        StereoSettings s = with(0, 1, 0, 0, 0, c.outputDb);
        s.enabled = c.enabled;
        ASSERT_TRUE(p.configure(s));
        p.reset();
        float l = c.l, r = c.r;
        p.process(l, r);
        EXPECT_EQ(l, c.wantL);
        EXPECT_EQ(r, c.wantR);
    }
}

// Correlation after `frames` frames of the pair (a(n), b(n)).
template <class A, class B>
std::pair<float, bool> correlationAfter(StereoProcessor &p, int frames, A a, B b)
{
    // n restarts at 0 on every call while the processor keeps its state, so successive calls
    // extend one run.
    for (int n = 0; n < frames; ++n) {
        float l = a(n), r = b(n);
        p.process(l, r);
    }
    return {p.correlation(), p.correlationValid()};
}

TEST(StereoProcessor, CorrelationOfTheOutput)
{
    auto sine = [](int n) { return 0.5f * std::sin(0.05f * n); };
    auto minus = [&](int n) { return -sine(n); };
    auto cosine = [](int n) { return 0.5f * std::cos(0.05f * n); };
    auto silent = [](int) { return 0.0f; };
    // Not enough frames yet.
    {
        StereoProcessor p(48000);
        EXPECT_EQ(correlationAfter(p, 31, sine, sine), std::make_pair(0.0f, false));
        // The 32nd frame makes the reading valid. Its sample is sine(0) = 0, so silent frames
        // count towards the minimum too.
        EXPECT_EQ(correlationAfter(p, 1, sine, sine).second, true);
        p.reset();
        EXPECT_EQ(std::make_pair(p.correlation(), p.correlationValid()), std::make_pair(0.0f, false));
        // Reset must also clear the frame count, or these 31 frames would already be enough.
        EXPECT_EQ(correlationAfter(p, 31, sine, sine), std::make_pair(0.0f, false));
    }
    struct Case {
        std::function<float(int)> a, b;
        float want;
        bool valid;
    };
    // A silent channel has no energy to normalise by, so the reading is 0 and marked invalid,
    // however many frames have passed.
    const Case cases[] = {
        {sine, sine, 1.0f, true},     {sine, minus, -1.0f, true}, {sine, silent, 0.0f, false},
        {silent, silent, 0.0f, false}, {silent, sine, 0.0f, false},
    };
    for (const Case &c : cases) {
        StereoProcessor p(48000);
        const auto [value, valid] = correlationAfter(p, 4800, c.a, c.b);
        EXPECT_NEAR(value, c.want, 1e-5f);
        EXPECT_EQ(valid, c.valid);
    }
    // Over whole cycles a sine and its cosine are uncorrelated (window 2400 frames, 2400·0.05 = 120 rad).
    StereoProcessor p(48000);
    // 120 rad is about 19.1 cycles, so a partial cycle leaves a small remainder, which the
    // tolerance covers.
    EXPECT_NEAR(correlationAfter(p, 4800, sine, cosine).first, 0.0f, 0.02f);
    // The reading is of the output: side on both channels is fully correlated.
    StereoProcessor q(48000);
    ASSERT_TRUE(q.configure(with(5)));
    q.reset();
    // The same input pair reads 0 and invalid in the table above; only measuring after the matrix
    // gives 1.
    EXPECT_NEAR(correlationAfter(q, 4800, sine, silent).first, 1.0f, 1e-5f);
}

TEST(StereoProcessor, NonFiniteInputLeavesNoTraceInTheCorrelation)
{
    StereoProcessor p(48000);
    auto tone = [](int n) { return 0.5f * std::sin(0.05f * n); };
    // Frame 7 is not-a-number, frame 11 infinite, and frame 77 takes the first branch. Both
    // channels are spoiled alike, so the cleaned pair stays identical and still reads 1. A
    // not-a-number that entered a running sum could not be subtracted out again.
    auto spoiled = [&](int n) { return n % 7 == 0 ? kNaN : n % 11 == 0 ? kInf : tone(n); };
    correlationAfter(p, 4800, spoiled, spoiled);
    EXPECT_NEAR(p.correlation(), 1.0f, 1e-5f);
    // Once the window has moved past them, the readings are those of a clean run.
    correlationAfter(p, 2400, tone, [&](int n) { return -tone(n); });
    EXPECT_NEAR(p.correlation(), -1.0f, 1e-5f);
    EXPECT_TRUE(p.correlationValid());
}

TEST(StereoProcessor, AudioPathNeitherAllocatesNorLocks)
{
    StereoProcessor p(48000);
    // Created after the processor, so allocations made during construction are not counted.
    parv::testing::RealtimeGuard guard;
    // Mode 6 is refused, which puts the refusal path of configure under the guard as well;
    // processing then continues with the mode 5 settings.
    for (std::uint32_t mode = 0; mode <= 6; ++mode) {
        p.configure(with(mode, 1.5f, mode % 2 == 0, true));
        for (int n = 0; n < 4800; ++n) {
            float l = std::sin(0.01f * n), r = std::cos(0.03f * n);
            p.process(l, r);
        }
        p.reset();
    }
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}

} // namespace
