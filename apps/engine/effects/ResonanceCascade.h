#pragma once

// The resonance suppressor's eight dynamic notches: their state, and the cascade that advances them by one
// stereo frame. The cascade has a plain form and, on processors with AVX, a four-lane one that runs a band's
// current and previous notch together; both give the same bits.

#include <array>
#include <cstddef>

namespace parv::effects {

// A normalised biquad (b0, b1, b2, a1, a2) with its transposed direct form II state, four lanes each: the
// current notch on the left and right channel, then the previous notch, which counts only while its band
// crossfades.
struct ResonanceNotch {
    alignas(32) std::array<std::array<double, 4>, 5> c{{{1.0, 1.0, 1.0, 1.0}, {}, {}, {}, {}}};
    alignas(32) std::array<std::array<double, 4>, 2> s{};

    std::array<double, 5> coefficients() const { return {c[0][0], c[1][0], c[2][0], c[3][0], c[4][0]}; }
    std::array<double, 5> previousCoefficients() const { return {c[0][2], c[1][2], c[2][2], c[3][2], c[4][2]}; }

    // The current notch, state and all, becomes the previous one; the new one starts at rest.
    void redesign(const std::array<double, 5> &coefficients)
    {
        for (std::size_t i = 0; i < 5; ++i)
            c[i] = {coefficients[i], coefficients[i], c[i][0], c[i][1]};
        for (auto &state : s)
            state = {0.0, 0.0, state[0], state[1]};
    }
};

struct ResonanceBand {
    ResonanceNotch notch;
    float frequency = 0.0f; // 0 while never used
    float q = 0.0f;
};

// The bands' depths, target depths and crossfade positions side by side: they move without regard to the
// signal, so one pass advances all eight.
struct ResonanceGlides {
    alignas(32) std::array<float, 8> depth{};
    alignas(32) std::array<float, 8> target{};
    alignas(32) std::array<float, 8> crossfade{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
};

struct ResonanceRates {
    float attack = 0.0f;
    float release = 0.0f;
    float fadeStep = 0.0f; // crossfade advance per frame
};

// The notch at `frequency` with quality q, the bits of the shared designer's (VoiceModule::coefficients of
// type 5 at 0 dB, the identity where it refuses the values), without the work a notch does not need.
std::array<double, 5> resonanceNotch(double frequency, double q, int rate);

// Moves every depth toward its target and every crossfade toward 1, then runs the frame (left, right)
// through the bands in order, in place.
using ResonanceCascade = void (*)(std::array<ResonanceBand, 8> &bands, ResonanceGlides &glides,
                                  const ResonanceRates &rates, double *frame);

// The four-lane form when `wide` is asked and the processor runs AVX, else the plain one. Asked off the
// audio thread (the answer reads the processor's features).
ResonanceCascade resonanceCascade(bool wide);

} // namespace parv::effects
