// "oss.autogain" through the C interface, with libebur128 as the loudness oracle: its K-weighted
// meter, how it reaches the desired level, the maximum amplification and the silence hold.

#include "ModuleHarness.h"
#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#ifdef PARV_HAVE_EBUR128
#include <ebur128.h>
#endif

using namespace parv::lsp::test;

namespace {

// Pink noise (Kellet's filter of white noise), stereo, uncorrelated channels.
Planar pinkNoise(size_t n, uint32_t seed)
{
    Planar out{std::vector<float>(n), std::vector<float>(n)};
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    for (std::vector<float>* ch : {&out.l, &out.r}) {
        float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        for (float& v : *ch) {
            const float w = white(random);
            b0 = 0.99886f * b0 + w * 0.0555179f;
            b1 = 0.99332f * b1 + w * 0.0750759f;
            b2 = 0.96900f * b2 + w * 0.1538520f;
            b3 = 0.86650f * b3 + w * 0.3104856f;
            b4 = 0.55000f * b4 + w * 0.5329522f;
            b5 = -0.7616f * b5 - w * 0.0168980f;
            v = (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f) * 0.11f;
            b6 = w * 0.115926f;
        }
    }
    return out;
}

float dbOf(float gain) { return 20.0f * std::log10(std::max(gain, 1e-12f)); }

#ifdef PARV_HAVE_EBUR128

struct Meter {
    ebur128_state* state;
    Meter() : state(ebur128_init(2, 48000, EBUR128_MODE_M | EBUR128_MODE_I)) {}
    ~Meter() { ebur128_destroy(&state); }
    void add(const Planar& p, size_t from, size_t to)
    {
        std::vector<float> interleaved;
        for (size_t i = from; i < to; ++i) {
            interleaved.push_back(p.l[i]);
            interleaved.push_back(p.r[i]);
        }
        ebur128_add_frames_float(state, interleaved.data(), to - from);
    }
    double momentary()
    {
        double v = 0;
        ebur128_loudness_momentary(state, &v);
        return v;
    }
    double integrated()
    {
        double v = 0;
        ebur128_loudness_global(state, &v);
        return v;
    }
};

// Pink noise scaled to the given integrated loudness.
Planar pinkAt(double lufs, size_t n, uint32_t seed)
{
    Planar p = pinkNoise(n, seed);
    Meter m;
    m.add(p, 0, n);
    const float k = float(std::pow(10.0, (lufs - m.integrated()) / 20.0));
    for (size_t i = 0; i < n; ++i) {
        p.l[i] *= k;
        p.r[i] *= k;
    }
    return p;
}

TEST(AutogainModuleTest, KWeightedMeterFollowsMomentaryLoudness)
{
    const size_t n = 96000;
    const Planar signals[] = {pinkAt(-30.0, n, 3), planar(sine(1000.0, 48000.0, n, 0.1f), sine(1000.0, 48000.0, n, 0.05f)),
                              planar(sine(60.0, 48000.0, n, 0.3f), sine(60.0, 48000.0, n, 0.3f)),
                              planar(sine(9000.0, 48000.0, n, 0.2f), std::vector<float>(n, 0.0f))};
    for (const Planar& s : signals) {
        Handle h = create("oss.autogain", 48000, 480);
        ASSERT_NE(h, nullptr);
        set(h.get(), "weight", 5);
        set(h.get(), "lperiod", 400);
        prime(h.get(), 480);
        Meter m;
        run(h.get(), s, nullptr, 480, [&](size_t done) {
            m.add(s, done - 480, done);
            if (done % 24000 == 0 && done >= 48000) {
                EXPECT_NEAR(dbOf(get(h.get(), "m_in_l")), m.momentary(), 0.2) << "at frame " << done;
            }
        });
    }
}

// Steady gain in dB read from the meter after the run.
struct Outcome {
    float gainDb;
    double outputLufs;
};

Outcome runAutogain(const Planar& in, std::initializer_list<std::pair<const char*, float>> settings)
{
    Handle h = create("oss.autogain", 48000, 480);
    EXPECT_NE(h, nullptr);
    for (const auto& [id, v] : settings)
        set(h.get(), id, v);
    prime(h.get(), 480);
    const Planar out = run(h.get(), in, nullptr, 480);
    Meter m;
    m.add(out, out.size() - 96000, out.size());
    return {dbOf(get(h.get(), "m_g")), m.integrated()};
}

TEST(AutogainModuleTest, ReachesTheDesiredLevelAndStopsAtTheMaximumAmplification)
{
    const Planar quiet = pinkAt(-35.0, 48000 * 24, 5);
    // Library defaults: target -23 LUFS, 2 dB per 2 s of growth, no cap.
    const Outcome free = runAutogain(quiet, {});
    EXPECT_NEAR(free.outputLufs, -23.0, 0.5);
    EXPECT_NEAR(free.gainDb, 12.0, 0.6);
    // The product's patch caps the amplification at 6 dB.
    const Outcome capped = runAutogain(quiet, {{"max_on", 1}, {"max_amp", 6}, {"silence", -50}, {"drift", 6},
                                               {"vgrow_l", 2}, {"tgrow_l", 1000}, {"vgrow_s", 1}, {"tgrow_s", 250}});
    EXPECT_NEAR(capped.gainDb, 6.0, 0.05);
    EXPECT_NEAR(capped.outputLufs, -29.0, 0.5);
}

TEST(AutogainModuleTest, GainHoldsBelowTheSilenceLevel)
{
    // Quiet below "silence": nothing moves.
    EXPECT_NEAR(runAutogain(pinkAt(-65.0, 48000 * 5, 7), {}).gainDb, 0.0, 0.01);

    // After rising on a quiet passage, the gain stays where it was through silence.
    Handle h = create("oss.autogain", 48000, 480);
    prime(h.get(), 480);
    run(h.get(), pinkAt(-35.0, 48000 * 6, 9), nullptr, 480);
    const float before = dbOf(get(h.get(), "m_g"));
    EXPECT_GT(before, 4.0f);
    run(h.get(), pinkAt(-75.0, 48000 * 4, 11), nullptr, 480);
    // Only while the 400 ms window still remembers the noise may it grow, at 1 dB/s.
    EXPECT_NEAR(dbOf(get(h.get(), "m_g")), before, 0.45f);
}

#endif

} // namespace
