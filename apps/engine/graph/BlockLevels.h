#pragma once
// Producer thread: the level measurements and sample safety every node of the graph shares.
// Inline and allocation-free; the loops stay branch-light so they vectorise.

#include "graph/BlockRecords.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace parv::session {

// Largest absolute sample and root mean square of an interleaved stereo block, per side; 0 for no frames.
// The sums run in double so long blocks of small values keep their precision, in four running sums per
// side (frames 4n, 4n+1, ...) so the additions do not wait on one another; the float results almost never
// differ from a single running sum's (a double's spare bits hold the difference).
inline void measureLevels(const float *samples, std::uint64_t frames, std::array<float, 2> &peak,
                          std::array<float, 2> &rms)
{
    using Pair = double __attribute__((vector_size(16)));     // left, right
    using FloatPair = float __attribute__((vector_size(8)));  // left, right as stored
    using Frames = float __attribute__((vector_size(16)));    // two frames
    using FrameBits = std::int32_t __attribute__((vector_size(16)));
    const auto squares = [samples](std::uint64_t f) {
        FloatPair stored;
        std::memcpy(&stored, samples + 2 * f, sizeof stored);
        const Pair x = __builtin_convertvector(stored, Pair);
        return x * x;
    };
    Pair sum0{}, sum1{}, sum2{}, sum3{};
    std::uint64_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        sum0 += squares(f);
        sum1 += squares(f + 1);
        sum2 += squares(f + 2);
        sum3 += squares(f + 3);
    }
    for (; f < frames; ++f)
        sum0 += squares(f);
    // Plain compares, not fmax: a not-a-number never wins one, and the largest of the rest is the same
    // whichever frames are compared first, so two frames at a time give the frame-by-frame peaks.
    Frames peaks{};
    for (f = 0; f + 2 <= frames; f += 2) {
        Frames x;
        std::memcpy(&x, samples + 2 * f, sizeof x);
        const Frames magnitude = (Frames)((FrameBits)x & FrameBits{0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff});
        peaks = magnitude > peaks ? magnitude : peaks;
    }
    float peakLeft = peaks[2] > peaks[0] ? peaks[2] : peaks[0];
    float peakRight = peaks[3] > peaks[1] ? peaks[3] : peaks[1];
    for (; f < frames; ++f) {
        const float absLeft = std::abs(samples[2 * f]), absRight = std::abs(samples[2 * f + 1]);
        peakLeft = absLeft > peakLeft ? absLeft : peakLeft;
        peakRight = absRight > peakRight ? absRight : peakRight;
    }
    const Pair sum = (sum0 + sum1) + (sum2 + sum3);
    peak = {peakLeft, peakRight};
    rms = frames == 0 ? std::array<float, 2>{}
                      : std::array<float, 2>{float(std::sqrt(sum[0] / double(frames))),
                                             float(std::sqrt(sum[1] / double(frames)))};
}

// A node's levels back to silence (a skipped or refused node shows none).
inline void clearLevels(NodeMeter &meter)
{
    meter.inputPeak = meter.inputRms = meter.outputPeak = meter.outputRms = {0.0f, 0.0f};
}

// A sample as it may leave a node: non-finite counts as 0, the rest is limited to -limit..+limit.
// x - x is 0 exactly for finite x; min, max and a mask in place of isfinite and fmin let loops vectorise.
inline float safeSample(float x, float limit)
{
    const float limited = std::min(std::max(x, -limit), limit);
    return x - x == 0.0f ? limited : 0.0f;
}

// One step of the 8 ms one-pole smoother, snapping to the target once a step no longer changes the value.
inline float glide(float value, float target, float coefficient)
{
    const float next = value + (target - value) * coefficient;
    return next == value ? target : next;
}

// Level of a fade between the two ends (each 0 or 1) at position of length: 6t^5 - 15t^4 + 10t^3, in double.
inline float fadeLevel(bool from, bool to, std::uint64_t position, std::uint64_t length)
{
    const double t = double(position) / double(length);
    const double a = from ? 1.0 : 0.0, b = to ? 1.0 : 0.0;
    return float(a + (b - a) * (t * t * t * (t * (6.0 * t - 15.0) + 10.0)));
}

} // namespace parv::session
