#pragma once

// Producer thread: the absolute peaks of the left and right channels of an interleaved stereo block, or of
// the frame-by-frame sum of several blocks, for the meter frame.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace parv::engine::private_audio {

// The peaks of base + added[0] + … + added[count − 1], each sample summed in that order, over frames: as
// std::max(peak, std::fabs(sum)) frame after frame from 0, so a NaN sum leaves the peak as it was. Two
// frames at a time in one four-float vector (left, right, left, right): the sums are the scalar ones,
// and the larger of two values does not depend on the order they are met in.
inline void summedStereoPeaks(const float *base, const float *const *added, std::size_t count, std::size_t frames,
    float &left, float &right)
{
    using Four = float __attribute__((vector_size(16)));
    Four peak = {0.0f, 0.0f, 0.0f, 0.0f};
    std::size_t i = 0;
    for (; i + 2 <= frames; i += 2) {
        Four v;
        std::memcpy(&v, base + 2 * i, sizeof v);
        for (std::size_t b = 0; b < count; ++b) {
            Four w;
            std::memcpy(&w, added[b] + 2 * i, sizeof w);
            v += w;
        }
        v = v < 0.0f ? -v : v;
        peak = peak < v ? v : peak;
    }
    float peakLeft = std::max(peak[0], peak[2]), peakRight = std::max(peak[1], peak[3]);
    for (; i < frames; ++i) {
        float l = base[2 * i], r = base[2 * i + 1];
        for (std::size_t b = 0; b < count; ++b) {
            l += added[b][2 * i];
            r += added[b][2 * i + 1];
        }
        peakLeft = std::max(peakLeft, std::fabs(l));
        peakRight = std::max(peakRight, std::fabs(r));
    }
    left = peakLeft;
    right = peakRight;
}

} // namespace parv::engine::private_audio
