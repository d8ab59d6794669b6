#pragma once

// One second-order section (transposed direct form II). Plain data, real-time safe.

#include "dsp/DspMath.h"

namespace parv::lsp::dsp {

struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float z1 = 0.0f, z2 = 0.0f;

    enum class Kind { HighPass, LowPass };

    // Butterworth-style section of the given quality at frequency hz (bilinear transform).
    void design(Kind kind, double hz, double q, double rate);
    void clear() { z1 = z2 = 0.0f; }

    float process(float x)
    {
        const float y = b0 * x + z1;
        z1 = flushTiny(b1 * x - a1 * y + z2);
        z2 = flushTiny(b2 * x - a2 * y);
        return y;
    }
};

} // namespace parv::lsp::dsp
