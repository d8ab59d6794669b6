#pragma once

// Analysis thread: the band spectra of the producer's analysis blocks. Everything here runs on the
// analysis thread without allocating, locking or waiting; a SpectrumWindow holds all its working
// storage inline, so the thread keeps one on its own stack.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>

namespace parv::engine {

// Forward radix-2 transform of 2048 points in place, unnormalised.
void fft(std::array<std::complex<double>, 2048> &points);

namespace private_audio {

inline constexpr std::size_t kSpectrumSize = 2048;
inline constexpr std::size_t kSpectrumBands = 96;
inline constexpr std::size_t kSpectrumSignals = 6;
inline constexpr double kSpectrumRate = 48000.0;
inline constexpr float kSpectrumFloorDb = -120.0f;
inline constexpr float kSpectrumCeilingDb = 24.0f;

// One completed window: six spectra in dB (only the first two with an inspected effect), stamped with
// the block that completed it.
struct SpectrumRecord {
    std::array<std::array<float, kSpectrumBands>, kSpectrumSignals> bands{};
    std::uint64_t sequence = 0;
    std::uint64_t generation = 0;
    std::uint64_t effectId = 0;
};

// Band b's frequency: 20 Hz to 21600 Hz, logarithmically spaced.
double bandFrequency(std::size_t band);

// Power of one channel at bin position `position` of the transform `x`: the square of the magnitude
// interpolated between the two neighbouring bins, scaled so that a full-scale sine reads 1.
double bandPower(const std::array<std::complex<double>, kSpectrumSize> &x, double position);

// A power in dB, limited to -120..+24.
float bandDb(double power);

// One analysis block as the window reads it: stereo interleaved signals of `frames` frames each.
struct AnalysisView {
    std::uint64_t sequence = 0;
    std::uint64_t generation = 0;
    std::uint64_t effectId = 0;
    std::size_t frames = 0;          // at most 1024
    std::size_t signalCount = 0;     // 2 with an inspected effect, else 6
    std::array<const float *, kSpectrumSignals> signal{}; // not "signals": a Qt macro
};

// Gathers blocks into non-overlapping 2048-frame windows and turns each full window into a record.
class SpectrumWindow {
public:
    SpectrumWindow();

    // Appends one block (restarting first after a gap in sequence or a change of inspection). True when
    // the block completed a window; `out` then holds its spectra. The block's frames beyond a completed
    // window start the next one.
    bool add(const AnalysisView &block, SpectrumRecord &out);
    // Discards the frames gathered so far.
    void restart();

    std::size_t gathered() const { return filled_; }

private:
    void computeSpectra(SpectrumRecord &out);

    std::array<std::array<float, kSpectrumSize>, kSpectrumSignals * 2> channels_{};
    std::array<std::complex<double>, kSpectrumSize> scratch_{};
    std::array<double, kSpectrumSize> hann_{};
    std::array<double, kSpectrumBands> positions_{};
    std::size_t filled_ = 0;
    std::size_t signalCount_ = 0;
    std::uint64_t lastSequence_ = 0;
    std::uint64_t lastGeneration_ = 0;
    std::uint64_t lastEffectId_ = 0;
};

} // namespace private_audio
} // namespace parv::engine
