#pragma once

// log10 and 10^x for the voice chain's per-frame gain computers (audio thread; pure, no allocation).
// Both work in double inside and round once to float: within 0.6 ulp of the exact value (the library's log10f
// strays up to 2), which the test holds them to, at about half the library's instructions and with short
// dependency chains. Arguments outside the fast range (zero, negative, denormal, infinite, NaN; powers beyond
// 10^+-37) take the library path, so special values behave exactly as before.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace parv::voice {

// 2^(j/8) for j = 0..7: exp10Fast's table, also the compressor's four-lane form of it.
inline constexpr std::array<double, 8> kExp10EighthPowers{1.0,
                                                          1.0905077326652577,
                                                          1.189207115002721,
                                                          1.2968395546510096,
                                                          1.4142135623730951,
                                                          1.5422108254079407,
                                                          1.681792830507429,
                                                          1.8340080864093424};

// The arithmetic of log10Fast and exp10Fast on double or on a vector of doubles, shared with the compressor's
// four-lane curve so that both round alike. kHalfRootBits is sqrt(1/2) as float bits: log10Fast splits x at it.
inline constexpr std::uint32_t kHalfRootBits = 0x3f3504f3;
// Rounds a double to a whole number (to nearest) by adding and taking away 1.5 * 2^52: nearbyint is a library
// call without SSE4.1.
inline constexpr double kRoundToWhole = 6755399441055744.0;
inline constexpr double kEightLog2Of10 = 26.575424759098898;

// log10 of 2^e * m for m in [sqrt(1/2), sqrt(2)), so t below stays within +-0.1716.
template <class D>
[[gnu::always_inline]] inline D log10OfParts(D e, D m)
{
    // ln m = 2 atanh t; the series to t^9 leaves an error below 1e-9. Pairs of terms keep the chain short.
    const D t = (m - 1.0) / (m + 1.0);
    const D t2 = t * t;
    const D t4 = t2 * t2;
    const D series = (1.0 + t2 * (1.0 / 3)) + t4 * ((1.0 / 5 + t2 * (1.0 / 7)) + t4 * (1.0 / 9));
    constexpr double kLog10Of2 = 0.30102999566398120;
    constexpr double kTwoLog10OfE = 0.86858896380650366;
    return e * kLog10Of2 + t * kTwoLog10OfE * series;
}

// 2^(f/8) for f = z - n, |f| <= 1/2: e^y with |y| <= ln 2 / 16; the series to y^4 leaves an error below 2e-9.
template <class D>
[[gnu::always_inline]] inline D exp2EighthOfFraction(D z, D n)
{
    const D y = (z - n) * (0.69314718055994531 / 8);
    const D y2 = y * y;
    return (1.0 + y) + y2 * ((0.5 + y * (1.0 / 6)) + y2 * (1.0 / 24));
}

inline float log10Fast(float x)
{
    if (!(x >= 1.17549435e-38f && x <= 3.40282347e+38f))
        return std::log10(x);
    // x = 2^e * m with m in [sqrt(1/2), sqrt(2)).
    const std::uint32_t offset = std::bit_cast<std::uint32_t>(x) - kHalfRootBits;
    const int e = std::int32_t(offset) >> 23;
    const double m = std::bit_cast<float>((offset & 0x007fffffu) + kHalfRootBits);
    return float(log10OfParts(double(e), m));
}

inline float exp10Fast(float x)
{
    if (!(x >= -37.0f && x <= 37.0f))
        return std::pow(10.0f, x);
    // 10^x = 2^(n/8) * 2^(f/8) with n whole and |f| <= 1/2: kExp10EighthPowers holds 2^(j/8).
    const double z = double(x) * kEightLog2Of10;
    const double n = (z + kRoundToWhole) - kRoundToWhole;
    const std::int64_t whole = std::int64_t(n);
    const double p = exp2EighthOfFraction(z, n);
    const double scale = std::bit_cast<double>(std::uint64_t((whole >> 3) + 1023) << 52);
    return float(p * kExp10EighthPowers[std::size_t(whole & 7)] * scale);
}

} // namespace parv::voice
