// The feedback delay: tail lengths, exact and fractional delays at the ends of the line, the routing of
// each mode, the cross-fade between read positions on a time change (queued while one runs), the
// feedback filters' switch, clicks, refusals and the real-time rule.

#include "effects/free/DelayProcessor.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

using parv::freefx::DelayProcessor;
using parv::freefx::DelaySettings;

namespace {

// Echoes only, both feedback filters out of the way.
DelaySettings wetOnly(int mode, float leftMs, float rightMs, float feedback = 0.0f, int rate = 48000)
{
    DelaySettings s;
    s.enabled = true;
    s.mode = mode;
    s.leftMs = leftMs;
    s.rightMs = rightMs;
    s.feedback = feedback;
    s.highpassHz = 0.0f;
    // 0.45 of the rate is the highest cutoff configure accepts, 21600 Hz at 48000.
    s.lowpassHz = 0.45f * float(rate);
    s.wet = 1.0f;
    return s;
}

struct Output {
    std::vector<float> left, right;
};

// An impulse on the chosen channels at frame 0, then silence.
Output impulse(DelayProcessor &d, int frames, bool left = true, bool right = true)
{
    Output out{std::vector<float>(frames), std::vector<float>(frames)};
    for (int n = 0; n < frames; ++n) {
        float l = n == 0 && left ? 1.0f : 0.0f, r = n == 0 && right ? 1.0f : 0.0f;
        d.process(l, r);
        out.left[n] = l, out.right[n] = r;
    }
    return out;
}

} // namespace

// The expected tail is a tenth of a second plus the longest time in use, counted once for the
// first echo and once per repeat needed to lose 120 dB. Feedback 0.5 loses 6.02 dB a pass, so 120
// / 6.02 rounds up to 20, and with the first echo that makes 21.
TEST(DelayProcessor, TailCountsEchoesDownBy120dB)
{
    struct Case {
        int rate;
        DelaySettings s;
        std::uint32_t frames;
    };
    DelaySettings monoLeft = wetOnly(0, 100, 900, 0.5f);
    // With no feedback only the first echo counts; 1 ms is 44.1 frames, rounded up to 45, and 4410
    // + 45 = 4455.
    DelaySettings shortest = wetOnly(1, 1, 1, 0.0f, 44100);
    // 0.85 loses about 1.41 dB a pass, which takes 86 passes and so 87 echoes, all counted at the
    // longer time, 1500 ms.
    DelaySettings longest = wetOnly(2, 1500, 700, 0.85f, 96000);
    const Case cases[] = {
        {48000, DelaySettings{}, 4800 + 375 * 48 * 10}, // defaults: 10 repeats of the right time
        {48000, monoLeft, 4800 + 100 * 48 * 21},        // mode 0 ignores the right time
        {44100, shortest, 4455},
        {96000, longest, 9600 + 1500 * 96 * 87},
    };
    for (const Case &c : cases) {
        DelayProcessor d(c.rate);
        ASSERT_TRUE(d.configure(c.s));
        EXPECT_EQ(d.tailFrames(), c.frames) << c.rate << " fb " << c.s.feedback;
    }
}

TEST(DelayProcessor, EchoesAtExactAndFractionalDelaysAcrossTheWholeLine)
{
    DelayProcessor full(48000);
    // 1500 ms is 72000 frames; the line holds two more.
    EXPECT_EQ(full.lineFrames(), 72002u);
    ASSERT_TRUE(full.configure(wetOnly(1, 1500, 1)));
    // The reset puts the new times in force at frame 0, so the impulse does not meet a fade
    // towards them.
    full.reset();
    Output a = impulse(full, 72010);
    EXPECT_EQ(a.left[72000], 1.0f);
    EXPECT_EQ(a.right[48], 1.0f);
    // One non-zero sample in the whole output: the longest delay neither smears nor wraps round to
    // an earlier frame.
    EXPECT_EQ(std::count(a.left.begin(), a.left.end(), 0.0f), 72010 - 1);

    // 250.5 ms at 44100 Hz is 11047.05 frames, read between two samples.
    DelayProcessor frac(44100);
    ASSERT_TRUE(frac.configure(wetOnly(1, 250.5f, 250.5f, 0.0f, 44100)));
    frac.reset();
    Output b = impulse(frac, 11050);
    // 0.05 of a frame past 11047 splits the impulse by linear interpolation, 0.95 on that frame
    // and 0.05 on the next.
    EXPECT_NEAR(b.left[11047], 0.95f, 1e-6);
    EXPECT_NEAR(b.left[11048], 0.05f, 1e-6);
    EXPECT_EQ(b.left[11046], 0.0f);
    EXPECT_EQ(b.left[11049], 0.0f);
}

TEST(DelayProcessor, ModesRouteEchoesAsDescribed)
{
    const int tl = 4800, tr = 7200; // 100 and 150 ms
    {
        DelayProcessor d(48000); // mono: the mid at the left time on both channels
        ASSERT_TRUE(d.configure(wetOnly(0, 100, 150, 0.5f)));
        d.reset();
        Output o = impulse(d, 2 * tl + 10, true, false);
        // The mid of 1 and 0 is 0.5, and one pass through the feedback leaves 0.25.
        EXPECT_EQ(o.left[tl], 0.5f);
        EXPECT_EQ(o.right[tl], 0.5f);
        EXPECT_EQ(o.right[tr], 0.0f);
        EXPECT_EQ(o.left[2 * tl], 0.25f);
    }
    {
        DelayProcessor d(48000); // ping-pong: each echo returns on the other channel
        ASSERT_TRUE(d.configure(wetOnly(2, 100, 150, 0.5f)));
        d.reset();
        Output o = impulse(d, 2 * tl + tr + 10, true, false);
        EXPECT_EQ(o.left[tl], 1.0f);
        // The left echo at 4800 feeds the right line, due 7200 frames later at 12000; that one
        // feeds the left line and is due at 16800. Each hop costs a factor of 0.5.
        EXPECT_EQ(o.right[tl + tr], 0.5f);
        EXPECT_EQ(o.left[2 * tl + tr], 0.25f);
        EXPECT_EQ(o.left[2 * tl], 0.0f);
        // The run ends at 16810, before the next right echo at 24000, so the right channel holds a
        // single non-zero sample.
        EXPECT_EQ(std::count(o.right.begin(), o.right.end(), 0.0f), int(o.right.size()) - 1);
    }
    {
        DelayProcessor d(48000); // stereo: own times, own feedback; the high-pass off is exact
        ASSERT_TRUE(d.configure(wetOnly(1, 100, 150, 0.5f)));
        d.reset();
        Output o = impulse(d, 2 * tr + 10);
        EXPECT_EQ(o.left[tl], 1.0f);
        EXPECT_EQ(o.left[2 * tl], 0.5f);
        EXPECT_EQ(o.right[tr], 1.0f);
        EXPECT_EQ(o.right[2 * tr], 0.5f);
    }
    {
        DelayProcessor d(48000); // a feedback high-pass takes from every repeat
        DelaySettings s = wetOnly(1, 100, 150, 0.5f);
        s.highpassHz = 200.0f;
        ASSERT_TRUE(d.configure(s));
        d.reset();
        Output o = impulse(d, 2 * tl + 10);
        // The first echo has not been through the feedback path yet, so the filter shows only from
        // the second on.
        EXPECT_EQ(o.left[tl], 1.0f);
        EXPECT_LT(o.left[2 * tl], 0.5f);
    }
}

TEST(DelayProcessor, DisabledOutputIsTheDryInput)
{
    DelayProcessor d(48000);
    DelaySettings s = wetOnly(2, 10, 20, 0.8f);
    s.enabled = false;
    ASSERT_TRUE(d.configure(s));
    d.reset();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int n = 0; n < 4800; ++n) {
        const float x = noise(rng), y = noise(rng);
        float l = x, r = y;
        d.process(l, r);
        // Exact equality: even wet 1 and feedback 0.8 must not touch a bit of the input while
        // disabled.
        ASSERT_EQ(l, x);
        ASSERT_EQ(r, y);
    }
}

TEST(DelayProcessor, TimeChangesCrossFadeBetweenReadPositionsAndQueue)
{
    // Noise through a pure echo: every output frame must be the linear blend of the input at the old and
    // the new delay, never anything read from in between (which a gliding read position would give).
    const int rate = 48000, fade = 384;
    DelayProcessor d(rate);
    ASSERT_TRUE(d.configure(wetOnly(1, 250, 250)));
    d.reset();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> x;
    auto step = [&] {
        x.push_back(noise(rng));
        float l = x.back(), r = 0.0f;
        d.process(l, r);
        return l;
    };
    // The input the given number of frames back; x must already hold that many, and past(0) is the
    // current frame.
    auto past = [&](int frames) { return double(x[x.size() - 1 - frames]); };

    // 30000 frames fill the line beyond the 24000 of the next delay, so both read positions find
    // noise and past never indexes before the start.
    for (int n = 0; n < 30000; ++n)
        step();
    ASSERT_TRUE(d.configure(wetOnly(1, 500, 250))); // 12000 -> 24000 frames
    for (int n = 0; n < fade; ++n) {
        const float y = step();
        // w runs from 0 to 383/384, so the first frame after the change still reads only the old
        // delay.
        const double w = double(n) / fade;
        ASSERT_NEAR(y, past(12000) + (past(24000) - past(12000)) * w, 1e-6) << "frame " << n;
        if (n == 48) {
            ASSERT_TRUE(d.configure(wetOnly(1, 100, 250))); // waits for the running fade
        }
    }
    // The queued change fades from 500 ms to 100 ms at once, over a full fade.
    for (int n = 0; n < fade; ++n) {
        const float y = step();
        const double w = double(n) / fade;
        ASSERT_NEAR(y, past(24000) + (past(4800) - past(24000)) * w, 1e-6) << "second fade, frame " << n;
    }
    for (int n = 0; n < 100; ++n) {
        const float y = step();
        ASSERT_EQ(y, float(past(4800)));
    }
}

TEST(DelayProcessor, DelayTimeChangeOnASineLeavesNoClick)
{
    DelayProcessor d(48000);
    DelaySettings s = wetOnly(1, 250, 250, 0.0f);
    s.wet = 0.5f;
    ASSERT_TRUE(d.configure(s));
    d.reset();
    const int change = 24000, total = 36000;
    std::vector<float> y(total);
    for (int n = 0; n < total; ++n) {
        if (n == change) {
            // 333.3 ms is 15998.4 frames or 333.3 periods of the sine, where 250 ms was a whole
            // 250, so the echo's phase jumps by 0.3 of a period.
            s.leftMs = 333.3f;
            ASSERT_TRUE(d.configure(s));
        }
        float l = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * n / 48000)), r = l;
        d.process(l, r);
        y[n] = l;
    }
    // A step between samples stands out in the second difference, while a slow sine stays small;
    // from must be at least 2.
    auto maxSecond = [&](int from, int to) {
        double m = 0;
        for (int n = from; n < to; ++n)
            m = std::max(m, std::abs(double(y[n]) - 2.0 * y[n - 1] + y[n - 2]));
        return m;
    };
    // Dry and echo add up differently at each time, so the bound takes the larger steady level of
    // the two.
    const double steady = std::max(maxSecond(change - 4800, change), maxSecond(total - 4800, total));
    EXPECT_LE(maxSecond(change, total), steady * 1.25);
}

TEST(DelayProcessor, RefusesOutOfRangeAndKeepsEverything)
{
    struct Case {
        const char *name;
        void (*edit)(DelaySettings &);
    };
    const Case cases[] = {
        {"left 0.5 ms", [](DelaySettings &s) { s.leftMs = 0.5f; }},
        {"right 1501 ms", [](DelaySettings &s) { s.rightMs = 1501.0f; }},
        {"feedback 0.86", [](DelaySettings &s) { s.feedback = 0.86f; }},
        {"feedback NaN", [](DelaySettings &s) { s.feedback = std::numeric_limits<float>::quiet_NaN(); }},
        {"wet 1.1", [](DelaySettings &s) { s.wet = 1.1f; }},
        {"high-pass 1001", [](DelaySettings &s) { s.highpassHz = 1001.0f; }},
        {"low-pass equals high-pass", [](DelaySettings &s) { s.highpassHz = s.lowpassHz = 500.0f; }},
        {"low-pass 99", [](DelaySettings &s) { s.highpassHz = 0.0f, s.lowpassHz = 99.0f; }},
        {"low-pass above 0.45 rate", [](DelaySettings &s) { s.lowpassHz = 19845.5f; }},
        {"mode 3", [](DelaySettings &s) { s.mode = 3; }},
    };
    for (const Case &c : cases) {
        // A new processor per case, so what remains after a refusal can be compared with the
        // defaults.
        DelayProcessor d(44100);
        DelaySettings s;
        c.edit(s);
        EXPECT_FALSE(d.configure(s)) << c.name;
        EXPECT_EQ(d.settings().leftMs, 250.0f) << c.name;
        EXPECT_EQ(d.tailFrames(), DelayProcessor(44100).tailFrames()) << c.name;
    }
    DelaySettings edge;
    edge.lowpassHz = 19845.0f;
    edge.feedback = 0.85f;
    EXPECT_TRUE(DelayProcessor(44100).configure(edge));
    EXPECT_THROW(DelayProcessor(32000), std::invalid_argument);
}

TEST(DelayProcessor, NonFiniteInputAndRunawayStayFiniteAndRealtimeSafe)
{
    DelayProcessor d(48000);
    ASSERT_TRUE(d.configure(wetOnly(2, 1, 1, 0.85f)));
    d.reset();
    const float big = std::numeric_limits<float>::max();
    // Placed after construction, so that only configure, process, reset and tailFrames are
    // counted.
    parv::testing::RealtimeGuard guard;
    for (int n = 0; n < 20000; ++n) {
        float l = n % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : big, r = n % 5 == 0 ? -big : 1.0f;
        // n is a multiple of 1000 here, so n % 3 visits the three modes, and the times end at 191
        // and 382 ms, within range.
        if (n % 1000 == 0)
            d.configure(wetOnly(n % 3, 1.0f + n / 100, 2.0f + n / 50, 0.85f));
        d.process(l, r);
        ASSERT_TRUE(std::isfinite(l) && std::isfinite(r)) << n;
    }
    d.reset();
    (void)d.tailFrames();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}
