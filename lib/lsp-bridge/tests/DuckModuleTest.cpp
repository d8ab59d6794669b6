// "oss.duck" through the C interface, set and fed the way the ducker uses it: a constant main
// input of 1.0, the trigger on the sidechain, the output read as the gain curve.

#include "ModuleHarness.h"
#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace parv::lsp::test;

namespace {

struct DuckSettings {
    float thresholdDb = -30.0f;
    float attackMs = 15.0f;
    float releaseMs = 350.0f;
    float holdMs = 0.0f;
    bool rms = true;
    float highPassHz = 0.0f;
    float knee = 0.707945764f;
};

Handle ducker(const DuckSettings& d, uint32_t rate = 48000)
{
    Handle h = create("oss.duck", rate, 1024);
    EXPECT_NE(h, nullptr);
    set(h.get(), "sct", 2.0f);
    set(h.get(), "scs", 5.0f);
    set(h.get(), "al", std::pow(10.0f, d.thresholdDb / 20.0f));
    set(h.get(), "cr", 4.0f);
    set(h.get(), "at", d.attackMs);
    set(h.get(), "rt", d.releaseMs);
    set(h.get(), "hold", d.holdMs);
    set(h.get(), "mk", 1.0f);
    set(h.get(), "kn", d.knee);
    set(h.get(), "scm", d.rms ? 1.0f : 0.0f);
    set(h.get(), "scr", 10.0f);
    set(h.get(), "shpm", d.highPassHz > 0.0f ? 1.0f : 0.0f);
    if (d.highPassHz > 0.0f)
        set(h.get(), "shpf", d.highPassHz);
    // The ducker primes its unit on a silent sidechain and resets it.
    const Planar ones = constant(1024, 1.0f);
    run(h.get(), ones, nullptr, 1024);
    EXPECT_EQ(parv_lsp_reset(h.get()), 1);
    return h;
}

std::vector<float> gainCurve(parv_lsp_handle* h, const Planar& trigger, uint32_t block = 240)
{
    const Planar out = run(h, constant(trigger.size(), 1.0f), &trigger, block);
    EXPECT_EQ(out.l, out.r);
    return out.l;
}

} // namespace

TEST(DuckModuleTest, LoudTriggerDucksByTheCurveAndSilenceLeavesUnity)
{
    Handle h = ducker(DuckSettings{});
    EXPECT_EQ(parv_lsp_latency(h.get()), 0u);
    // Silence on the sidechain, and no sidechain at all: exactly unity.
    const std::vector<float> idle = gainCurve(h.get(), constant(4800, 0.0f));
    for (float g : idle)
        ASSERT_EQ(g, 1.0f);
    const Planar none = run(h.get(), constant(480, 1.0f));
    EXPECT_EQ(none.l.back(), 1.0f);

    // A -10 dB (peak) tone is about 23 dB over the threshold in RMS: 4:1 takes 17.2 dB off.
    const float amp = std::pow(10.0f, -10.0f / 20.0f);
    const std::vector<float> g = gainCurve(h.get(), planar(sine(1000.0, 48000.0, 48000, amp), sine(1000.0, 48000.0, 48000, amp)));
    const float expected = -0.75f * (-10.0f - 3.0103f + 30.0f);
    EXPECT_NEAR(toDb(g.back()), expected, 0.3f);
    for (float v : g)
        ASSERT_LE(v, 1.0f);
    EXPECT_NEAR(toDb(get(h.get(), "rlm_l")), expected, 0.5f);
}

// With a peak detector and a hard knee the reduction falls linearly in dB while the envelope
// decays: (1 - 1/ratio) x 20 log10(2 + sqrt(2)) dB per release time (the envelope covers 1/sqrt(2)
// of its way in that time). And the attack reaches the gain of 1/sqrt(2) of the level in the
// attack time. Both at every rate.
TEST(DuckModuleTest, AttackAndReleaseAreSampleRateCorrect)
{
    for (uint32_t rate : {44100u, 48000u, 96000u}) {
        DuckSettings d;
        d.rms = false;
        d.knee = 1.0f;
        d.attackMs = 20.0f;
        d.releaseMs = 200.0f;
        d.thresholdDb = -40.0f;
        Handle h = ducker(d, rate);
        const size_t on = rate / 2, total = rate * 3 / 2;
        Planar trig = constant(total, 0.0f);
        std::fill(trig.l.begin(), trig.l.begin() + on, 1.0f);
        std::fill(trig.r.begin(), trig.r.begin() + on, 1.0f);
        const std::vector<float> g = gainCurve(h.get(), trig);

        const float reached = std::pow(10.0f, -0.75f * (20.0f * std::log10(kDynamicsReach) + 40.0f) / 20.0f);
        size_t attack = 0;
        while (attack < on && g[attack] > reached)
            ++attack;
        EXPECT_NEAR(double(attack) * 1000.0 / rate, 20.0, 0.5) << rate;

        const float start = toDb(g[on + rate / 100]); // 10 ms into the release
        const float target = start + 0.75f * 20.0f * std::log10(1.0f / (1.0f - kDynamicsReach));
        size_t i = on + rate / 100;
        while (i < total && toDb(g[i]) < target)
            ++i;
        EXPECT_NEAR(double(i - on - rate / 100) * 1000.0 / rate, 200.0, 3.0) << rate;
    }
}

TEST(DuckModuleTest, HoldKeepsTheDuckAfterTheTriggerStops)
{
    DuckSettings d;
    d.holdMs = 100.0f;
    d.rms = false;
    Handle h = ducker(d);
    Planar trig = constant(48000, 0.0f);
    std::fill(trig.l.begin(), trig.l.begin() + 9600, 0.5f);
    const std::vector<float> g = gainCurve(h.get(), trig);
    EXPECT_NEAR(g[9600 + 4000], g[9599], 1e-6f); // still held 83 ms later
    EXPECT_GT(g[9600 + 9600], g[9599]);          // released 200 ms later
}

// A rumbling trigger below the sidechain high-pass barely ducks.
TEST(DuckModuleTest, SidechainHighPassIgnoresLowRumble)
{
    const Planar rumble = planar(sine(40.0, 48000.0, 48000, 0.5f), sine(40.0, 48000.0, 48000, 0.5f));
    Handle open = ducker(DuckSettings{});
    DuckSettings filtered;
    filtered.highPassHz = 400.0f;
    Handle hp = ducker(filtered);
    const float full = toDb(gainCurve(open.get(), rumble).back());
    const float cut = toDb(gainCurve(hp.get(), rumble).back());
    EXPECT_LT(full, -15.0f);
    EXPECT_GT(cut, full + 10.0f);
}
