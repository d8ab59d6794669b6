#pragma once

// The smoothed two-channel biquad every voice-chain stage uses, and the one biquad designer of the engine.
// Runs on the owner's audio thread; allocates nothing.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace parv::voice {

using Coefficients = std::array<double, 5>; // b0, b1, b2, a1, a2 (divided by a0)

// A left and right sample as one SSE2 register (GCC vector code, plain at -O2).
using SamplePair = double __attribute__((vector_size(16)));

// Audio EQ Cookbook forms: 0 peaking, 1 low shelf, 2 high shelf, 3 high-pass, 4 low-pass, 5 notch, any other
// the band-pass with 0 dB peak gain. No argument checks (VoiceModule::coefficients has them).
Coefficients biquad(int type, double frequency, double quality, double gainDb, int rate);

// Transposed direct form II, double precision. A new filter passes its input unchanged.
struct Filter
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double t0 = 1, t1 = 0, t2 = 0, ta1 = 0, ta2 = 0; // targets
    std::array<double, 2> z1{};
    std::array<double, 2> z2{};

    void setTargets(const Coefficients &c)
    {
        t0 = c[0];
        t1 = c[1];
        t2 = c[2];
        ta1 = c[3];
        ta2 = c[4];
    }
    void snap()
    {
        b0 = t0;
        b1 = t1;
        b2 = t2;
        a1 = ta1;
        a2 = ta2;
    }
    void clearHistory()
    {
        z1 = {};
        z2 = {};
    }

    // An exact identity with empty history returns its input unchanged; skipping it changes nothing.
    bool passesThrough() const
    {
        return b0 == 1.0 && b1 == 0.0 && b2 == 0.0 && a1 == 0.0 && a2 == 0.0 && t0 == 1.0 && t1 == 0.0 && t2 == 0.0
               && ta1 == 0.0 && ta2 == 0.0 && z1[0] == 0.0 && z1[1] == 0.0 && z2[0] == 0.0 && z2[1] == 0.0;
    }

    // Settled at a unity design (b = a, as a 0 dB bell or shelf comes out) with empty history: tick returns
    // every finite input unchanged and keeps its history empty, and smooth changes nothing.
    // Asked of every flat band every frame: the twelve comparisons as six two-lane ones, no branch between.
    bool isUnity() const
    {
        using Bits = std::int64_t __attribute__((vector_size(16)));
        SamplePair h1, h2;
        std::memcpy(&h1, z1.data(), sizeof h1);
        std::memcpy(&h2, z2.data(), sizeof h2);
        const SamplePair lead = {b0, t0}, b = {b1, b2}, a = {a1, a2}, t = {t1, t2}, ta = {ta1, ta2};
        const Bits all = (lead == 1.0) & (b == a) & (t == ta) & (b == t) & (h1 == 0.0) & (h2 == 0.0);
        return (all[0] & all[1]) != 0;
    }

    // At its targets to the bit, finite and no coefficient -0: smooth with any finite step changes no bit
    // (t - b is +0, and b + 0 is b for every such b).
    bool settled() const
    {
        const double b[5] = {b0, b1, b2, a1, a2}, t[5] = {t0, t1, t2, ta1, ta2};
        bool same = true;
        for (int i = 0; i < 5; ++i)
            same &= std::bit_cast<std::uint64_t>(b[i]) == std::bit_cast<std::uint64_t>(t[i]) && std::isfinite(b[i])
                    && std::bit_cast<std::uint64_t>(b[i]) != std::bit_cast<std::uint64_t>(-0.0);
        return same;
    }

    double tick(double x, int c)
    {
        const double y = b0 * x + z1[c];
        const double n1 = b1 * x - a1 * y + z2[c];
        const double n2 = b2 * x - a2 * y;
        if (!std::isfinite(y) || !std::isfinite(n1) || !std::isfinite(n2)) {
            z1[c] = 0; // a blown-up channel restarts silent instead of staying poisoned
            z2[c] = 0;
            return 0;
        }
        constexpr double tiny = double(1e-20f);
        z1[c] = std::fabs(n1) < tiny ? 0.0 : n1;
        z2[c] = std::fabs(n2) < tiny ? 0.0 : n2;
        return y;
    }

    // tick on channel 0 and channel 1 at once, with the same arithmetic per channel, so the same results.
    SamplePair tickPair(SamplePair x)
    {
        using Bits = std::int64_t __attribute__((vector_size(16)));
        SamplePair h1, h2;
        std::memcpy(&h1, z1.data(), sizeof h1);
        std::memcpy(&h2, z2.data(), sizeof h2);
        const SamplePair y = b0 * x + h1;
        const SamplePair n1 = b1 * x - a1 * y + h2;
        const SamplePair n2 = b2 * x - a2 * y;
        // x * 0 is 0 for a finite x and NaN otherwise; one NaN makes the sum NaN.
        const Bits finite = (y * 0.0 + n1 * 0.0 + n2 * 0.0) == 0.0;
        if (!(finite[0] & finite[1])) // a channel blows up: tick resets it (nothing was stored yet)
            return SamplePair{tick(x[0], 0), tick(x[1], 1)};
        constexpr double tiny = double(1e-20f);
        constexpr std::int64_t magnitude = 0x7fffffffffffffff;
        const Bits keep1 = ((SamplePair)((Bits)n1 & magnitude)) >= tiny;
        const Bits keep2 = ((SamplePair)((Bits)n2 & magnitude)) >= tiny;
        h1 = (SamplePair)((Bits)n1 & keep1);
        h2 = (SamplePair)((Bits)n2 & keep2);
        std::memcpy(z1.data(), &h1, sizeof h1);
        std::memcpy(z2.data(), &h2, sizeof h2);
        return y;
    }

    void smooth(float k)
    {
        const double d = k;
        b0 += (t0 - b0) * d;
        b1 += (t1 - b1) * d;
        b2 += (t2 - b2) * d;
        a1 += (ta1 - a1) * d;
        a2 += (ta2 - a2) * d;
    }
};

} // namespace parv::voice
