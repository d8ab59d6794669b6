// The soft clipper: its curve, its refusals, the constant 64-frame latency of every factor, the
// aliasing that oversampling removes, click-free factor switches and the real-time rule.

#include "effects/SoftClipProcessor.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

using parv::effects::SoftClipProcessor;
using parv::effects::SoftClipSettings;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint32_t kFactors[] = {1, 2, 4, 8};

// Only the factor and the drive are set; the other fields keep their defaults, so a test changes
// just what it is about.
SoftClipSettings at(std::uint32_t factor, float driveDb = 0.0f)
{
    SoftClipSettings s;
    s.oversample = factor;
    s.driveDb = driveDb;
    return s;
}

// A processor configured and reset, so the settings hold from the first frame.
std::unique_ptr<SoftClipProcessor> ready(const SoftClipSettings &s, int rate = 48000)
{
    auto p = std::make_unique<SoftClipProcessor>(rate);
    EXPECT_TRUE(p->configure(s));
    p->reset();
    return p;
}

// Left channel output for a mono input on both channels.
std::vector<float> run(SoftClipProcessor &p, const std::vector<float> &in)
{
    std::vector<float> out(in.size());
    for (std::size_t n = 0; n < in.size(); ++n) {
        // process overwrites its arguments, so it gets copies and the input stays intact for
        // comparison.
        float l = in[n], r = in[n];
        p.process(l, r);
        out[n] = l;
    }
    return out;
}

TEST(SoftClipProcessor, TransferCurve)
{
    struct Case {
        float x, ceiling, knee, want;
    };
    // With ceiling 1 and knee 0.5 the curve stays straight up to 0.5, so 0.4 and 0.5 come back as
    // they are. Knee 0 is a plain clamp. A non-finite input, or a ceiling or knee out of range,
    // gives 0, while a knee of -0.0 counts as 0.
    const Case cases[] = {
        {0.4f, 1.0f, 0.5f, 0.4f},   {0.5f, 1.0f, 0.5f, 0.5f},    {-0.4f, 1.0f, 0.5f, -0.4f},
        {1.5f, 1.0f, 0.0f, 1.0f},   {-1.5f, 0.5f, 0.0f, -0.5f},  {0.3f, 0.5f, 0.0f, 0.3f},
        {0.5f, 100.0f, 0.5f, 0.0f}, {0.5f, 1e-7f, 0.5f, 0.0f},   {0.5f, kNaN, 0.5f, 0.0f},
        {kNaN, 1.0f, 0.5f, 0.0f},   {kInf, 1.0f, 0.5f, 0.0f},    {0.5f, 1.0f, 1.5f, 0.0f},
        {0.5f, 1.0f, -0.1f, 0.0f},  {0.5f, 1.0f, kNaN, 0.0f},    {0.5f, 1.0f, -0.0f, 0.5f},
        // Above the knee: t + c·k·tanh((|x| - t)/(c·k)).
        {0.75f, 1.0f, 0.5f, float(0.5 + 0.5 * std::tanh(0.5))}, {-2.0f, 0.5f, 1.0f, float(-0.5 * std::tanh(4.0))},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(SoftClipProcessor::transfer(c.x, c.ceiling, c.knee), c.want, 1e-6f)
            << c.x << " " << c.ceiling << " " << c.knee;

    // Far above the knee the curve reaches its ceiling and never passes it.
    EXPECT_NEAR(SoftClipProcessor::transfer(10.0f, 1.0f, 0.5f), 1.0f, 1e-6f);
    // These bounds have no tolerance on purpose: float rounding must not lift the result even one
    // step above the ceiling.
    for (float c : {0.063f, 0.3f, 0.7f, 1.0f})
        for (float k : {0.01f, 0.3f, 0.5f, 0.9f, 1.0f})
            for (float x : {1.0f, 3.0f, 50.0f, 1e30f}) {
                EXPECT_LE(SoftClipProcessor::transfer(x, c, k), c);
                EXPECT_GE(SoftClipProcessor::transfer(-x, c, k), -c);
            }
}

// The curve as first written, each check and product per point: the frame's shared form must give its bits.
float plainTransfer(float x, float c, float k)
{
    if (!std::isfinite(x) || !std::isfinite(c) || c < 1e-6f || c > 64.0f || !(std::isfinite(k) && k >= 0.0f && k <= 1.0f))
        return 0.0f;
    // Negative zero compares equal to 0, so both zeros lead to the hard clamp.
    if (k == 0.0f)
        return std::clamp(x, -c, c);
    // The straight part ends at t, and c * k is the room left for the tanh. Ceiling 1 and knee 0.5
    // give t = 0.5, so an input of 0.75 becomes 0.5 + 0.5 * tanh(0.5), about 0.731.
    const float t = (1.0f - k) * c;
    const float a = std::abs(x);
    if (a <= t)
        return x;
    // The sum can round to slightly more than c once tanh reaches 1, so min holds it at the
    // ceiling.
    const float y = std::min(t + c * k * std::tanh((a - t) / (c * k)), c);
    return std::copysign(y, x);
}

TEST(SoftClipProcessor, TransferGivesThePlainCurvesBits)
{
    // The list includes both signed zeros, the smallest and largest accepted ceilings, a ceiling
    // just too large, a subnormal and the non-finite values.
    const float specials[] = {0.0f, -0.0f, 1e-6f, 64.0f, 64.5f, 1e-45f, 1.0f, kNaN, kInf, -kInf};
    std::mt19937 random(11);
    std::uniform_real_distribution<float> wide(-4.0f, 4.0f), unit(0.0f, 1.0f);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        // The strides 10, 7 and 5 differ, so special values meet random ones as well as each
        // other. At i = 70, for example, the input is NaN, the ceiling 0 and the knee 64.5.
        const float x = i % 10 == 0 ? specials[(i / 10) % 10] : wide(random);
        const float c = i % 7 == 0 ? specials[(i / 7) % 10] : unit(random) * 2.0f;
        const float k = i % 5 == 0 ? specials[(i / 5) % 10] : i % 3 == 0 ? 0.0f : unit(random);
        const float got = SoftClipProcessor::transfer(x, c, k), want = plainTransfer(x, c, k);
        // Comparing bits tells -0.0 from 0.0, which a float comparison would treat as equal.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
            << "x " << x << " ceiling " << c << " knee " << k;
        // Counts the points where the curve really changed the input. Without this the test could
        // pass on refusals and straight pass-through alone.
        compared += std::fabs(want) > 0.0f && std::fabs(want) != std::fabs(x);
    }
    EXPECT_GT(compared, 1000) << "too few points above the knee";
}

TEST(SoftClipProcessor, RefusedSettingsChangeNothing)
{
    struct Case {
        SoftClipSettings settings;
        bool accepted;
    };
    // The field is a pointer to member, so one helper can set any float setting on top of the
    // defaults.
    auto edit = [](auto field, float value) {
        SoftClipSettings s;
        s.*field = value;
        return s;
    };
    const Case cases[] = {
        {at(3), false},  {at(16), false}, {at(0), false}, {at(1), true}, {at(8), true},
        {edit(&SoftClipSettings::ceilingDb, 0.5f), false},  {edit(&SoftClipSettings::ceilingDb, -0.0f), true},
        {edit(&SoftClipSettings::ceilingDb, -24.0f), true}, {edit(&SoftClipSettings::ceilingDb, -24.5f), false},
        {edit(&SoftClipSettings::driveDb, 36.0f), true},    {edit(&SoftClipSettings::driveDb, 36.5f), false},
        {edit(&SoftClipSettings::driveDb, -24.5f), false},  {edit(&SoftClipSettings::driveDb, kNaN), false},
        {edit(&SoftClipSettings::knee, 0.0f), true},        {edit(&SoftClipSettings::knee, 1.01f), false},
        {edit(&SoftClipSettings::knee, -0.1f), false},      {edit(&SoftClipSettings::wet, 1.0f), true},
        {edit(&SoftClipSettings::wet, kInf), false},        {edit(&SoftClipSettings::outputDb, 12.0f), true},
        {edit(&SoftClipSettings::outputDb, 12.5f), false},  {edit(&SoftClipSettings::outputDb, kNaN), false},
    };
    for (const Case &c : cases) {
        SoftClipProcessor p(48000);
        // Each case starts from settings already accepted, so a refusal has something to preserve,
        // and a drive of 6 dB that no case uses makes a partial change visible.
        SoftClipSettings before = at(2, 6.0f);
        ASSERT_TRUE(p.configure(before));
        EXPECT_EQ(p.configure(c.settings), c.accepted)
            << c.settings.oversample << " " << c.settings.driveDb << " " << c.settings.ceilingDb;
        // The settings are read before a frame is processed: settings() must give the accepted
        // request at once, even if the sound is still to follow.
        const SoftClipSettings &kept = p.settings();
        const SoftClipSettings &want = c.accepted ? c.settings : before;
        EXPECT_EQ(kept.oversample, want.oversample);
        EXPECT_EQ(kept.driveDb, want.driveDb);
        EXPECT_EQ(kept.ceilingDb, want.ceilingDb);
    }
}

TEST(SoftClipProcessor, BypassDelaysExactlySixtyFourFramesAtEveryFactor)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-2.0f, 2.0f);
    std::vector<float> in(1000);
    for (float &x : in)
        x = sample(random);
    for (std::uint32_t f : kFactors) {
        // A drive of 24 dB and inputs up to 2.0 would be clipped audibly if the bypass still ran
        // the curve. Exact equality asks for a pure delay.
        SoftClipSettings s = at(f, 24.0f);
        s.enabled = false;
        auto p = ready(s);
        const std::vector<float> out = run(*p, in);
        for (std::size_t n = 0; n < in.size(); ++n)
            ASSERT_EQ(out[n], n < 64 ? 0.0f : in[n - 64]) << "factor " << f << " frame " << n;
        EXPECT_EQ(p->latencyFrames(), 64);
        EXPECT_EQ(p->tailFrames(), 128);
    }
}

TEST(SoftClipProcessor, QuietSignalsPassUnchangedSixtyFourFramesLate)
{
    for (std::uint32_t f : kFactors) {
        // An impulse peaks at frame 64.
        auto p = ready(at(f));
        std::vector<float> impulse(256, 0.0f);
        impulse[0] = 0.1f;
        const std::vector<float> out = run(*p, impulse);
        // The peak is sought by magnitude, because the filters' ringing can also swing negative.
        const auto peak = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
        EXPECT_EQ(peak - out.begin(), 64) << "factor " << f;
        EXPECT_NEAR(*peak, 0.1f, 0.002f) << "factor " << f;

        // A quiet 1 kHz tone comes out as it went in, only later: the filters are flat in the band.
        p = ready(at(f));
        std::vector<float> tone(4800);
        for (std::size_t n = 0; n < tone.size(); ++n)
            tone[n] = 0.1f * float(std::sin(2.0 * std::numbers::pi * 1000.0 * double(n) / 48000.0));
        const std::vector<float> delayed = run(*p, tone);
        // The comparison starts at frame 200, past the 64 frames of latency and the 128 frames of
        // tail, so the filters' start on silence does not count.
        for (std::size_t n = 200; n < tone.size(); ++n)
            ASSERT_NEAR(delayed[n], tone[n - 64], 2e-4f) << "factor " << f << " frame " << n;
    }
}

// The largest spectral component, in dB, that is neither DC nor a harmonic of the 9 kHz tone below
// Nyquist: what the clipper folded back. Rectangular window over whole periods (16 frames hold 3).
double largestAliasDb(std::uint32_t factor)
{
    // The 4800 frames hold 900 whole periods of 9 kHz and give bins 10 Hz apart, so the tone falls
    // exactly on bin 900 and does not leak into its neighbours. The first 2048 frames are dropped
    // to let the filters settle.
    const int rate = 48000, n = 4800, settle = 2048;
    auto p = ready(at(factor, 24.0f));
    std::vector<float> in(settle + n);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.5f * float(std::sin(2.0 * std::numbers::pi * 9000.0 * double(i) / rate));
    const std::vector<float> out = run(*p, in);
    double worst = 0.0;
    for (int bin = 1; bin < n / 2; ++bin) {
        const double hz = double(bin) * rate / n;
        // Skips the tone and its second harmonic with two bins on either side. The third harmonic
        // at 27 kHz lies above Nyquist and folds back to 48 - 27 = 21 kHz, where it is counted.
        if (std::abs(hz - 9000.0) < 30.0 || std::abs(hz - 18000.0) < 30.0)
            continue;
        // Goertzel at this bin.
        const double w = 2.0 * std::numbers::pi * bin / n, c = 2.0 * std::cos(w);
        double s1 = 0.0, s2 = 0.0;
        for (int i = 0; i < n; ++i) {
            const double s0 = out[settle + i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        // Rounding can leave a tiny negative power, whose root would be NaN, so it is held at 0.
        // The factor 2 / n turns the bin's magnitude into the amplitude of a sine.
        worst = std::max(worst, 2.0 * std::sqrt(std::max(power, 0.0)) / n);
    }
    // The small addend keeps the logarithm finite when no alias is found.
    return 20.0 * std::log10(worst + 1e-30);
}

TEST(SoftClipProcessor, OversamplingRemovesAliasing)
{
    // 24 dB is a gain of about 15.8, so the 0.5 tone reaches the curve with a peak near 7.9, far
    // above the ceiling.
    const double plain = largestAliasDb(1), eightfold = largestAliasDb(8);
    // Driven 24 dB into the knee, a 9 kHz tone folds its odd harmonics back at the plain rate.
    EXPECT_GT(plain, -40.0);
    EXPECT_LE(eightfold, plain - 20.0) << "1x " << plain << " dB, 8x " << eightfold << " dB";
}

TEST(SoftClipProcessor, FactorSwitchFadesTheWetPartOnlyAndNeverClicks)
{
    // wet 0.5 on a steady 0.25 below the knee: out = 0.125 + 0.125·level, so the dry half shows through.
    SoftClipSettings s = at(4);
    s.wet = 0.5f;
    // Inverts that formula: an output of 0.25 means level 1 and 0.125 means level 0.
    auto level = [](float out) { return (out - 0.125f) / 0.125f; };
    for (int rate : {44100, 48000, 96000}) {
        // This is 352.8, 384 and 768 frames for the three rates; the fraction at 44100 Hz is why
        // the checks below round up.
        const float fade = 0.008f * float(rate); // frames of each 8 ms fade
        SoftClipSettings from = s;
        auto p = ready(from, rate);
        // A long constant input fills the delay lines first, so only the fade can move the output
        // afterwards.
        std::vector<float> held(2000, 0.25f);
        run(*p, held);
        from.oversample = 8;
        ASSERT_TRUE(p->configure(from));
        const std::vector<float> out = run(*p, std::vector<float>(std::size_t(3 * fade) + 400, 0.25f));
        int firstSilent = -1, silent = 0, full = -1;
        for (int n = 0; n < int(out.size()); ++n) {
            ASSERT_GE(out[n], 0.125f - 1e-6f) << rate << " " << n; // the dry half never drops
            if (level(out[n]) < 1e-6f) {
                firstSilent = firstSilent < 0 ? n : firstSilent;
                ++silent;
            }
            // Looks for full level only after the muted stretch, since the output is also near
            // full level before the fade. At 48 kHz silence begins near frame 383 and full level
            // returns near 383 + 129 + 383 = 895.
            if (full < 0 && firstSilent >= 0 && n > firstSilent + 129 && level(out[n]) > 1.0f - 1e-5f)
                full = n;
        }
        // Out over 8 ms in equal steps, 128 frames (and the one that reached zero) muted, back in over 8 ms.
        EXPECT_NEAR(firstSilent, std::ceil(fade) - 1, 1) << rate;
        EXPECT_EQ(silent, 129) << rate;
        EXPECT_NEAR(full - (firstSilent + 129), std::ceil(fade) - 1, 2) << rate;
        // The loop stops before the frame that reaches zero, because that last step can be a
        // partial one: at 44100 Hz, 352 steps leave 0.8 of a step.
        for (int n = 1; n < firstSilent; ++n)
            ASSERT_NEAR(level(out[n - 1]) - level(out[n]), 1.0f / fade, 2e-4f) << rate << " " << n;
        EXPECT_NEAR(out.back(), 0.25f, 1e-5f) << rate;
    }
    const float fade = 384.0f; // at 48 kHz
    {
        // Going back to the running factor mid-fade turns the fade round: no silence at all.
        s.oversample = 4;
        auto p = ready(s);
        run(*p, std::vector<float>(2000, 0.25f));
        s.oversample = 2;
        ASSERT_TRUE(p->configure(s));
        const std::vector<float> down = run(*p, std::vector<float>(100, 0.25f));
        s.oversample = 4;
        ASSERT_TRUE(p->configure(s));
        const std::vector<float> back = run(*p, std::vector<float>(200, 0.25f));
        // After 100 of 384 frames the level is 1 - 100 / 384 = 0.74. The way back starts from
        // there, so the lowest output must stay above level 0.7, and 200 frames are enough to
        // reach full level.
        EXPECT_NEAR(level(down.back()), 1.0f - 100.0f / fade, 1e-3f);
        EXPECT_GT(*std::min_element(back.begin(), back.end()), 0.125f + 0.125f * 0.7f);
        EXPECT_NEAR(level(back.back()), 1.0f, 1e-5f);
    }
    {
        // A reset applies the stored factor at once.
        s.oversample = 8;
        auto p = ready(at(4));
        ASSERT_TRUE(p->configure(s));
        p->reset();
        // A fade out would still be under way after 200 frames, at level 1 - 200 / 384 = 0.48 and
        // an output near 0.185, so 0.25 shows that none took place.
        const std::vector<float> out = run(*p, std::vector<float>(200, 0.25f));
        EXPECT_NEAR(out.back(), 0.25f, 1e-5f);
    }
}

TEST(SoftClipProcessor, OutputStaysFiniteWithinSixtyFour)
{
    for (std::uint32_t f : kFactors) {
        // With wet at 0 the dry path alone is heard, raised by 12 dB or about 4 times. An input of
        // 60 would come out near 239, so the limit of 64 has to act behind the mix.
        SoftClipSettings s = at(f, 36.0f);
        s.ceilingDb = 0.0f;
        s.knee = 0.0f;
        s.wet = 0.0f;
        s.outputDb = 12.0f;
        auto p = ready(s);
        const float inputs[] = {kNaN, kInf, -kInf, 1e30f, -100.0f, 60.0f};
        for (int n = 0; n < 200; ++n) {
            // The right channel runs three inputs ahead, so the two channels get different
            // extremes in the same frame, such as NaN on the left and 1e30 on the right.
            float l = inputs[n % 6], r = inputs[(n + 3) % 6];
            p->process(l, r);
            ASSERT_TRUE(std::isfinite(l) && std::abs(l) <= 64.0f) << f << " " << n;
            ASSERT_TRUE(std::isfinite(r) && std::abs(r) <= 64.0f) << f << " " << n;
        }
    }
}

TEST(SoftClipProcessor, FilterBanks)
{
    const auto &banks = SoftClipProcessor::filterBanks();
    for (int b = 0; b < 3; ++b) {
        const auto &bank = banks[b];
        EXPECT_EQ(bank.factor, 2 << b);
        // Phase 0 is a plain delay of 32 samples.
        for (int k = 0; k < 65; ++k)
            EXPECT_NEAR(bank.phases[0][k], k == 32 ? 1.0 : 0.0, 1e-12) << k;
        // The decimator has 64 * factor + 1 taps, with the centre at 32 * factor. That is 32
        // frames at the base rate for any factor, and with the 32 samples of phase 0 it makes the
        // constant latency of 64.
        const double centre = bank.decimator[32 * bank.factor];
        EXPECT_GT(centre, 0.0);
        // Mirrored taps give a linear phase, so all frequencies are delayed alike.
        for (int k = 0; k <= 64 * bank.factor; ++k)
            EXPECT_NEAR(bank.decimator[k], bank.decimator[64 * bank.factor - k], 1e-15);
    }
    // The factor-2 decimator is a half-band filter: every second tap from the centre is zero.
    for (int k = 2; k <= 64; k += 2)
        EXPECT_NEAR(banks[0].decimator[64 + k], 0.0, 1e-12) << k;
}

TEST(SoftClipProcessor, AudioPathNeitherAllocatesNorLocks)
{
    SoftClipProcessor p(96000);
    parv::testing::RealtimeGuard guard;
    // Each run of 2000 frames is longer than a whole switch at 96 kHz, 768 + 129 + 768 = 1665
    // frames, so both fades and the muted stretch pass under the guard. configure, clearWet and
    // reset are held to the same rule.
    for (std::uint32_t f : {8u, 1u, 2u, 4u, 8u}) {
        SoftClipSettings s = at(f, 12.0f);
        p.configure(s);
        for (int n = 0; n < 2000; ++n) {
            float l = std::sin(0.01f * n), r = std::cos(0.03f * n);
            p.process(l, r);
        }
        p.clearWet();
        p.reset();
    }
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}

} // namespace
