#pragma once

// Two renderings of one input made comparable by ear: aligned in time, measured for three seconds, the
// louder attenuated to the quieter one's integrated loudness, the match verified for three more, then
// both level-matched blocks offered. Clipping, bad samples, a side losing its signal or the match
// drifting beyond 0.2 LU stops it with a reason. Prepared on a control thread; process, output, snapshot
// and reset run on the audio host's producer thread without allocating.

#include "effects/LoudnessMeter.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace parv {

class LoudnessComparison {
public:
    enum class Side : std::int32_t { A = 0, B = 1 };
    enum class Error : std::int32_t { None = 0, UnsupportedRate = 1, BlockSize = 2, Latency = 3, Resources = 4 };
    enum class Phase : std::int32_t { Aligning = 0, Measuring = 1, Matching = 2, Verifying = 3, Running = 4, Failed = 5 };
    enum class Failure : std::int32_t { None = 0, InvalidInput = 1, Clipping = 2, NotMeasurable = 3, Mismatch = 4 };

    // Meters in this order.
    enum Meter { RawA = 0, RawB = 1, MatchedA = 2, MatchedB = 3 };

    struct Snapshot {
        Phase phase = Phase::Aligning;
        Failure failure = Failure::None;
        std::array<LoudnessMeter::Snapshot, 4> meters{};
        std::array<double, 2> offsetDb{}; // gain applied to A and B
        double differenceLu = std::numeric_limits<double>::quiet_NaN(); // matched A minus matched B; NaN until verified
        std::uint64_t rawFrames = 0;      // frames measured by the raw A meter
        std::uint64_t matchedFrames = 0;  // frames measured by the matched A meter
        bool running = false;
    };

    // Rates 44100, 48000 or 96000; blocks of 1..65536 frames; latencies 0..192000 frames.
    static std::unique_ptr<LoudnessComparison> prepare(int sampleRate, std::size_t maxBlockFrames, int latencyA,
                                                       int latencyB, Error *error);

    ~LoudnessComparison();
    LoudnessComparison(const LoudnessComparison &) = delete;
    LoudnessComparison &operator=(const LoudnessComparison &) = delete;

    // Interleaved stereo blocks of both sides. False when the comparison is, or has just become, failed.
    bool process(const float *a, const float *b, std::size_t frames);
    // The side's level-matched block of the last process call while running; else null.
    const float *output(Side side) const;
    Snapshot snapshot() const;
    // Back to aligning, in place.
    void reset();

private:
    struct Impl;
    explicit LoudnessComparison(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

} // namespace parv
