// "oss.limiter" through the C interface, driven the way the mix limiter drives it.

#include "ModuleHarness.h"
#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace parv::lsp::test;

namespace {

constexpr float kCeiling = 0.8912509f; // -1 dB

// Peak of the band-limited signal between samples: 8 points per sample by windowed-sinc
// interpolation over +-48 samples, computed directly (independent of the library's filters).
float truePeak(const std::vector<float>& x, size_t from)
{
    float best = 0.0f;
    const int half = 48;
    for (size_t n = from + half; n + half < x.size(); ++n) {
        for (int k = 0; k < 8; ++k) {
            const double frac = double(k) / 8.0;
            double acc = 0.0;
            for (int j = -half + 1; j <= half; ++j) {
                const double t = double(j) - frac;
                const double sinc = t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
                const double w = 0.5 + 0.5 * std::cos(M_PI * t / double(half));
                acc += double(x[n + j]) * sinc * w;
            }
            best = std::max(best, float(std::fabs(acc)));
        }
    }
    return best;
}

// Near-quarter-rate tones whose peaks fall between samples, over noise: the signal a sample-peak
// limiter lets through too loud.
Planar truePeakHeavy(size_t n)
{
    Planar s{noise(n, 0.2f, 3), noise(n, 0.2f, 9)};
    // Programme material has next to nothing at the very top of the band: soften the noise there.
    for (std::vector<float>* v : {&s.l, &s.r})
        for (size_t i = n - 1; i > 0; --i)
            (*v)[i] = 0.5f * ((*v)[i] + (*v)[i - 1]);
    const std::vector<float> a = sine(11997.0, 48000.0, n, 1.6f, M_PI / 4);
    const std::vector<float> b = sine(9001.0, 48000.0, n, 0.9f);
    for (size_t i = 0; i < n; ++i) {
        s.l[i] += a[i] + 0.3f * b[i];
        s.r[i] += b[i] - 0.5f * a[i];
    }
    return s;
}

Handle mixLimiter(float lookaheadMs, float releaseMs, bool truePeak)
{
    Handle h = create("oss.limiter");
    EXPECT_NE(h, nullptr);
    set(h.get(), "th", kCeiling);
    set(h.get(), "boost", 0.0f);
    set(h.get(), "lk", lookaheadMs);
    set(h.get(), "rt", releaseMs);
    set(h.get(), "alr_rt", releaseMs);
    set(h.get(), "ovs", truePeak ? 22.0f : 0.0f);
    prime(h.get());
    return h;
}

} // namespace

TEST(LimiterModuleTest, MixLimiterHoldsItsCeilingAndTruePeakModeHoldsItBetweenSamples)
{
    const Planar in = truePeakHeavy(24000);
    for (bool tp : {false, true}) {
        Handle h = mixLimiter(5.0f, 20.0f, tp);
        // Level regulation off, so that the peak stage alone meets the peaks.
        set(h.get(), "alr", 0.0f);
        float deepest = 1.0f;
        const Planar out = run(h.get(), in, nullptr, 240, [&](size_t) {
            deepest = std::min({deepest, get(h.get(), "grlm_l"), get(h.get(), "grlm_r")});
        });
        const size_t settle = 4800;
        EXPECT_LE(peak(out.l.data(), out.size()), kCeiling * 1.0001f) << tp;
        EXPECT_LE(peak(out.r.data(), out.size()), kCeiling * 1.0001f) << tp;
        EXPECT_LT(deepest, 0.7f);
        const float tpl = truePeak(out.l, settle);
        if (tp)
            EXPECT_LE(toDb(tpl / kCeiling), 0.1f);
        else
            EXPECT_GT(toDb(tpl / kCeiling), 0.5f); // what the true-peak mode is for
    }
}

// Latency reported equals latency measured in every oversampling family.
TEST(LimiterModuleTest, ReportedLatencyIsMeasuredForEachOversampling)
{
    const float modes[] = {0.0f, 5.0f, 10.0f, 11.0f, 16.0f, 21.0f, 22.0f};
    for (float ovs : modes) {
        Handle h = create("oss.limiter");
        set(h.get(), "ovs", ovs);
        set(h.get(), "lk", 2.0f);
        set(h.get(), "th", 1.0f);
        set(h.get(), "boost", 0.0f);
        Planar in = constant(4800, 0.0f);
        in.l[1000] = 0.5f;
        in.r[1000] = -0.25f;
        const Planar out = run(h.get(), in);
        const uint32_t latency = parv_lsp_latency(h.get());
        EXPECT_GE(latency, 96u);
        EXPECT_EQ(argPeak(out.l), 1000 + latency) << "ovs " << ovs;
        EXPECT_EQ(argPeak(out.r), 1000 + latency) << "ovs " << ovs;
        EXPECT_EQ(parv_lsp_tail(h.get()), 0);
    }
}

TEST(LimiterModuleTest, ResetAfterHardLimitingStartsAtUnityWithAnEmptyLookahead)
{
    Handle h = mixLimiter(5.0f, 20.0f, false);
    run(h.get(), constant(4800, 4.0f));
    EXPECT_LT(get(h.get(), "grlm_l"), 0.25f);
    ASSERT_EQ(parv_lsp_reset(h.get()), 1);
    const Planar out = run(h.get(), constant(960, 0.1f));
    const uint32_t latency = parv_lsp_latency(h.get());
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_FLOAT_EQ(out.l[i], i < latency ? 0.0f : 0.1f) << i;
    EXPECT_FLOAT_EQ(get(h.get(), "grlm_l"), 1.0f);
}

// Threshold, gain and bypass changes between blocks glide; a block-to-block step would click.
TEST(LimiterModuleTest, ParameterChangesBetweenBlocksHaveNoZipperSteps)
{
    struct Change {
        const char* id;
        float from, to;
    };
    const Change changes[] = {{"th", 1.0f, 0.25f}, {"g_out", 1.0f, 0.25f}, {"g_in", 0.5f, 2.0f}, {"bypass", 0.0f, 1.0f}};
    for (const Change& c : changes) {
        Handle h = create("oss.limiter");
        set(h.get(), "th", 0.5f);
        set(h.get(), "alr", 0.0f);
        set(h.get(), c.id, c.from);
        prime(h.get());
        const Planar in = planar(sine(50.0, 48000.0, 9600, 0.8f), sine(50.0, 48000.0, 9600, 0.8f));
        Planar first{std::vector<float>(in.l.begin(), in.l.begin() + 4800), std::vector<float>(in.r.begin(), in.r.begin() + 4800)};
        Planar second{std::vector<float>(in.l.begin() + 4800, in.l.end()), std::vector<float>(in.r.begin() + 4800, in.r.end())};
        const Planar a = run(h.get(), first);
        set(h.get(), c.id, c.to);
        const Planar b = run(h.get(), second);
        float step = std::fabs(b.l[0] - a.l.back());
        for (size_t i = 1; i < b.size(); ++i)
            step = std::max(step, std::fabs(b.l[i] - b.l[i - 1]));
        // A 50 Hz tone of 0.8 (1.6 after the larger input gain) moves at most 0.011 per sample; a
        // gain switched at the block edge would jump by a few tenths.
        EXPECT_LT(step, 0.015f) << c.id;
    }
}

TEST(LimiterModuleTest, EveryModeAndOversamplingKeepsTheCeilingAtEveryRate)
{
    for (uint32_t rate : {44100u, 96000u}) {
        const Planar in = truePeakHeavy(rate / 4);
        for (int mode = 0; mode < 12; mode += 1) {
            const float ovs = float((mode * 7) % 23);
            Handle h = create("oss.limiter", rate, 512);
            ASSERT_NE(h, nullptr);
            set(h.get(), "mode", float(mode));
            set(h.get(), "ovs", ovs);
            set(h.get(), "th", 0.5f);
            set(h.get(), "boost", 0.0f);
            prime(h.get(), 512);
            const Planar out = run(h.get(), in, nullptr, 512);
            // Whole-signal oversampling ends in a reconstruction filter, which may ring a little.
            const float tolerance = ovs >= 11.0f && ovs <= 20.0f ? 1.06f : 1.0001f;
            EXPECT_LE(peak(out.l.data(), out.size()), 0.5f * tolerance) << "mode " << mode << " ovs " << ovs;
        }
    }
}
