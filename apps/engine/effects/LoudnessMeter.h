#pragma once

// EBU R128 / BS.1770 loudness of a stereo signal: momentary, short-term, gated integrated loudness,
// loudness range, sample and true peaks. All readings advance on a fixed 10 ms grid, whatever the block
// sizes. Prepared on a control thread; fed and reset on the one thread that measures (the producer
// thread for graph mixes, a worker for offline renders), without allocating.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace parv {

class LoudnessMeter {
public:
    enum class Error : std::int32_t { None = 0, UnsupportedRate = 1, BlockSize = 2, Resources = 3 };

    // The readings; a default record holds the initial values.
    struct Snapshot {
        double momentaryLufs = -std::numeric_limits<double>::infinity();
        double shortTermLufs = -std::numeric_limits<double>::infinity();
        double integratedLufs = -std::numeric_limits<double>::infinity();
        double loudnessRangeLu = 0.0;
        double maxMomentaryLufs = -std::numeric_limits<double>::infinity();
        double maxShortTermLufs = -std::numeric_limits<double>::infinity();
        std::array<double, 2> samplePeak{}; // linear, per channel
        std::array<double, 2> truePeak{};   // linear, never below the sample peak
        std::uint64_t frames = 0;           // accepted since reset
        bool momentaryReady = false;        // 40 hops measured
        bool shortTermReady = false;        // 300 hops measured
        bool integratedReady = false;       // integrated loudness is finite
        bool lraReady = false;              // the short-term histogram holds a block
        bool lraStable = false;             // and 6000 hops (60 s) measured
    };

    // Rates 44100, 48000 or 96000; blocks of 1..65536 frames. Null with the error on failure.
    static std::unique_ptr<LoudnessMeter> prepare(int sampleRate, std::size_t maxBlockFrames, Error *error);

    ~LoudnessMeter();
    LoudnessMeter(LoudnessMeter &&) noexcept;
    LoudnessMeter &operator=(LoudnessMeter &&) noexcept;
    LoudnessMeter(const LoudnessMeter &) = delete;
    LoudnessMeter &operator=(const LoudnessMeter &) = delete;

    // Interleaved stereo. False, with nothing changed, for a null block, more than the prepared block
    // size, a frame count that would overflow, or a sample that is not finite or beyond +/-8.
    bool feed(const float *interleaved, std::size_t frames);
    Snapshot snapshot() const;
    // Back to the freshly prepared state, in place.
    void reset();

    int sampleRate() const;
    std::size_t maxBlockFrames() const;

private:
    struct Impl;
    explicit LoudnessMeter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

} // namespace parv
