#pragma once

// The bands' targets, float(1.0 - std::exp(u * -0.11512925464970228)) for cuts u in decibels, as one row
// with the library's bits at a fraction of its calls (audio thread; pure, no allocation). Each value is
// worked out in double by a polynomial on the exponents of cuts up to 12.16 dB, within 4.1e-16 (measured;
// the library's own 1.0 - exp is within 4e-16 there). When the interval 4e-15 either side of it rounds to
// one float, that float is the library's answer too, since rounding to float keeps order. Otherwise the
// library is asked: cuts beyond the range, tiny cuts whose float steps are finer than the interval, and a
// few in a hundred million that lie at a float's midpoint.

#include <bit>
#include <cmath>
#include <cstdint>

namespace parv::effects {

inline float libraryBandTarget(double u)
{
    return float(1.0 - std::exp(u * (-0.11512925464970228)));
}

[[gnu::always_inline]] inline void bandTargetRow(const double *u, float *out, int count)
{
    constexpr float kAskLibrary = NAN;
    // One branch-free pass, which the compiler runs on vectors; then the few values it left to the library.
    for (int i = 0; i < count; ++i) {
        const double x = u[i] * (-0.11512925464970228);
        // 1 - exp(x) about x = -0.7, fitted at the Chebyshev nodes of [-1.4, 0] (2.1e-16 off there), in
        // pairs of terms rather than one long chain of steps.
        const double t = x + 0.7;
        const double t2 = t * t;
        const double t4 = t2 * t2;
        const double low = (0.5034146962085905 - 0.49658530379140603 * t)
            - t2 * (0.2482926518957045 + 0.08276421729876995 * t);
        const double middle = (0.02069105432465646 + 0.004138210861636142 * t)
            + t2 * (0.000689701810586454 + 9.85288531447007e-05 * t);
        const double high = (1.2316105408061137e-05 + 1.36837770575214e-06 * t)
            + t2 * (1.3684001112564327e-07 + 1.2568100071399134e-08 * t) + t4 * 1.045817410924913e-09;
        const double v = low - t4 * (middle + t4 * high);
        const float below = float(v - 4e-15), above = float(v + 4e-15);
        // Combined without branches, so that the loop stays one straight run (a NaN cut fails the range).
        const bool fast = (x >= -1.4) & (x <= 0.0)
            & (std::bit_cast<std::uint32_t>(below) == std::bit_cast<std::uint32_t>(above));
        out[i] = fast ? below : kAskLibrary;
    }
    for (int i = 0; i < count; ++i)
        if (std::isnan(out[i])) [[unlikely]]
            out[i] = libraryBandTarget(u[i]);
}

} // namespace parv::effects
