#pragma once

// float(scale * std::log10(x)) for a row of values, bit for bit, at under half the library's cost (audio
// thread; pure, no allocation). Each logarithm is worked out in double to within 1e-15 of its size (the
// test measures 7e-16); when the whole interval it may stray in, widened to 2e-13 of its size (room for the
// library's own few units in the last place as well), rounds to one float, that float is the library's
// answer too, since rounding to float keeps order. Otherwise (a few times in a million, and for values that
// are not positive, normal and finite) the library is asked.

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace parv::dsp {

// A positive, normal, finite x as 2^e · m with m in [sqrt(1/2), sqrt(2)), and ln m = 2 · t · series (t the
// atanh argument). Other x give meaningless parts. Pure arithmetic, which the compiler runs on vectors.
struct LogParts {
    double e, t, series;
};
[[gnu::always_inline]] inline LogParts logParts(double x)
{
    constexpr std::uint64_t kHalfRoot = 0x3fe6a09e667f3bcdULL; // sqrt(1/2)
    // sqrt(1/2)'s bits taken away, e is what the top holds (taken from the top word: 32-bit shifts and
    // conversions, which vectors have).
    const std::uint64_t offset = std::bit_cast<std::uint64_t>(x) - kHalfRoot;
    const double e = double(std::int32_t(std::uint32_t(offset >> 32)) >> 20);
    const double m = std::bit_cast<double>((offset & 0x000fffffffffffffULL) + kHalfRoot);
    // ln m = 2 atanh t, |t| <= 0.1716 (m - 1 is exact there); the series to t^19 leaves 3e-17 of it.
    const double t = (m - 1.0) / (m + 1.0);
    const double t2 = t * t;
    const double t4 = t2 * t2;
    const double t8 = t4 * t4;
    const double low = (1.0 + t2 * (1.0 / 3)) + t4 * (1.0 / 5 + t2 * (1.0 / 7));
    const double middle = (1.0 / 9 + t2 * (1.0 / 11)) + t4 * (1.0 / 13 + t2 * (1.0 / 15));
    const double high = 1.0 / 17 + t2 * (1.0 / 19);
    return {e, t, low + t8 * (middle + t8 * high)};
}

[[gnu::always_inline]] inline void libraryDecibels(const double *x, float *out, int count, double scale)
{
    constexpr float kAskLibrary = NAN;
    // One branch-free pass, which the compiler runs on vectors; then the few values it left to the library.
    for (int i = 0; i < count; ++i) {
        const auto [e, t, series] = logParts(x[i]);
        const double v = scale * (e * 0.30102999566398120 + t * 0.86858896380650366 * series);
        const double margin = 2e-13 * std::fabs(v);
        const float below = float(v - margin), above = float(v + margin);
        // Combined without branches, so that the loop stays one straight run.
        const bool fast = (x[i] >= DBL_MIN) & (x[i] <= DBL_MAX)
            & (std::bit_cast<std::uint32_t>(below) == std::bit_cast<std::uint32_t>(above));
        out[i] = fast ? below : kAskLibrary;
    }
    for (int i = 0; i < count; ++i)
        if (std::isnan(out[i])) [[unlikely]]
            out[i] = float(scale * std::log10(x[i]));
}

// The same row through a form chosen once for the processor: libraryDecibels itself, or an AVX2 form of the
// same split with fused multiply-adds (four values a step, a shorter series checked against a wider interval;
// the library's bits all the same). Asked off the audio thread.
using DecibelRow = void (*)(const double *x, float *out, int count, double scale);
DecibelRow libraryDecibelRow(bool wide);

} // namespace parv::dsp
