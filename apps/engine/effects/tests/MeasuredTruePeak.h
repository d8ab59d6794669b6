#pragma once

// The largest true peak (linear) libebur128 measures in an interleaved stereo 48 kHz signal, counted from
// skipFrames on (after a limiter's warm-up), for tests that hold a limiter to its ceiling.

#include <ebur128.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace parv::testing {

inline double measuredTruePeak(const std::vector<float> &interleaved, std::size_t skipFrames)
{
    ebur128_state *st = ebur128_init(2, 48000, EBUR128_MODE_TRUE_PEAK);
    double peak = 0.0;
    const std::size_t frames = interleaved.size() / 2;
    for (std::size_t at = 0; at < frames; at += 480) {
        const std::size_t n = std::min<std::size_t>(480, frames - at);
        ebur128_add_frames_float(st, interleaved.data() + 2 * at, n);
        for (unsigned c = 0; at >= skipFrames && c < 2; ++c) {
            double p = 0.0;
            ebur128_prev_true_peak(st, c, &p);
            peak = std::max(peak, p);
        }
    }
    ebur128_destroy(&st);
    return peak;
}

} // namespace parv::testing
