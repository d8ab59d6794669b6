// Analysis thread: the transform and the band spectra. No allocation, no lock, no wait: every buffer is
// a member of the window or an argument.

#include "audio/realtime/Spectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parv::engine {

// Turns stereo sample blocks into band levels in dB. SpectrumWindow::add de-interleaves blocks
// until 2048 frames are gathered; computeSpectra then windows each channel, transforms it in place
// with fft and reads the bands off the bins. The band positions and window weights are computed
// once in the constructor. One scratch buffer serves all channels in turn, so a window belongs to
// one thread at a time.
void fft(std::array<std::complex<double>, 2048> &points)
{
    constexpr std::size_t n = 2048;
    // Bit-reversed reordering: j counts in reversed bit order, giving 1024, 512, 1536 for i = 1,
    // 2, 3. Swapping only when i < j moves each pair once; a second swap would undo the first.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(points[i], points[j]);
    }
    // Eleven stages, from pairs up to the full 2048 points, each joining two finished halves.
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        const std::size_t half = length / 2;
        for (std::size_t group = 0; group < n; group += length) {
            // std::complex's product keeps the standard recovery of infinite and NaN parts.
            std::complex<double> twiddle(1.0, 0.0);
            // The factor is advanced by multiplication and restarts at 1 in each group, so
            // rounding errors build up over at most 1024 steps.
            for (std::size_t k = 0; k < half; ++k) {
                const std::complex<double> even = points[group + k];
                const std::complex<double> odd = points[group + k + half] * twiddle;
                points[group + k] = even + odd;
                points[group + k + half] = even - odd;
                twiddle *= step;
            }
        }
    }
}

namespace private_audio {

// Band 0 gives 20 Hz and band 95 gives 20 * 1080 = 21600 Hz; neighbours are about 7.6 % apart.
double bandFrequency(std::size_t band)
{
    return 20.0 * std::pow(1080.0, static_cast<double>(band) / static_cast<double>(kSpectrumBands - 1));
}

double bandPower(const std::array<std::complex<double>, kSpectrumSize> &x, double position)
{
    // Capped at bin 1023 so that k + 1 stays within the lower half. The top band sits at 21600 *
    // 2048 / 48000 = 921.6, which blends 0.4 of bin 921 with 0.6 of bin 922. The position must not
    // be negative.
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(position), kSpectrumSize / 2 - 1);
    const double fraction = position - static_cast<double>(k);
    // A full-scale sine under the Hann window peaks at size / 4; 4 / size brings it back to 1.
    const double magnitude = ((1.0 - fraction) * std::abs(x[k]) + fraction * std::abs(x[k + 1])) * 4.0
                             / static_cast<double>(kSpectrumSize);
    return magnitude * magnitude;
}

float bandDb(double power)
{
    // The lower bound keeps silence away from log10(0); 1e-12 is exactly -120 dB.
    const double db = 10.0 * std::log10(std::max(power, 1e-12));
    return static_cast<float>(std::clamp(db, static_cast<double>(kSpectrumFloorDb),
                                         static_cast<double>(kSpectrumCeilingDb)));
}

SpectrumWindow::SpectrumWindow()
{
    for (std::size_t i = 0; i < kSpectrumSize; ++i)
        hann_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i)
                                        / static_cast<double>(kSpectrumSize - 1));
    // Converts each band's frequency to a fractional bin; bins are 48000 / 2048 = 23.4375 Hz
    // apart.
    for (std::size_t b = 0; b < kSpectrumBands; ++b)
        positions_[b] = bandFrequency(b) * static_cast<double>(kSpectrumSize) / kSpectrumRate;
}

// Resetting the count is enough: a spectrum is computed only once all 2048 frames have been
// overwritten.
void SpectrumWindow::restart()
{
    filled_ = 0;
}

bool SpectrumWindow::add(const AnalysisView &block, SpectrumRecord &out)
{
    // A last sequence of 0 means no block has been seen. After block 6, both block 8 and a
    // repeated 6 count as a gap, since a window must hold continuous sound.
    const bool gap = lastSequence_ != 0 && block.sequence != lastSequence_ + 1;
    if (gap || block.generation != lastGeneration_ || block.effectId != lastEffectId_
        || block.signalCount != signalCount_)
        restart();
    lastSequence_ = block.sequence;
    lastGeneration_ = block.generation;
    lastEffectId_ = block.effectId;
    signalCount_ = std::min(block.signalCount, kSpectrumSignals);

    // With at most 1024 frames per block, one call completes at most one window, so a single
    // output record is enough.
    const std::size_t frames = std::min<std::size_t>(block.frames, kSpectrumSize / 2);
    bool completed = false;
    std::size_t taken = 0;
    while (taken < frames) {
        // With 1800 frames gathered, a block of 480 gives 248 to complete the window and the
        // remaining 232 open the next one.
        const std::size_t count = std::min(frames - taken, kSpectrumSize - filled_);
        for (std::size_t s = 0; s < signalCount_; ++s) {
            const float *source = block.signal[s] + 2 * taken;
            float *left = channels_[2 * s].data() + filled_;
            float *right = channels_[2 * s + 1].data() + filled_;
            for (std::size_t i = 0; i < count; ++i) {
                left[i] = source[2 * i];
                right[i] = source[2 * i + 1];
            }
        }
        filled_ += count;
        taken += count;
        if (filled_ == kSpectrumSize) {
            computeSpectra(out);
            out.sequence = block.sequence;
            out.generation = block.generation;
            out.effectId = block.effectId;
            filled_ = 0;
            completed = true;
        }
    }
    return completed;
}

void SpectrumWindow::computeSpectra(SpectrumRecord &out)
{
    // Signals beyond the current count read as the floor, not as values from an earlier window.
    for (auto &bands : out.bands)
        bands.fill(kSpectrumFloorDb);
    for (std::size_t s = 0; s < signalCount_; ++s) {
        std::array<double, kSpectrumBands> power{};
        for (std::size_t side = 0; side < 2; ++side) {
            const auto &channel = channels_[2 * s + side];
            for (std::size_t i = 0; i < kSpectrumSize; ++i)
                scratch_[i] = std::complex<double>(hann_[i] * static_cast<double>(channel[i]), 0.0);
            fft(scratch_);
            // Left and right each contribute half of the band's power.
            for (std::size_t b = 0; b < kSpectrumBands; ++b)
                power[b] += 0.5 * bandPower(scratch_, positions_[b]);
        }
        // A full-scale tone centred on a band reads 0 dB when it is in both channels, and about -3
        // dB when it is in only one.
        for (std::size_t b = 0; b < kSpectrumBands; ++b)
            out.bands[s][b] = bandDb(power[b]);
    }
}

} // namespace private_audio
} // namespace parv::engine
