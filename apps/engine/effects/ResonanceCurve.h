#pragma once

// The resonance suppressor's reduction curve before its logarithm: each notch's response at the 128 display
// points and the bands' combined response. A plain form and, on processors with AVX, a four-point one; both
// give the same bits.

#include <array>
#include <complex>

namespace parv::effects {

using AxisResponse = std::array<std::complex<double>, 128>;

struct ResonanceCurveBands {
    const std::array<AxisResponse, 8> *now;    // each band's notch response for its current coefficients
    const std::array<AxisResponse, 8> *before; // and for its previous ones
    const std::array<float, 8> *depth;
    const std::array<float, 8> *crossfade;
};

// |P|² at each point, P the product over bands (in band order) of 1 + depth·(H - 1), H blended as
// crossfade·now + (1 - crossfade)·before while the band crossfades; bands at depth 0 are left out.
using ResonanceCurve = void (*)(const ResonanceCurveBands &bands, double *magnitude2);

// The response of the notch c = (b0, b1, b2, a1, a2) at each point, given z = e^(-jω) and z² there:
// (b0 + b1·z + b2·z²)·conj(den)/|den|² with den = 1 + a1·z + a2·z² (a stable notch's never vanishes).
using NotchResponse = void (*)(const std::array<double, 5> &c, const AxisResponse &z1, const AxisResponse &z2,
                               AxisResponse &response);

// The four-point forms when `wide` is asked and the processor runs AVX, else the plain ones. Asked off the
// audio thread.
ResonanceCurve resonanceCurve(bool wide);
NotchResponse notchResponse(bool wide);

} // namespace parv::effects
