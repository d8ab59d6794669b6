#pragma once

// One second-order section in transposed direct form II with a state per stereo channel, in double.
// The coefficients come from the one designer (parv::VoiceModule::coefficients). tick runs on the
// audio thread; nothing here allocates.

#include "effects/pro/ProSample.h"

#include <array>

namespace parv::pro {

struct Biquad {
    // Normalised by a0; identity at construction.
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    std::array<double, 2> s1{}; // per channel
    std::array<double, 2> s2{};

    // {b0, b1, b2, a1, a2} as the designer returns them; the state stays.
    void setCoefficients(const std::array<double, 5> &c)
    {
        b0 = c[0];
        b1 = c[1];
        b2 = c[2];
        a1 = c[3];
        a2 = c[4];
    }
    void setIdentity() { setCoefficients({1.0, 0.0, 0.0, 0.0, 0.0}); }
    void clear()
    {
        s1 = {};
        s2 = {};
    }

    // One sample of channel 0 or 1; the output is flushed below 1e-30, the state is not.
    float tick(float x, int channel)
    {
        const double in = x;
        const double y = b0 * in + s1[channel];
        s1[channel] = b1 * in - a1 * y + s2[channel];
        s2[channel] = b2 * in - a2 * y;
        return static_cast<float>(flushTiny(y));
    }

    // |H| at f for the given rate.
    double magnitude(double frequency, int sampleRate) const;
};

} // namespace parv::pro
