/*
 * Evaluates a section's transfer function on the unit circle from its coefficients alone, so the
 * running filter state has no influence on the result.
 */
#include "effects/pro/Biquad.h"

#include <complex>
#include <numbers>

namespace parv::pro {

double Biquad::magnitude(double frequency, int sampleRate) const
{
    const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> num = b0 + b1 * z1 + b2 * z2;
    const std::complex<double> den = 1.0 + a1 * z1 + a2 * z2;
    return std::abs(num / den);
}

} // namespace parv::pro
