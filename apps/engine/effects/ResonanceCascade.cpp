// The eight cascaded dynamic notches of the resonance suppressor, per frame. Every lane computes exactly
// the scalar expressions (separate multiplies and adds, no fused forms), so both forms give the same bits.

#include "effects/ResonanceCascade.h"

#include <parv/CpuFeatures.h>
#include <parv/dsp/DoublePair.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace parv::effects {

namespace {

using parv::dsp::DoublePair;

// Both channels of the notch's lanes from `lane` (0 the current notch, 2 the previous) by the frame x;
// outputs below 1e-30 count as 0.
inline void runNotch(ResonanceNotch &notch, std::size_t lane, DoublePair x)
{
    const auto c = [&notch, lane](std::size_t i) { return DoublePair::load(notch.c[i].data() + lane); };
    const DoublePair s0 = DoublePair::load(notch.s[0].data() + lane);
    const DoublePair s1 = DoublePair::load(notch.s[1].data() + lane);
    const DoublePair y = flushed(c(0) * x + s0, 1e-30);
    (c(1) * x - c(3) * y + s1).store(notch.s[0].data() + lane);
    (c(2) * x - c(4) * y).store(notch.s[1].data() + lane);
}

#if defined(__x86_64__) && defined(__clang__)
#define PARV_RESONANCE_WIDE 1
// Four doubles: one register under AVX.
using Quad = double __attribute__((vector_size(32)));
using QuadBits = long long __attribute__((vector_size(32)));

// runNotch on all four lanes at once, the frame given to both notches. A notch that is not crossfading
// runs its previous lanes too: they cost nothing extra here, and redesign overwrites them before they
// count again.
[[gnu::always_inline]] inline void runNotches(ResonanceNotch &notch, DoublePair x)
{
    // Loaded by copying: a function returning a Quad would need AVX outside the AVX code.
    Quad c[5], s[2];
    std::memcpy(c, notch.c.data(), sizeof c);
    std::memcpy(s, notch.s.data(), sizeof s);
    const Quad frame = __builtin_shufflevector(x.v, x.v, 0, 1, 0, 1);
    const QuadBits sum = QuadBits(c[0] * frame + s[0]);
    const QuadBits small = Quad(sum & 0x7fffffffffffffffLL) < 1e-30;
    const Quad y = Quad(sum & ~small);
    s[0] = c[1] * frame - c[3] * y + s[1];
    s[1] = c[2] * frame - c[4] * y;
    std::memcpy(notch.s.data(), s, sizeof s);
}
#endif

// The frame path: the glides of all bands in one loop (the compiler runs it on vectors), then the chain.
// A band's output x + depth·(notch - x), the notch being b0·x + s0 (blended while it crossfades), is the
// affine (1 - depth + depth·b0)·x + depth·s0: the chain from band to band is then one multiply and add,
// and each notch's state advances beside it.
template <bool Wide>
[[gnu::always_inline]] inline void cascade(std::array<ResonanceBand, 8> &bands, ResonanceGlides &glides,
                                           const ResonanceRates &rates, double *frame)
{
    // A band never placed has depth and target 0 and crossfade 1, which this leaves as they are. The rates
    // in locals, so that the choice between them is a blend.
    const float attack = rates.attack, release = rates.release, step = rates.fadeStep;
    std::array<float, 8> fade;
    for (std::size_t b = 0; b < 8; ++b) {
        float depth = glides.depth[b];
        const float target = glides.target[b];
        depth += (depth < target ? attack : release) * (target - depth);
        glides.depth[b] = depth < 1e-8f ? 0.0f : depth;
        fade[b] = glides.crossfade[b];
        glides.crossfade[b] = std::min(1.0f, fade[b] + step);
    }

    DoublePair x = DoublePair::of(frame[0], frame[1]);
    for (std::size_t b = 0; b < 8; ++b) {
        ResonanceNotch &notch = bands[b].notch;
        if (bands[b].frequency <= 0.0f)
            continue; // never placed: an identity notch at depth 0 leaves the signal as it is
        double b0 = notch.c[0][0];
        DoublePair s0 = DoublePair::load(notch.s[0].data());
        const bool fading = fade[b] < 1.0f;
        if (fading) {
            const double f = fade[b];
            b0 = f * b0 + (1.0 - f) * notch.c[0][2];
            s0 = DoublePair::all(f) * s0 + DoublePair::all(1.0 - f) * DoublePair::load(notch.s[0].data() + 2);
        }
#if defined(PARV_RESONANCE_WIDE)
        if constexpr (Wide) {
            runNotches(notch, x);
        } else
#endif
        {
            if (fading)
                runNotch(notch, 2, x);
            runNotch(notch, 0, x);
        }
        const double depth = glides.depth[b];
        x = DoublePair::all(1.0 - depth + depth * b0) * x + DoublePair::all(depth) * s0;
    }
    frame[0] = x.lane0();
    frame[1] = x.lane1();
}

void cascadePlain(std::array<ResonanceBand, 8> &bands, ResonanceGlides &glides, const ResonanceRates &rates,
                  double *frame)
{
    cascade<false>(bands, glides, rates, frame);
}

#if defined(PARV_RESONANCE_WIDE)
// No FMA: a fused multiply-add would round differently.
__attribute__((target("avx"))) void cascadeWide(std::array<ResonanceBand, 8> &bands, ResonanceGlides &glides,
                                                const ResonanceRates &rates, double *frame)
{
    cascade<true>(bands, glides, rates, frame);
}
#endif

} // namespace

std::array<double, 5> resonanceNotch(double frequency, double q, int rate)
{
    const bool usable = std::isfinite(frequency) && std::isfinite(q) && rate >= 8000 && rate <= 96000
                        && frequency > 0 && q > 0 && frequency < rate / 2.0;
    if (!usable)
        return {1, 0, 0, 0, 0};
    const double w0 = 2.0 * std::numbers::pi * frequency / rate;
    double s, c;
#if defined(__GLIBC__)
    sincos(w0, &s, &c); // one reduction for both, the bits of sin and cos apart
#else
    s = std::sin(w0);
    c = std::cos(w0);
#endif
    // At 0 dB the gain terms are exactly 1; each coefficient is still divided by a0, as the designer does.
    const double alpha = s / (2.0 * q);
    const double a0 = 1 + alpha, b1 = -2 * c;
    return {1 / a0, b1 / a0, 1 / a0, b1 / a0, (1 - alpha) / a0};
}

ResonanceCascade resonanceCascade(bool wide)
{
#if defined(PARV_RESONANCE_WIDE)
    if (wide && parv::cpuHasAvx())
        return cascadeWide;
#endif
    return cascadePlain;
}

} // namespace parv::effects
