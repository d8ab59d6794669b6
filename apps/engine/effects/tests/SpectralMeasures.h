#pragma once

// What the spectral effects' tests share: test signals (tones, noise, spoken sentences) and measurements
// (a tone's frequency, harmonic levels, a formant peak, the lag between two signals).

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <numbers>
#include <vector>

#include <parv/testing/Speech.h>

namespace parv::effects::testing {

inline std::vector<float> tone(double hz, int rate, int frames, double amplitude = 0.5)
{
    std::vector<float> x(frames);
    for (int n = 0; n < frames; ++n)
        x[n] = float(amplitude * std::sin(2.0 * std::numbers::pi * hz * n / rate));
    return x;
}

// One espeak-ng sentence as 48 kHz mono floats peaking at -6 dBFS; empty when the tools fail.
inline std::vector<float> speak(const std::string& text)
{
    return parv::testing::speak(text);
}

// White noise in -0.5..0.5 from a fixed seed.
inline std::vector<float> noise(unsigned seed, int frames)
{
    std::vector<float> x(frames);
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = float(int(seed >> 9) - (1 << 22)) / float(1 << 23);
    }
    return x;
}

// Mean frequency from the rising zero crossings of x[from, to), interpolated between samples.
inline double zeroCrossingHz(const std::vector<float>& x, int rate, int from, int to)
{
    double first = -1.0, last = -1.0;
    int count = 0;
    for (int n = std::max(from, 1); n < to; ++n) {
        if (x[n - 1] < 0.0f && x[n] >= 0.0f) {
            const double at = n - 1 + x[n - 1] / double(x[n - 1] - x[n]);
            if (first < 0.0)
                first = at;
            last = at;
            ++count;
        }
    }
    return count > 1 ? (count - 1) * rate / (last - first) : 0.0;
}

// Amplitude of the component at `hz` over x[from, to) (a Hann-windowed single-bin transform).
inline double levelAt(const std::vector<float>& x, double hz, int rate, int from, int to)
{
    std::complex<double> sum;
    double weight = 0.0;
    const int length = to - from;
    for (int n = 0; n < length; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / length);
        sum += w * double(x[from + n]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * n / rate);
        weight += w;
    }
    return 2.0 * std::abs(sum) / weight;
}

// Where the envelope of a harmonic signal (fundamental f0) peaks between low and high Hz: the loudest
// harmonic there, refined by a parabola through the levels (dB) of it and its neighbours.
inline double formantPeakHz(const std::vector<float>& x, double f0, double low, double high, int rate, int from, int to)
{
    auto db = [&](int h) { return 20.0 * std::log10(levelAt(x, h * f0, rate, from, to) + 1e-12); };
    int best = 0;
    double bestDb = -1e9;
    for (int h = int(std::ceil(low / f0)); h * f0 <= high; ++h)
        if (db(h) > bestDb) {
            best = h;
            bestDb = db(h);
        }
    const double below = db(best - 1), above = db(best + 1);
    const double den = below - 2.0 * bestDb + above;
    const double offset = den < 0.0 ? std::clamp(0.5 * (below - above) / den, -0.5, 0.5) : 0.0;
    return (best + offset) * f0;
}

// The delay of y behind x (0..maxLag) with the largest normalised cross-correlation.
inline int lagOf(const std::vector<float>& x, const std::vector<float>& y, int maxLag)
{
    int bestLag = 0;
    double best = -1e300;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (std::size_t n = lag; n < y.size(); ++n)
            sum += double(y[n]) * x[n - lag];
        if (sum > best) {
            best = sum;
            bestLag = lag;
        }
    }
    return bestLag;
}

} // namespace parv::effects::testing
