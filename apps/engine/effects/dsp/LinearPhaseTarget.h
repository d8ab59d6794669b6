#pragma once

// What a linear-phase equaliser design must match: the voice equaliser's biquad cascade (designed by
// VoiceModule::coefficients) as a magnitude, its zero-phase sign across notches, and the frequencies at
// which a design is checked. Pure functions; preparing thread.

#include "effects/VoiceSettings.h"

#include <parv/dsp/DoublePair.h>

#include <array>
#include <complex>
#include <cstddef>
#include <vector>

namespace parv::linearphase {

// The cascade's sections {b0, b1, b2, a1, a2} (a0 = 1) and the angles of its notches, ascending.
struct Target {
    std::vector<std::array<double, 5>> sections;
    std::vector<double> notchAngles;

    // Product of the sections' |H(e^jw)|; 1 without sections.
    double magnitude(double w) const;
    // magnitude of two angles at once, from e^(-iw) of each (real and imaginary parts a lane each): the
    // same bits lane by lane.
    dsp::DoublePair magnitudes(dsp::DoublePair re, dsp::DoublePair im) const;
    // Number of notch angles below w: the zero-phase response changes sign across each notch.
    std::size_t notchesBelow(double w) const;
};

// e^(-iw), the bits of the C library's sincos (or its cos and sin).
std::complex<double> unitRoot(double w);

// e^(-2πik/n) for 0 ≤ k ≤ n/2, from two tables of about √n roots each by the sum of angles: each part within
// one unit in the last place of 1 of the exact root's, closer than unitRoot(2πk/n) comes (the angle's own
// rounding moves that one by about 1.5), at four products a root instead of a sincos. Allocates at
// construction only.
class UnitRoots {
public:
    explicit UnitRoots(std::size_t n);

    void at(std::size_t k, double &re, double &im) const
    {
        const double *l = &low_[2 * (k & ((std::size_t{1} << bits_) - 1))], *h = &high_[2 * (k >> bits_)];
        re = h[0] * l[0] - h[1] * l[1];
        im = h[1] * l[0] + h[0] * l[1];
    }

private:
    unsigned bits_ = 0;
    std::vector<double> low_, high_; // interleaved roots of lo and of hi·span
};

// 0 when the settings can be designed at the rate, else the first failure: 1 rate outside 8000..96000,
// 2 a band value out of range, 3 a dynamic band (checked before that band's values).
int checkSettings(const VoiceSettings &settings, int rate);

// The cascade of the enabled bands when the voice chain and its equaliser are on; flat otherwise.
Target makeTarget(const VoiceSettings &settings, int rate);

// Check frequencies in Hz, ascending without duplicates: logarithmic and linear sweeps up to 0.499·rate
// and a dense neighbourhood of every enabled band.
std::vector<double> checkGrid(const VoiceSettings &settings, int rate);

} // namespace parv::linearphase
