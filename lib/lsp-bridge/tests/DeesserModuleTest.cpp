// "oss.deesser" through the C interface: what split mode leaves alone, the transfer curve the
// engine draws, look-ahead latency and listening to the detector.

#include "ModuleHarness.h"
#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace parv::lsp::test;

namespace {

float lin(float db) { return std::pow(10.0f, db / 20.0f); }

Planar tone(double hz, float db, size_t n) { return planar(sine(hz, 48000.0, n, lin(db)), sine(hz, 48000.0, n, lin(db))); }

// A de-esser keyed by a 24 dB/oct high-pass at 5 kHz, ratio 10.
Handle deesser(float mode, float thresholdDb)
{
    Handle h = create("oss.deesser", 48000, 512);
    EXPECT_NE(h, nullptr);
    set(h.get(), "mode", mode);
    set(h.get(), "thresh", lin(thresholdDb));
    set(h.get(), "ratio", 10.0f);
    set(h.get(), "hpf_s", 2.0f);
    set(h.get(), "hpf_f", 5000.0f);
    prime(h.get(), 512);
    return h;
}

TEST(DeesserModuleTest, SplitModeLeavesTheLowBandAloneWhileReducingSibilance)
{
    const size_t n = 48000;
    // 7 kHz at -6 dB drives the detector hard; 300 Hz at -20 dB rides along.
    Planar mix = tone(7000.0, -6.0f, n);
    const Planar low = tone(300.0, -20.0f, n);
    for (size_t i = 0; i < n; ++i) {
        mix.l[i] += low.l[i];
        mix.r[i] += low.r[i];
    }
    struct Case {
        float mode;
        bool lowKept;
    };
    for (const Case c : {Case{1.0f, true}, Case{0.0f, false}}) {
        Handle h = deesser(c.mode, -40.0f);
        const Planar out = run(h.get(), mix);
        // Separate the tones of the last half second by correlation with each.
        auto levelOf = [&](double hz) {
            double re = 0.0, im = 0.0;
            for (size_t i = n / 2; i < n; ++i) {
                re += out.l[i] * std::cos(2.0 * M_PI * hz * double(i) / 48000.0);
                im += out.l[i] * std::sin(2.0 * M_PI * hz * double(i) / 48000.0);
            }
            return 20.0 * std::log10(2.0 * std::sqrt(re * re + im * im) / double(n / 2));
        };
        SCOPED_TRACE(c.mode);
        EXPECT_LT(levelOf(7000.0), -6.0 - 12.0) << "sibilance is reduced";
        if (c.lowKept) {
            EXPECT_NEAR(levelOf(300.0), -20.0, 0.1);
        } else {
            EXPECT_LT(levelOf(300.0), -20.0 - 12.0) << "wideband turns everything down";
        }
    }
}

TEST(DeesserModuleTest, CurveFollowsThresholdAndRatio)
{
    auto curveOf = [](float thresholdDb, float ratio) {
        Handle h = create("oss.deesser", 48000, 512);
        set(h.get(), "thresh", lin(thresholdDb));
        set(h.get(), "ratio", ratio);
        set(h.get(), "knee", 1.0f);
        std::vector<float> silence(1024, 0.0f);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(parv_lsp_process(h.get(), silence.data(), nullptr, silence.data(), 512), 1);
        uint32_t buffers = 0, items = 0;
        const uint32_t count = parv_lsp_mesh(h.get(), "curve", nullptr, 0, &buffers, &items);
        std::vector<float> data(count);
        EXPECT_EQ(parv_lsp_mesh(h.get(), "curve", data.data(), count, &buffers, &items), count);
        EXPECT_EQ(buffers, 2u);
        EXPECT_EQ(items, 256u);
        return data;
    };
    const std::vector<float> a = curveOf(-30.0f, 4.0f);
    ASSERT_EQ(a.size(), 512u);
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_GT(a[i], 0.0f);
        const float inDb = toDb(a[i]), outDb = toDb(a[256 + i]);
        const float expect = inDb <= -30.0f ? inDb : -30.0f + (inDb + 30.0f) / 4.0f;
        EXPECT_NEAR(outDb, expect, 0.01f) << inDb;
    }
    EXPECT_NE(curveOf(-20.0f, 4.0f), a);
    EXPECT_NE(curveOf(-30.0f, 2.0f), a);
}

// The look-ahead delays the whole output by exactly the reported latency: the same impulse with
// and without look-ahead gives the same output, shifted (split mode's crossover is not a pure delay).
TEST(DeesserModuleTest, LookaheadIsTheReportedAndMeasuredLatencyInBothModes)
{
    for (float mode : {0.0f, 1.0f}) {
        SCOPED_TRACE(mode);
        Planar in = constant(4800, 0.0f);
        in.l[100] = in.r[100] = 0.5f;
        std::vector<float> outs[2];
        uint32_t latency[2] = {};
        for (int withLookahead = 0; withLookahead < 2; ++withLookahead) {
            Handle h = create("oss.deesser", 48000, 512);
            set(h.get(), "mode", mode);
            set(h.get(), "sla", withLookahead ? 5.0f : 0.0f);
            set(h.get(), "thresh", 1.0f);
            prime(h.get(), 512);
            latency[withLookahead] = parv_lsp_latency(h.get());
            outs[withLookahead] = run(h.get(), in, nullptr, 512).l;
        }
        EXPECT_EQ(latency[0], 0u);
        ASSERT_EQ(latency[1], 240u);
        if (mode == 0.0f) {
            EXPECT_EQ(argPeak(outs[1]), 340u);
        }
        for (size_t i = 0; i + 240 < outs[0].size(); ++i) {
            ASSERT_NEAR(outs[1][i + 240], outs[0][i], 1e-6f) << i;
        }
    }
}

} // namespace
