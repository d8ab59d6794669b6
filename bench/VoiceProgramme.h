#pragma once

// The programme the voice benchmarks feed: interleaved stereo tones with a little noise from a fixed seed,
// the channels the same or different.

#include <cmath>
#include <cstddef>
#include <vector>

inline std::vector<float> voiceProgramme(std::size_t frames, unsigned seed, bool sameChannels)
{
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float n = float(seed >> 8) / float(1u << 23) - 1.0f;
        const float x = 0.3f * std::sin(0.0654f * float(i)) + 0.05f * n;
        v[2 * i] = x;
        v[2 * i + 1] = sameChannels ? x : 0.3f * std::sin(0.0311f * float(i)) + 0.05f * n;
    }
    return v;
}
