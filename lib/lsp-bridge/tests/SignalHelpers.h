#pragma once

// Test signals and measurements shared by the DSP and module tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace parv::lsp::test {

inline std::vector<float> sine(double hz, double rate, size_t frames, float amplitude, double phase = 0.0)
{
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = float(amplitude * std::sin(2.0 * M_PI * hz * double(i) / rate + phase));
    return v;
}

// Deterministic white noise in -1..1 (a small linear congruential generator).
inline std::vector<float> noise(size_t frames, float amplitude, uint32_t seed = 1)
{
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = amplitude * (float(seed >> 8) / float(1u << 23) - 1.0f);
    }
    return v;
}

inline float peak(const float* v, size_t n)
{
    float p = 0.0f;
    for (size_t i = 0; i < n; ++i)
        p = std::max(p, std::fabs(v[i]));
    return p;
}

inline float rms(const float* v, size_t n)
{
    double s = 0.0;
    for (size_t i = 0; i < n; ++i)
        s += double(v[i]) * v[i];
    return n ? float(std::sqrt(s / double(n))) : 0.0f;
}

inline float toDb(float g) { return 20.0f * std::log10(std::max(g, 1e-12f)); }

// Index of the largest magnitude.
inline size_t argPeak(const std::vector<float>& v)
{
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (std::fabs(v[i]) > std::fabs(v[best]))
            best = i;
    return best;
}

// Fraction of a step that the dynamics' attack and release times mean (1/sqrt(2)).
inline constexpr float kDynamicsReach = 0.70710678f;

// First index at or after `from` where a curve has covered `fraction` of the way from `start` to
// `end`; the size when it never does.
inline size_t timeToReach(const std::vector<float>& curve, size_t from, float start, float end, float fraction)
{
    const float goal = start + (end - start) * fraction;
    for (size_t i = from; i < curve.size(); ++i)
        if ((end > start && curve[i] >= goal) || (end < start && curve[i] <= goal))
            return i;
    return curve.size();
}

// The same for 63 % (1 - 1/e), a one-pole's time constant.
inline size_t time63(const std::vector<float>& curve, size_t from, float start, float end)
{
    const float goal = start + (end - start) * float(1.0 - std::exp(-1.0));
    for (size_t i = from; i < curve.size(); ++i)
        if ((end > start && curve[i] >= goal) || (end < start && curve[i] <= goal))
            return i;
    return curve.size();
}

} // namespace parv::lsp::test
