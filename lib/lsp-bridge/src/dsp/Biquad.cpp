/*
 * Derives low-pass or high-pass coefficients, divided by a0 so that process needs no such term.
 * The filter state is left alone.
 */
#include "dsp/Biquad.h"

#include <algorithm>
#include <cmath>

namespace parv::lsp::dsp {

void Biquad::design(Kind kind, double hz, double q, double rate)
{
    // Stays below half the rate, where the sine, and with it alpha, would reach zero.
    hz = std::clamp(hz, 1.0, rate * 0.49);
    const double w = 2.0 * M_PI * hz / rate;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    double nb0, nb1;
    if (kind == Kind::HighPass) {
        nb0 = (1.0 + cw) * 0.5;
        nb1 = -(1.0 + cw);
    } else {
        nb0 = (1.0 - cw) * 0.5;
        nb1 = 1.0 - cw;
    }
    b0 = float(nb0 / a0);
    b1 = float(nb1 / a0);
    b2 = float(nb0 / a0);
    a1 = float(-2.0 * cw / a0);
    a2 = float((1.0 - alpha) / a0);
}

} // namespace parv::lsp::dsp
