// The bands' combined response at the display points. Every lane computes exactly the scalar expressions
// (separate multiplies and adds, no fused forms), so both forms give the same bits.

#include "effects/ResonanceCurve.h"

#include <parv/CpuFeatures.h>
#include <parv/dsp/DoublePair.h>

#include <cstring>

namespace parv::effects {

namespace {

using parv::dsp::DoublePair;

// Band by band over all points, two at a time, so that the points' products advance side by side.
void curvePlain(const ResonanceCurveBands &bands, double *magnitude2)
{
    // The running complex product at each point starts at 1 + 0i, so a skipped band leaves it
    // alone, and with every depth at 0 all 128 results are exactly 1.
    std::array<double, 128> productRe, productIm;
    productRe.fill(1.0);
    productIm.fill(0.0);
    const DoublePair one = DoublePair::all(1.0);
    for (std::size_t b = 0; b < 8; ++b) {
        const float depthNow = (*bands.depth)[b], crossfade = (*bands.crossfade)[b];
        // A band at depth 0 would only multiply by 1. The wide form makes the same test on the
        // same float, so both forms take the same bands.
        if (depthNow <= 0.0f)
            continue;
        const bool fading = crossfade < 1.0f;
        // The weights sum to 1 and the subtraction is done in double: a crossfade of 0.25 gives
        // the current notch 0.25 and the previous one 0.75.
        const DoublePair fade = DoublePair::all(crossfade), rest = DoublePair::all(1.0 - crossfade);
        const DoublePair depth = DoublePair::all(depthNow);
        // Seen as flat doubles, point k has its real part at 2k and its imaginary part at 2k + 1,
        // hence the offsets of 2 * k below.
        const auto *now = reinterpret_cast<const double *>((*bands.now)[b].data());
        const auto *before = reinterpret_cast<const double *>((*bands.before)[b].data());
        for (std::size_t k = 0; k < 128; k += 2) {
            DoublePair hr, hi;
            DoublePair::deinterleave(now + 2 * k, hr, hi);
            // The complex responses are blended, not their magnitudes, because the cascade blends
            // the two notches' outputs and phase counts in that sum.
            if (fading) {
                DoublePair br, bi;
                DoublePair::deinterleave(before + 2 * k, br, bi);
                hr = fade * hr + rest * br;
                hi = fade * hi + rest * bi;
            }
            // The band's mix of dry and notched signal, 1 + depth·(H - 1). Where H is 0, a depth
            // of 0.5 gives a factor of 0.5, which is 0.25 in the squared result.
            const DoublePair wr = one + depth * (hr - one), wi = depth * hi;
            // Both old parts are loaded before either is stored, since each new part needs both.
            const DoublePair pr = DoublePair::load(&productRe[k]), pi = DoublePair::load(&productIm[k]);
            (pr * wr - pi * wi).store(&productRe[k]);
            (pr * wi + pi * wr).store(&productIm[k]);
        }
    }
    // The result is the squared magnitude; no root is taken.
    for (std::size_t k = 0; k < 128; ++k)
        magnitude2[k] = productRe[k] * productRe[k] + productIm[k] * productIm[k];
}

// Two points at a time.
void respondPlain(const std::array<double, 5> &c, const AxisResponse &axisZ1, const AxisResponse &axisZ2,
                  AxisResponse &out)
{
    const auto *z1 = reinterpret_cast<const double *>(axisZ1.data());
    const auto *z2 = reinterpret_cast<const double *>(axisZ2.data());
    auto *response = reinterpret_cast<double *>(out.data());
    // The coefficients come as b0, b1, b2, a1, a2, with a0 already divided out, which is why the
    // denominator below starts from one. The identity {1, 0, 0, 0, 0} yields 1 + 0i at every
    // point.
    const DoublePair b0 = DoublePair::all(c[0]), b1 = DoublePair::all(c[1]), b2 = DoublePair::all(c[2]);
    const DoublePair a1 = DoublePair::all(c[3]), a2 = DoublePair::all(c[4]), one = DoublePair::all(1.0);
    for (std::size_t k = 0; k < 128; k += 2) {
        DoublePair z1r, z1i, z2r, z2i;
        DoublePair::deinterleave(z1 + 2 * k, z1r, z1i);
        DoublePair::deinterleave(z2 + 2 * k, z2r, z2i);
        const DoublePair nr = b0 + b1 * z1r + b2 * z2r, ni = b1 * z1i + b2 * z2i;
        const DoublePair dr = one + a1 * z1r + a2 * z2r, di = a1 * z1i + a2 * z2i;
        // Complex division by way of the denominator's conjugate: 1 / (1 + 1i) has norm 2 and
        // gives 0.5 - 0.5i. The norm is 0 only where the denominator vanishes at a point, and
        // nothing here guards against that.
        const DoublePair norm = dr * dr + di * di;
        DoublePair::interleave(response + 2 * k, (nr * dr + ni * di) / norm, (ni * dr - nr * di) / norm);
    }
}

#if defined(__x86_64__) && defined(__clang__)
// The choosers at the end test this macro too, so they name the wide forms only where those are
// compiled.
#define PARV_RESONANCE_CURVE_WIDE 1
// Four doubles: one register under AVX.
using Quad = double __attribute__((vector_size(32)));

// Four points at a time, the bands inner, so that the product stays in registers; each point still takes
// the bands in order.
__attribute__((target("avx"))) void curveWide(const ResonanceCurveBands &bands, double *magnitude2)
{
    // What the inner loop needs of one band, widened to double once. The pointers borrow from the
    // caller's arrays and serve only during the call.
    struct Band {
        const double *now, *before;
        double depth, fade, rest;
        bool fading;
    };
    // Only the first count entries are ever filled, in band order; the multiplication order, and
    // with it the rounding, stays that of the plain form.
    Band used[8];
    int count = 0;
    for (std::size_t b = 0; b < 8; ++b) {
        const float depth = (*bands.depth)[b], crossfade = (*bands.crossfade)[b];
        if (depth <= 0.0f)
            continue;
        used[count++] = {reinterpret_cast<const double *>((*bands.now)[b].data()),
                         reinterpret_cast<const double *>((*bands.before)[b].data()), depth, crossfade,
                         1.0 - crossfade, crossfade < 1.0f};
    }
    const Quad one = {1.0, 1.0, 1.0, 1.0};
    for (std::size_t k = 0; k < 128; k += 4) {
        Quad pr = one, pi = {0.0, 0.0, 0.0, 0.0};
        for (int j = 0; j < count; ++j) {
            const Band &band = used[j];
            // Loaded by copying: a function returning a Quad would need AVX outside the AVX code.
            Quad a, b;
            // a takes points k and k + 1, b takes k + 2 and k + 3. In the shuffles, indices 0 to 3
            // pick from a and 4 to 7 from b, so the even ones gather the real parts and the odd
            // ones the imaginary parts, in point order.
            std::memcpy(&a, band.now + 2 * k, sizeof a);
            std::memcpy(&b, band.now + 2 * k + 4, sizeof b);
            Quad hr = __builtin_shufflevector(a, b, 0, 2, 4, 6), hi = __builtin_shufflevector(a, b, 1, 3, 5, 7);
            if (band.fading) {
                std::memcpy(&a, band.before + 2 * k, sizeof a);
                std::memcpy(&b, band.before + 2 * k + 4, sizeof b);
                const Quad br = __builtin_shufflevector(a, b, 0, 2, 4, 6);
                const Quad bi = __builtin_shufflevector(a, b, 1, 3, 5, 7);
                hr = band.fade * hr + band.rest * br;
                hi = band.fade * hi + band.rest * bi;
            }
            const Quad wr = one + band.depth * (hr - one), wi = band.depth * hi;
            // Held apart until pi is updated, which still needs the old pr.
            const Quad re = pr * wr - pi * wi;
            pi = pr * wi + pi * wr;
            pr = re;
        }
        const Quad m = pr * pr + pi * pi;
        std::memcpy(magnitude2 + k, &m, sizeof m);
    }
}

// Four points at a time.
__attribute__((target("avx"))) void respondWide(const std::array<double, 5> &c, const AxisResponse &axisZ1,
                                                const AxisResponse &axisZ2, AxisResponse &out)
{
    const auto *z1 = reinterpret_cast<const double *>(axisZ1.data());
    const auto *z2 = reinterpret_cast<const double *>(axisZ2.data());
    auto *response = reinterpret_cast<double *>(out.data());
    for (std::size_t k = 0; k < 128; k += 4) {
        Quad a, b;
        std::memcpy(&a, z1 + 2 * k, sizeof a);
        std::memcpy(&b, z1 + 2 * k + 4, sizeof b);
        const Quad z1r = __builtin_shufflevector(a, b, 0, 2, 4, 6), z1i = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        std::memcpy(&a, z2 + 2 * k, sizeof a);
        std::memcpy(&b, z2 + 2 * k + 4, sizeof b);
        const Quad z2r = __builtin_shufflevector(a, b, 0, 2, 4, 6), z2i = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        // The sums run in the same order as in respondPlain, each scalar being spread over the
        // four lanes; regrouping them could change the last bits.
        const Quad nr = c[0] + c[1] * z1r + c[2] * z2r, ni = c[1] * z1i + c[2] * z2i;
        const Quad dr = 1.0 + c[3] * z1r + c[4] * z2r, di = c[3] * z1i + c[4] * z2i;
        const Quad norm = dr * dr + di * di;
        const Quad re = (nr * dr + ni * di) / norm, im = (ni * dr - nr * di) / norm;
        // Back to real and imaginary side by side: a becomes re0, im0, re1, im1 and b the same for
        // points 2 and 3.
        a = __builtin_shufflevector(re, im, 0, 4, 1, 5);
        b = __builtin_shufflevector(re, im, 2, 6, 3, 7);
        std::memcpy(response + 2 * k, &a, sizeof a);
        std::memcpy(response + 2 * k + 4, &b, sizeof b);
    }
}
#endif

} // namespace

NotchResponse notchResponse(bool wide)
{
#if defined(PARV_RESONANCE_CURVE_WIDE)
    // Asking for the wide form is not enough: its AVX instructions would fault on a processor
    // without them, so the processor is checked before the pointer is handed out.
    if (wide && parv::cpuHasAvx())
        return respondWide;
#endif
    return respondPlain;
}

ResonanceCurve resonanceCurve(bool wide)
{
#if defined(PARV_RESONANCE_CURVE_WIDE)
    if (wide && parv::cpuHasAvx())
        return curveWide;
#endif
    // Also the answer where the wide form is not compiled, whatever `wide` says.
    return curvePlain;
}

} // namespace parv::effects
