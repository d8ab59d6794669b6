#pragma once

// Rows of the logarithms and powers of two the matcher's curve takes per bin (audio thread; pure, no
// allocation). Branch-free loops the compiler runs on vectors, then the few values they leave to the
// library. Always inlined, so that each instruction set's unit (dsp/SpectralPasses*.cpp) has its own form.

#include <parv/dsp/LibraryDecibels.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace parv::lsp::dsp {

// out[i] = scale · log2(x[i]) for i in [0, count), to within about 1e-15 of the result's size (the library's
// own answer may differ in the last bits). Values that are not positive, normal and finite go to the library.
// x and out must not overlap.
[[gnu::always_inline]] inline void scaledLog2Row(const double* x, double* out, uint32_t count, double scale)
{
    constexpr double kTwoOverLn2 = 2.8853900817779268;
    for (uint32_t i = 0; i < count; ++i) {
        const double v = x[i];
        // log2 m = (2 / ln 2) · t · series.
        const auto [e, t, series] = parv::dsp::logParts(v);
        const bool fast = (v >= DBL_MIN) & (v <= DBL_MAX);
        out[i] = fast ? scale * (e + t * kTwoOverLn2 * series) : NAN;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (std::isnan(out[i])) [[unlikely]]
            out[i] = scale * std::log2(x[i]);
}

// out[i] = std::exp2(x[i] · factor) bit for bit (float arithmetic, as a scalar loop writes it; x and out
// must not overlap). 2^y is worked out in double to within 1e-11 of its size; when the interval it may stray
// in, widened to 4e-10 of its size, rounds to one float, that float is also what a float exponential accurate
// to 0.502 units in the last place (the library's bound) returns. Otherwise, and for |y| above 100, the
// library is asked.
[[gnu::always_inline]] inline void exp2Row(const float* x, float* out, uint32_t count, float factor)
{
    constexpr double kRound = 6755399441055744.0; // 1.5 · 2^52: adding and taking it away rounds to an integer
    constexpr float kAskLibrary = NAN;
    for (uint32_t i = 0; i < count; ++i) {
        const float y = x[i] * factor;
        const double yd = y;
        const double shifted = yd + kRound; // n in its low bits
        const double n = shifted - kRound;
        const double r = yd - n; // exact, |r| <= 0.5
        // 2^r = e^(r ln 2), |r ln 2| <= 0.347: Taylor terms to the 9th leave under 1e-11, well inside the
        // margin below.
        const double z = r * 0.69314718055994531;
        const double z2 = z * z;
        const double z4 = z2 * z2;
        const double p0 = (1.0 + z) + z2 * (1.0 / 2 + z * (1.0 / 6));
        const double p1 = (1.0 / 24 + z * (1.0 / 120)) + z2 * (1.0 / 720 + z * (1.0 / 5040));
        const double p2 = 1.0 / 40320 + z * (1.0 / 362880);
        const double p = p0 + z4 * (p1 + z4 * p2);
        const bool inRange = std::fabs(yd) <= 100.0;
        // 2^n: n's low bits moved into the exponent field (the rest shifts out), plus the bias.
        const double v = p * std::bit_cast<double>((std::bit_cast<std::uint64_t>(shifted) << 52) + (std::uint64_t(1023) << 52));
        const double margin = 4e-10 * v;
        const float below = float(v - margin), above = float(v + margin);
        const bool fast = inRange & (std::bit_cast<std::uint32_t>(below) == std::bit_cast<std::uint32_t>(above));
        out[i] = fast ? below : kAskLibrary;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (std::isnan(out[i])) [[unlikely]]
            out[i] = std::exp2(x[i] * factor);
}

} // namespace parv::lsp::dsp
