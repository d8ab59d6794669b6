// The spectral de-esser: what its analysis calls sibilance (spread noise, not a tone), where it moves
// the corner, how the reduction follows, decays and obeys its budget, its settings check, recovery
// from non-finite input and the real-time rule.

#include "effects/pro/AdvancedDeesser.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

using parv::pro::AdvancedDeesser;
using parv::pro::DeesserSettings;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kRate = 48000;

// Uniform noise in -a..a from a fixed seed.
struct Noise {
    std::uint32_t seed;
    float operator()(float a)
    {
        // The unsigned arithmetic wraps at 32 bits, so the same seed repeats the same samples on
        // each run.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly. Divided by 2^23 they span 0 to just under 2, and
        // subtracting 1 centres them on zero.
        return a * (float(seed >> 8) / float(1 << 23) - 1.0f);
    }
};

// Many equal sines with scattered phases between lowHz and highHz: spread energy with a known centre.
std::vector<float> bandNoise(double lowHz, double highHz, int frames, float amplitude)
{
    std::vector<float> x(frames);
    // Dividing each sine by the root of the line count gives the sum about the power of a single
    // sine of the given amplitude.
    const int lines = 60;
    for (int i = 0; i < lines; ++i) {
        // Each sine sits in the middle of its slot: from 10000 to 12000 Hz the slots are 33.3 Hz
        // wide and the first sine is at about 10016.7 Hz.
        const double f = lowHz + (highHz - lowHz) * (i + 0.5) / lines;
        const double phase = 2 * kPi * std::fmod(std::sin(i * 12.9898) * 43758.5453, 1.0); // scattered, not a chirp
        for (int n = 0; n < frames; ++n)
            x[n] += float(amplitude / std::sqrt(double(lines)) * std::sin(2 * kPi * f * n / kRate + phase));
    }
    return x;
}

// The corner expectations below depend on the 6000 and 3.0 set here: before any audio the corner
// is 6000 / 2^0.75, about 3568 Hz.
DeesserSettings settings(float strength = 1.0f, float maxDb = 6.0f)
{
    return DeesserSettings{true, 6000.0f, 3.0f, maxDb, strength};
}

} // namespace

TEST(AdvancedDeesser, SpreadNoiseIsSibilanceAndAToneIsNot)
{
    struct Case {
        const char *name;
        bool tone;
        bool detected;
    } const cases[] = {{"white noise", false, true}, {"7 kHz tone", true, false}};
    for (auto c : cases) {
        AdvancedDeesser d(kRate);
        ASSERT_TRUE(d.configure(settings()));
        Noise noise{7};
        double inHigh = 0, outHigh = 0;
        for (int n = 0; n < kRate / 2; ++n) {
            const float x = c.tone ? 0.3f * float(std::sin(2 * kPi * 7000.0 * n / kRate)) : noise(0.3f);
            float l = x, r = x;
            d.process(l, r, true, 6.0f);
            // Only the second quarter second is summed, which leaves the first for the detector
            // and the reduction to settle. Both channels carry the same signal, so measuring the
            // left one is enough.
            if (n >= kRate / 4) {
                inHigh += double(x) * x;
                outHigh += double(l) * l;
            }
        }
        EXPECT_EQ(d.detectedFrequencyHz() > 0.0f, c.detected) << c.name;
        if (c.detected) {
            EXPECT_NEAR(d.detectedFrequencyHz(), 7250.0f, 400.0f) << "white noise centres mid-band";
            EXPECT_GT(d.reductionDb(), 5.0f) << c.name;
            EXPECT_LT(outHigh, 0.8 * inHigh) << c.name;
        } else {
            EXPECT_EQ(d.reductionDb(), 0.0f) << c.name;
            // Exact equality is meant: with no reduction the samples must come through without
            // even a rounding change.
            EXPECT_EQ(outHigh, inHigh) << c.name;
        }
    }
}

TEST(AdvancedDeesser, TheCornerFollowsTheDetectedBandWithinItsLimits)
{
    struct Case {
        double lowHz, highHz;
        double trackedHz; // before the spread
    } const cases[] = {{10000.0, 12000.0, 9000.0}, // 1.5 × 6000
                       {2600.0, 3400.0, 4200.0},   // 0.7 × 6000
                       {6000.0, 8000.0, 7000.0}};
    for (auto c : cases) {
        AdvancedDeesser d(kRate);
        ASSERT_TRUE(d.configure(settings()));
        EXPECT_NEAR(d.cornerHz(), 6000.0 / std::pow(2.0, 0.75), 1e-9);
        // 2048 frames cover five analyses, the first after 1024 frames and four more at steps of
        // 256. The voice flag stays false below, so the corner has to follow the band without
        // voice.
        const auto x = bandNoise(c.lowHz, c.highHz, 2048, 0.3f);
        for (float s : x) {
            float l = s, r = s;
            d.process(l, r, false, 6.0f);
        }
        ASSERT_GT(d.detectedFrequencyHz(), 0.0f) << c.lowHz;
        // The two limited cases are plain arithmetic and get a tight tolerance. The 7000 Hz case
        // rests on an estimate from the spectrum, so it is allowed 100 Hz.
        EXPECT_NEAR(d.cornerHz(), c.trackedHz / std::pow(2.0, 0.75), c.trackedHz == 7000.0 ? 100.0 : 1e-3)
            << c.lowHz;
    }
    // The first analysis needs 1024 frames, then one every 256.
    AdvancedDeesser d(kRate);
    ASSERT_TRUE(d.configure(settings()));
    Noise noise{3};
    // One frame short of the first analysis, so nothing may be detected yet; the single frame
    // after the loop must bring the first result.
    for (int n = 0; n < 1023; ++n) {
        float l = noise(0.3f), r = l;
        d.process(l, r, true, 6.0f);
    }
    EXPECT_EQ(d.detectedFrequencyHz(), 0.0f);
    float l = noise(0.3f), r = l;
    d.process(l, r, true, 6.0f);
    EXPECT_GT(d.detectedFrequencyHz(), 0.0f);
}

TEST(AdvancedDeesser, ReductionDecaysWithoutVoiceAndObeysTheBudget)
{
    AdvancedDeesser d(kRate);
    ASSERT_TRUE(d.configure(settings()));
    Noise noise{11};
    for (int n = 0; n < kRate / 4; ++n) {
        float l = noise(0.3f), r = noise(0.3f);
        d.process(l, r, true, 6.0f);
    }
    const float engaged = d.reductionDb();
    ASSERT_GT(engaged, 5.0f);
    // Voice gone: the target is 0 and the reduction falls with the 80 ms release.
    for (int n = 0; n < kRate * 80 / 1000; ++n) {
        float l = noise(0.3f), r = noise(0.3f);
        d.process(l, r, false, 6.0f);
    }
    // 80 ms is 3840 frames, one time constant of the release, which leaves exp(-1) or about 37 %:
    // 6 dB would fall to about 2.2 dB.
    EXPECT_NEAR(d.reductionDb(), engaged * std::exp(-1.0f), 0.02f);
    for (int n = 0; n < kRate * 2; ++n) {
        float l = noise(0.3f), r = noise(0.3f);
        d.process(l, r, false, 6.0f);
    }
    // Two more seconds are 25 time constants, enough to bring any reduction within the budget far
    // below this limit.
    EXPECT_LT(d.reductionDb(), 1e-6f);

    // A budget of 0 (or a non-finite one) removes nothing, whatever the level ratio.
    for (float budget : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()}) {
        AdvancedDeesser b(kRate);
        ASSERT_TRUE(b.configure(settings()));
        Noise n2{5};
        // The same loud voiced noise that gave over 5 dB above, so the budget alone must be
        // holding the reduction back.
        for (int n = 0; n < kRate / 4; ++n) {
            const float x = n2(0.3f), y = n2(0.3f);
            float l = x, r = y;
            b.process(l, r, true, budget);
            ASSERT_EQ(l, x);
            ASSERT_EQ(r, y);
        }
        EXPECT_EQ(b.reductionDb(), 0.0f);
    }
}

TEST(AdvancedDeesser, SettingsCheckAndDisabledPassThrough)
{
    // Each refused row breaks one limit, with the accepted rows sitting on or near the edges. NaN
    // has its own row because it compares false with both bounds and slips through a check that
    // only asks whether a value is too low or too high.
    struct Case {
        int rate;
        DeesserSettings s;
        bool ok;
    } const cases[] = {
        {44100, {true, 12000.0f, 3, 6, 0.5f}, true},    {44100, {true, 12001.0f, 3, 6, 0.5f}, false},
        {48000, {true, 2499.0f, 3, 6, 0.5f}, false},    {96000, {true, 2500.0f, 0.5f, 0, 0}, true},
        {48000, {true, 6000.0f, 4.5f, 6, 0.5f}, false}, {48000, {true, 6000.0f, 3, 6.5f, 0.5f}, false},
        {48000, {true, 6000.0f, 3, 6, 1.5f}, false},    {48000, {true, NAN, 3, 6, 0.5f}, false},
    };
    for (auto c : cases) {
        EXPECT_EQ(AdvancedDeesser::valid(c.s, c.rate), c.ok) << c.rate << " " << c.s.frequencyHz;
        AdvancedDeesser d(c.rate);
        EXPECT_EQ(d.configure(c.s), c.ok);
        // A refused configure must leave the previous settings in place, here the default 6000 Hz
        // of a new object.
        EXPECT_EQ(d.settings().frequencyHz, c.ok ? c.s.frequencyHz : 6000.0f);
    }
    // Full strength, voice and budget are all present, so only the enabled switch can explain
    // samples that come out unchanged.
    AdvancedDeesser off(kRate);
    ASSERT_TRUE(off.configure({false, 6000.0f, 3, 6, 1}));
    Noise noise{1};
    for (int n = 0; n < 4096; ++n) {
        const float x = noise(0.5f);
        float l = x, r = -x;
        off.process(l, r, true, 6.0f);
        ASSERT_EQ(l, x);
        ASSERT_EQ(r, -x);
    }
    EXPECT_EQ(off.reductionDb(), 0.0f);
}

TEST(AdvancedDeesser, ANonFiniteSampleLeavesNoTrace)
{
    AdvancedDeesser d(kRate);
    ASSERT_TRUE(d.configure(settings()));
    Noise noise{9};
    float l = std::numeric_limits<float>::quiet_NaN(), r = std::numeric_limits<float>::infinity();
    d.process(l, r, true, 6.0f);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
    // A bad value kept in a filter or in the analysis window would surface here, either as
    // non-finite output or as a reduction that never builds up again.
    for (int n = 0; n < kRate / 4; ++n) {
        l = noise(0.3f), r = noise(0.3f);
        d.process(l, r, true, 6.0f);
        ASSERT_TRUE(std::isfinite(l) && std::isfinite(r));
    }
    EXPECT_GT(d.reductionDb(), 5.0f);
}

TEST(AdvancedDeesser, ProcessConfigureAndResetStayRealtimeSafe)
{
    AdvancedDeesser d(kRate);
    Noise noise{2};
    // Set up after the constructor, which is free to allocate; from here on configure, process and
    // reset are all under watch.
    parv::testing::RealtimeGuard guard;
    ASSERT_TRUE(d.configure(settings()));
    // 8192 frames take in 29 analyses: the first at 1024 and 28 more at steps of 256.
    for (int n = 0; n < 8192; ++n) { // several analyses
        float l = noise(0.3f), r = noise(0.3f);
        d.process(l, r, true, 4.0f);
    }
    d.reset();
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}
