#pragma once

// The tests that place the resonance suppressor's bands, as its analysis takes them: products in place of
// divisions and logarithms, each doubt settled by the direct form, so that every answer is the direct one's.

#include <cmath>
#include <cstdint>

namespace parv::effects {

// A ratio outside 2^±0.08 widened by 1e-4 lies 0.08 octaves away or more whatever the rounding; one inside
// 2^±0.08 narrowed by 1.3e-5 lies closer whatever the rounding. Factors of a band's frequency.
constexpr double kNearLow = 0.946, kNearHigh = 1.0571;
constexpr double kSurelyNearLow = 0.94607, kSurelyNearHigh = 1.0570;

// |log2(frequency / there)| < 0.01, there > 0: bounds 2^±0.01 narrowed and widened by 1e-5 settle all but a
// sliver around them without the logarithm, whatever its rounding; the sliver is divided. The tests are taken,
// not branched on: which holds follows the signal.
inline bool withinHundredthOctave(double frequency, double there)
{
    const bool surely = bool(int(frequency > 0.99310 * there) & int(frequency < 1.00695 * there));
    const bool maybe = bool(int(frequency > 0.99308 * there) & int(frequency < 1.00697 * there));
    if (maybe && !surely) [[unlikely]]
        return std::fabs(std::log2(frequency / there)) < 0.01;
    return surely;
}

// True when f lies strictly within the tolerance of the n-th harmonic of f0, n = round(f/f0) being 1 to 20,
// rounded half away from zero (f/f0 + 0.5 truncated, both being positive). The quotient is taken as a product
// with inverseF0 = 1/f0, within 1e-13 of the division for quotients up to a few hundred: n is then the
// division's unless f/f0 + 0.5 lies within 1e-9 of an integer, and those rare ones are divided.
inline bool nearHarmonic(double f, double f0, double inverseF0, double tolerance)
{
    const double t = f * inverseF0 + 0.5;
    double n = double(std::int64_t(t));
    if (t - n < 1e-9 || 1.0 - (t - n) < 1e-9) [[unlikely]]
        n = double(std::int64_t(f / f0 + 0.5));
    // Each test taken, not branched on: which holds follows the signal.
    return bool(int(n >= 1.0) & int(n <= 20.0) & int(std::fabs(f - n * f0) < tolerance));
}

} // namespace parv::effects
