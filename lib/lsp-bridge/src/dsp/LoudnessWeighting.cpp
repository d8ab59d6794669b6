#include "dsp/LoudnessWeighting.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace parv::lsp::dsp {

namespace {

using Cx = std::complex<double>;

// Analog prototype in Hz: zeros at DC, real poles and one optional complex pair (frequency and
// quality) in the numerator and denominator.
struct Prototype {
    uint32_t dcZeros;
    double poles[6]; // real poles in Hz, 0 ends the list
    double zeroPairHz, zeroPairQ; // 0: none
    double polePairHz, polePairQ; // 0: none
};

// The A, B, C and D weightings (poles and zeros of the standards).
constexpr Prototype kPrototypes[] = {
    {4, {20.598997, 20.598997, 107.65265, 737.86223, 12194.217, 12194.217}, 0, 0, 0, 0},   // A
    {3, {20.598997, 20.598997, 158.48932, 12194.217, 12194.217, 0}, 0, 0, 0, 0},           // B
    {2, {20.598997, 20.598997, 12194.217, 12194.217, 0, 0}, 0, 0, 0, 0},                  // C
    // D: s (s² + 6532 s + 4.0975e7) / ((s + 1776.3)(s + 7288.5)(s² + 21514 s + 3.8836e8)), rad/s
    {1, {1776.3 / (2 * std::numbers::pi), 7288.5 / (2 * std::numbers::pi), 0, 0, 0, 0},
     6401.0 / (2 * std::numbers::pi), 6401.0 / 6532.0, 19707.0 / (2 * std::numbers::pi), 19707.0 / 21514.0},
};

// Bilinear transform without pre-warping of a section (n0 + n1 s + n2 s²) / (d0 + d1 s + d2 s²) in rad/s.
Section bilinearRad(double n0, double n1, double n2, double d0, double d1, double d2, double rate)
{
    const double k = 2.0 * rate, k2 = k * k;
    const double b0 = n0 + n1 * k + n2 * k2, b1 = 2.0 * (n0 - n2 * k2), b2 = n0 - n1 * k + n2 * k2;
    const double a0 = d0 + d1 * k + d2 * k2, a1 = 2.0 * (d0 - d2 * k2), a2 = d0 - d1 * k + d2 * k2;
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

uint32_t designPrototype(const Prototype& p, double rate, Section* out)
{
    constexpr double twoPi = 2.0 * std::numbers::pi;
    uint32_t count = 0, zeros = p.dcZeros;
    // Pair real poles into sections, giving each up to two DC zeros.
    for (int i = 0; i < 6 && p.poles[i] > 0.0; i += 2) {
        const double w1 = twoPi * p.poles[i];
        const double w2 = (i + 1 < 6 && p.poles[i + 1] > 0.0) ? twoPi * p.poles[i + 1] : 0.0;
        const uint32_t z = zeros >= 2 ? 2 : zeros;
        zeros -= z;
        const double n0 = z == 0 ? 1.0 : 0.0, n1 = z == 1 ? 1.0 : 0.0, n2 = z == 2 ? 1.0 : 0.0;
        if (w2 > 0.0)
            out[count++] = bilinearRad(n0, n1, n2, w1 * w2, w1 + w2, 1.0, rate);
        else
            out[count++] = bilinearRad(n0, n1, 0.0, w1, 1.0, 0.0, rate);
    }
    if (p.polePairHz > 0.0) {
        const double wz = twoPi * p.zeroPairHz, wp = twoPi * p.polePairHz;
        out[count++] = bilinearRad(wz * wz, wz / p.zeroPairQ, 1.0, wp * wp, wp / p.polePairQ, 1.0, rate);
    }
    // 0 dB at 1 kHz.
    EqDesign d;
    d.count = count;
    for (uint32_t i = 0; i < count; ++i)
        d.sections[i] = out[i];
    const double g = 1.0 / designMagnitude(d, 1000.0, rate);
    out[0].b0 *= g;
    out[0].b1 *= g;
    out[0].b2 *= g;
    return count;
}

uint32_t designK(double rate, Section* out)
{
    {
        const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(std::numbers::pi * f0 / rate);
        const double vh = std::pow(10.0, gainDb / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        out[0] = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                  2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(std::numbers::pi * f0 / rate);
        const double a0 = 1.0 + k / q + k * k;
        out[1] = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    return 2;
}

} // namespace

uint32_t designWeighting(Weighting weighting, double rate, Section* out)
{
    switch (weighting) {
    case Weighting::A: return designPrototype(kPrototypes[0], rate, out);
    case Weighting::B: return designPrototype(kPrototypes[1], rate, out);
    case Weighting::C: return designPrototype(kPrototypes[2], rate, out);
    case Weighting::D: return designPrototype(kPrototypes[3], rate, out);
    case Weighting::K: return designK(rate, out);
    default: return 0;
    }
}

} // namespace parv::lsp::dsp
