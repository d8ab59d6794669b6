// The resonance suppressor's notch cascade: the four-lane form gives the plain form's bits, frame by frame,
// through redesigns, crossfades and depths that rise and fall; and both follow the notches written out
// directly (each channel's biquad, the crossfade blending old and new outputs, x + depth·(notch - x)).

#include "effects/ResonanceCascade.h"
#include "effects/VoiceModule.h"

#include <parv/CpuFeatures.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

using namespace parv::effects;

namespace {

constexpr int kRate = 48000;

struct Cascade {
    std::array<ResonanceBand, 8> bands{};
    ResonanceGlides glides;
};

// One channel's biquad and band, as written: y = b0·x + s1; s1 = b1·x - a1·y + s2; s2 = b2·x - a2·y.
struct DirectNotch {
    std::array<double, 5> c{1.0, 0.0, 0.0, 0.0, 0.0};
    std::array<std::array<double, 2>, 2> s{}; // [channel][state]

    double run(int channel, double x)
    {
        auto &state = s[std::size_t(channel)];
        const double y = c[0] * x + state[0];
        state[0] = c[1] * x - c[3] * y + state[1];
        state[1] = c[2] * x - c[4] * y;
        return std::fabs(y) < 1e-30 ? 0.0 : y;
    }
};

struct DirectBand {
    DirectNotch now, before;
    bool placed = false;
};

bool sameBits(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

} // namespace

TEST(ResonanceCascade, WideFormGivesThePlainFormsBitsAndBothFollowTheDirectNotches)
{
    const ResonanceCascade plain = resonanceCascade(false), wide = resonanceCascade(true);
    if (parv::cpuHasAvx())
        EXPECT_NE(plain, wide);
    ResonanceRates rates;
    rates.attack = float(1.0 - std::exp(-1.0 / (0.002 * kRate)));
    rates.release = float(1.0 - std::exp(-1.0 / (0.05 * kRate)));
    rates.fadeStep = float(1.0 / (0.008 * kRate));

    Cascade a, b;
    std::array<DirectBand, 8> direct{};
    std::array<float, 8> depth{}, crossfade{1, 1, 1, 1, 1, 1, 1, 1};
    std::uint32_t seed = 7;
    const auto random = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return double(seed >> 8) / double(1u << 24);
    };
    double worst = 0.0;
    for (int frame = 0; frame < 20000; ++frame) {
        if (frame % 256 == 0) {
            // Bands 0 to 6 move now and then (band 7 stays unplaced); targets change.
            for (std::size_t k = 0; k + 1 < 8; ++k) {
                if (random() < 0.6) {
                    const double f = 100.0 * std::pow(150.0, random()), q = 2.0 + 14.0 * random();
                    const auto c = parv::VoiceModule::coefficients(5, f, q, 0.0, kRate);
                    for (Cascade *x : {&a, &b}) {
                        x->bands[k].notch.redesign(c);
                        x->glides.crossfade[k] = x->bands[k].frequency > 0.0f ? 0.0f : 1.0f;
                        x->bands[k].frequency = float(f);
                    }
                    crossfade[k] = direct[k].placed ? 0.0f : 1.0f;
                    direct[k].before = direct[k].now;
                    direct[k].now = DirectNotch{c, {}};
                    direct[k].placed = true;
                }
                a.glides.target[k] = b.glides.target[k] = random() < 0.3 ? 0.0f : float(random());
            }
        }
        seed = seed * 1664525u + 1013904223u;
        const double in[2] = {0.5 * std::sin(0.05 * frame) + 0.1 * (random() - 0.5), random() - 0.5};
        double x[2] = {in[0], in[1]}, y[2] = {in[0], in[1]};
        plain(a.bands, a.glides, rates, x);
        wide(b.bands, b.glides, rates, y);
        ASSERT_TRUE(sameBits(x[0], y[0]) && sameBits(x[1], y[1])) << frame;

        double d[2] = {in[0], in[1]};
        for (std::size_t k = 0; k < 8; ++k) {
            const float target = a.glides.target[k];
            depth[k] += (depth[k] < target ? rates.attack : rates.release) * (target - depth[k]);
            if (depth[k] < 1e-8f)
                depth[k] = 0.0f;
            if (!direct[k].placed)
                continue;
            const float fade = crossfade[k];
            crossfade[k] = std::min(1.0f, fade + rates.fadeStep);
            for (int ch = 0; ch < 2; ++ch) {
                double notch = direct[k].now.run(ch, d[ch]);
                if (fade < 1.0f)
                    notch = fade * notch + (1.0 - fade) * direct[k].before.run(ch, d[ch]);
                d[ch] += depth[k] * (notch - d[ch]);
            }
        }
        worst = std::max({worst, std::fabs(d[0] - x[0]), std::fabs(d[1] - x[1])});
    }
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(sameBits(a.glides.depth[k], b.glides.depth[k]) && a.glides.depth[k] == depth[k]) << k;
        EXPECT_TRUE(sameBits(a.glides.crossfade[k], b.glides.crossfade[k])) << k;
        for (std::size_t i = 0; i < 2; ++i)
            for (std::size_t lane = 0; lane < 2; ++lane) // the current notch's state; the previous one's
                EXPECT_TRUE(sameBits(a.bands[k].notch.s[i][lane], b.bands[k].notch.s[i][lane])) << k; // lanes may differ once faded
    }
    EXPECT_LT(worst, 1e-9);
}

// The suppressor's own notch design gives the shared designer's bits wherever a band may sit (dense over the
// band at each rate and quality, with the qualities the sharpness gives), and the identity where the designer
// refuses the values.
TEST(ResonanceCascade, NotchDesignGivesTheSharedDesignersBits)
{
    for (const int rate : {8000, 44100, 48000, 96000}) {
        for (const double q : {0.3, 2.0, 3.0, 9.2, 18.0}) {
            for (int k = 0; k <= 4000; ++k) {
                const double frequency = 20.0 * std::pow(0.45 * rate / 20.0, k / 4000.0) + 1e-3 * (k % 7);
                const auto ours = resonanceNotch(frequency, q, rate);
                const auto shared = parv::VoiceModule::coefficients(5, frequency, q, 0.0, rate);
                for (std::size_t i = 0; i < 5; ++i)
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(ours[i]), std::bit_cast<std::uint64_t>(shared[i]))
                        << rate << " Hz, q " << q << ", " << frequency << " Hz, coefficient " << i;
            }
        }
    }
    const struct {
        double frequency, q;
        int rate;
    } refused[] = {{0.0, 2.0, 48000}, {-5.0, 2.0, 48000}, {24000.0, 2.0, 48000}, {1000.0, 0.0, 48000},
                   {NAN, 2.0, 48000}, {1000.0, INFINITY, 48000}, {1000.0, 2.0, 7999}, {1000.0, 2.0, 96001}};
    for (const auto &c : refused) {
        const auto ours = resonanceNotch(c.frequency, c.q, c.rate);
        EXPECT_EQ(ours, (std::array<double, 5>{1, 0, 0, 0, 0})) << c.frequency << " Hz, q " << c.q << ", " << c.rate;
        EXPECT_EQ(ours, parv::VoiceModule::coefficients(5, c.frequency, c.q, 0.0, c.rate));
    }
}
