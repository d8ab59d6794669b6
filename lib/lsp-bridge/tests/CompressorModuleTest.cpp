// "oss.compressor" through the C interface, at the product's default settings and around them.

#include "ModuleHarness.h"
#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace parv::lsp::test;

namespace {

float lin(float db) { return std::pow(10.0f, db / 20.0f); }

// The settings the product gives a new compressor effect.
Handle productCompressor()
{
    Handle h = create("oss.compressor");
    EXPECT_NE(h, nullptr);
    set(h.get(), "al", lin(-18.0f));
    set(h.get(), "cr", 3.0f);
    set(h.get(), "at", 10.0f);
    set(h.get(), "rt", 150.0f);
    set(h.get(), "mk", 1.0f);
    set(h.get(), "shpm", 1.0f);
    set(h.get(), "shpf", 80.0f);
    return h;
}

// Steady-state gain in dB of a 1 kHz tone of the given peak level.
float steadyGainDb(parv_lsp_handle* h, float peakDb)
{
    const Planar in = planar(sine(1000.0, 48000.0, 48000, lin(peakDb)), sine(1000.0, 48000.0, 48000, lin(peakDb)));
    const Planar out = run(h, in);
    return toDb(rms(out.l.data() + 24000, 24000) / rms(in.l.data() + 24000, 24000));
}

// Downward law with a quadratic knee of full width w centred on the threshold t.
float expectedGainDb(float levelDb, float t, float ratio, float w)
{
    const float slope = 1.0f / ratio - 1.0f;
    if (levelDb <= t - w / 2)
        return 0.0f;
    if (levelDb >= t + w / 2)
        return slope * (levelDb - t);
    const float d = levelDb - t + w / 2;
    return slope * d * d / (2.0f * w);
}

} // namespace

TEST(CompressorModuleTest, StaticCurveAtProductDefaults)
{
    // RMS detection of a sine reads 3.01 dB under its peak; the default knee is 0.50118 (12 dB wide).
    for (float peakDb : {-40.0f, -24.0f, -18.0f, -12.0f, -6.0f, 0.0f}) {
        Handle h = productCompressor();
        prime(h.get());
        const float expected = expectedGainDb(peakDb - 3.0103f, -18.0f, 3.0f, 12.0f);
        EXPECT_NEAR(steadyGainDb(h.get(), peakDb), expected, 0.25f) << peakDb;
        EXPECT_NEAR(toDb(get(h.get(), "rlm_l")), expected, 0.5f) << peakDb;
    }
}

TEST(CompressorModuleTest, LookaheadIsTheReportedAndMeasuredLatency)
{
    for (float ms : {0.0f, 1.0f, 5.0f, 20.0f}) {
        Handle h = create("oss.compressor");
        set(h.get(), "sla", ms);
        prime(h.get());
        Planar in = constant(2400, 0.0f);
        in.l[100] = 0.01f;
        const Planar out = run(h.get(), in);
        EXPECT_EQ(parv_lsp_latency(h.get()), uint32_t(std::lround(ms * 48.0f)));
        EXPECT_EQ(argPeak(out.l), 100 + parv_lsp_latency(h.get()));
    }
}

struct MixCase {
    float dry, wet, balance; // cdr, cwt, cdw (%)
};

// Dry and wet gains and their balance: out = in x lerp(1, dry + wet x reduction, balance).
TEST(CompressorModuleTest, DryWetMixFollowsItsGains)
{
    const MixCase cases[] = {{0.0f, 1.0f, 100.0f}, {1.0f, 0.0f, 100.0f}, {0.5f, 0.5f, 100.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 50.0f}};
    for (const MixCase& c : cases) {
        Handle h = create("oss.compressor");
        set(h.get(), "al", lin(-30.0f));
        set(h.get(), "cr", 4.0f);
        set(h.get(), "kn", 1.0f);
        set(h.get(), "scm", 0.0f);
        set(h.get(), "at", 0.0f);
        set(h.get(), "cdr", c.dry);
        set(h.get(), "cwt", c.wet);
        set(h.get(), "cdw", c.balance);
        prime(h.get());
        const Planar out = run(h.get(), constant(4800, 0.1f)); // -20 dB: 10 dB over at 4:1
        const float reduction = lin(-7.5f);
        const float b = c.balance / 100.0f;
        EXPECT_NEAR(out.l.back(), 0.1f * (1.0f + (c.dry + c.wet * reduction - 1.0f) * b), 1e-4f)
            << c.dry << " " << c.wet << " " << c.balance;
    }
}

TEST(CompressorModuleTest, UpwardAndBoostModesRaiseQuietSignals)
{
    struct Case {
        float mode, expectedDb;
    };
    // -40 dB against a -20 dB threshold at 2:1; boost limited to its amount of 2 (+6 dB).
    for (const Case& c : {Case{0.0f, 0.0f}, Case{1.0f, 10.0f}, Case{2.0f, 6.02f}}) {
        Handle h = create("oss.compressor");
        set(h.get(), "cm", c.mode);
        set(h.get(), "al", lin(-20.0f));
        set(h.get(), "cr", 2.0f);
        set(h.get(), "kn", 1.0f);
        set(h.get(), "scm", 0.0f);
        set(h.get(), "bth", lin(-80.0f));
        set(h.get(), "bsa", 2.0f);
        prime(h.get());
        const Planar out = run(h.get(), constant(4800, 0.01f));
        EXPECT_NEAR(toDb(out.l.back() / 0.01f), c.expectedDb, 0.05f) << c.mode;
    }
}

// Linked, a loud left channel also lowers the right; split, each side follows its own level.
TEST(CompressorModuleTest, StereoSplitSeparatesTheChannels)
{
    for (bool split : {false, true}) {
        Handle h = create("oss.compressor");
        set(h.get(), "ssplit", split ? 1.0f : 0.0f);
        set(h.get(), "scs", 5.0f);  // linked: the larger channel
        set(h.get(), "sscs", 0.0f); // split: left by left, right by right
        set(h.get(), "al", lin(-20.0f));
        set(h.get(), "scm", 0.0f);
        prime(h.get());
        Planar in = constant(9600, 0.01f);
        std::fill(in.l.begin(), in.l.end(), 1.0f);
        const Planar out = run(h.get(), in);
        EXPECT_LT(out.l.back(), 0.5f);
        if (split)
            EXPECT_NEAR(out.r.back(), 0.01f, 1e-6f);
        else
            EXPECT_LT(out.r.back(), 0.005f);
    }
}

TEST(CompressorModuleTest, ThresholdChangeWhileCompressingGlides)
{
    Handle h = productCompressor();
    set(h.get(), "shpm", 0.0f); // a steady level, so no sidechain high-pass
    prime(h.get());
    run(h.get(), constant(9600, 0.5f));
    const float before = run(h.get(), constant(1, 0.5f)).l[0];
    set(h.get(), "al", lin(-40.0f));
    const Planar after = run(h.get(), constant(4800, 0.5f));
    float step = std::fabs(after.l[0] - before);
    for (size_t i = 1; i < after.size(); ++i)
        step = std::max(step, std::fabs(after.l[i] - after.l[i - 1]));
    EXPECT_LT(after.l.back(), before * 0.5f);
    EXPECT_LT(step, 0.003f);
}

TEST(CompressorModuleTest, ResetForgetsTheEnvelope)
{
    Handle h = productCompressor();
    set(h.get(), "rt", 2000.0f);
    set(h.get(), "shpm", 0.0f);
    prime(h.get());
    run(h.get(), constant(9600, 1.0f));
    EXPECT_LT(get(h.get(), "rlm_l"), 0.5f);
    ASSERT_EQ(parv_lsp_reset(h.get()), 1);
    const Planar out = run(h.get(), constant(240, 0.01f));
    EXPECT_FLOAT_EQ(out.l.front(), 0.01f);
    EXPECT_FLOAT_EQ(out.l.back(), 0.01f);
}

// The engine draws the compressor from its "ccg" curve: 2 rows of 256 points, input and output
// level as linear amplitudes, after a warm-up of silent blocks; new settings give a new curve.
TEST(CompressorModuleTest, TransferCurveIsPublishedForTheEngineToDraw)
{
    auto readCurve = [](parv_lsp_handle* h) {
        std::vector<float> silence(1024, 0.0f);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(parv_lsp_process(h, silence.data(), nullptr, silence.data(), 512), 1);
        uint32_t buffers = 0, items = 0;
        const uint32_t count = parv_lsp_mesh(h, "ccg", nullptr, 0, &buffers, &items);
        std::vector<float> curve(count);
        EXPECT_EQ(parv_lsp_mesh(h, "ccg", curve.data(), count, &buffers, &items), count);
        EXPECT_EQ(buffers, 2u);
        EXPECT_EQ(items, 256u);
        return curve;
    };
    Handle h = productCompressor();
    const std::vector<float> curve = readCurve(h.get());
    ASSERT_EQ(curve.size(), 512u);
    for (uint32_t i = 0; i < 256; ++i) {
        const float in = curve[i], out = curve[256 + i];
        ASSERT_GT(in, 0.0f);
        ASSERT_GE(out, 0.0f);
        EXPECT_NEAR(toDb(out) - toDb(in), expectedGainDb(toDb(in), -18.0f, 3.0f, 12.0f), 0.01f) << toDb(in);
    }
    set(h.get(), "al", lin(-30.0f));
    const std::vector<float> lower = readCurve(h.get());
    EXPECT_LT(lower[256 + 200], curve[256 + 200]);
}
