#pragma once

// Stereo test signals of the loudness tests: EBU tone sequences and a varied programme.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace parv::loudness_test {

struct Segment {
    double dbfs;    // peak level of the sine in both channels
    double seconds;
};

// A sine of the same phase in both channels, its level stepping through the segments.
inline std::vector<float> toneSequence(int rate, const std::vector<Segment> &segments, double hz = 1000.0)
{
    double seconds = 0.0;
    for (const Segment &s : segments)
        seconds += s.seconds;
    std::vector<float> out;
    out.reserve(2 * std::size_t(std::llround(seconds * rate) + 1));
    std::size_t n = 0;
    for (const Segment &s : segments) {
        const double amplitude = std::pow(10.0, s.dbfs / 20.0);
        const auto frames = std::size_t(std::llround(s.seconds * rate));
        for (std::size_t i = 0; i < frames; ++i, ++n) {
            const auto x = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(n) / rate));
            out.push_back(x);
            out.push_back(x);
        }
    }
    return out;
}

// Different noise in each channel under a slow level envelope (quiet, loud and silent stretches), with a
// 3 kHz tone and a quarter-rate tone whose true peaks lie between its samples.
inline std::vector<float> programme(int rate, double seconds, std::uint32_t seed = 1)
{
    const auto frames = std::size_t(seconds * rate);
    std::vector<float> out(2 * frames);
    double lowpass[2] = {};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double envelopeDb = -30.0 + 18.0 * std::sin(2.0 * std::numbers::pi * t / 7.3) + 6.0 * std::sin(t * 3.1);
        const double envelope = std::fmod(t, 11.0) > 9.5 ? 0.0 : std::pow(10.0, envelopeDb / 20.0);
        for (int c = 0; c < 2; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const double white = double(seed >> 8) / double(1u << 23) - 1.0;
            lowpass[c] += 0.2 * (white - lowpass[c]);
            const double tone = 0.3 * std::sin(2.0 * std::numbers::pi * 3000.0 * t + c);
            const double quarter = (t > 2.0 && t < 2.5) ? 0.9 * std::sin(std::numbers::pi * 0.5 * double(i) + 0.25 * std::numbers::pi) : 0.0;
            out[2 * i + c] = float(0.4 * envelope * (2.0 * lowpass[c] + tone) + quarter);
        }
    }
    return out;
}

} // namespace parv::loudness_test
