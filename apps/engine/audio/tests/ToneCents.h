#pragma once

// The pitch of a steady tone in consecutive windows, in cents against its nominal frequency: each window's
// phase at the nominal frequency, and the phase advance from one window to the next.

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace parv::testing {

inline std::vector<double> toneCents(const std::vector<float> &mono, double hz, std::size_t window, double rate = 48000)
{
    std::vector<double> cents;
    const double pi = std::acos(-1.0);
    double previous = 0;
    for (std::size_t w = 0; (w + 1) * window <= mono.size(); ++w) {
        std::complex<double> z;
        for (std::size_t i = 0; i < window; ++i) {
            const double t = double(w * window + i) / rate;
            z += double(mono[w * window + i]) * std::polar(1.0, -2 * pi * hz * t);
        }
        const double phase = std::arg(z);
        if (w > 0) {
            const double advance = std::remainder(phase - previous, 2 * pi);
            const double f = hz + advance / (2 * pi * double(window) / rate);
            cents.push_back(1200 * std::log2(f / hz));
        }
        previous = phase;
    }
    return cents;
}

} // namespace parv::testing
