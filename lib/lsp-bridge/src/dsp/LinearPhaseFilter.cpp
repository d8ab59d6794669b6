/*
 * Builds the kernel's spectrum and convolves both channels with it by overlap-add. process
 * collects input while it plays out the previous result; a full block goes through runBlock, which
 * leaves the next output in ready_ and the overhang in tail_. setMagnitude and runBlock share
 * time_ and spectrum_ as scratch, so they must not run at the same time.
 */
#include "dsp/LinearPhaseFilter.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace parv::lsp::dsp {

bool LinearPhaseFilter::prepare(uint32_t kernelSize)
{
    k_ = kernelSize;
    try {
        if (!small_.configure(k_) || !large_.configure(2 * size_t(k_)))
            return false;
        kernel_.assign(k_, {});
        spectrum_.assign(k_, {});
        time_.assign(2 * size_t(k_), 0.0f);
        window_.assign(k_, 0.0f);
        for (auto* v : {input_, ready_, tail_})
            for (int c = 0; c < 2; ++c)
                v[c].assign(k_, 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t i = 0; i < k_; ++i)
        window_[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * (double(i) + 0.5) / double(k_)));
    // Unity gain in each bin makes the filter close to a plain delay until setMagnitude is called.
    // The kernel is windowed there, so window_ has to be filled first.
    const std::vector<float> flat(k_ / 2 + 1, 1.0f);
    setMagnitude(flat.data());
    reset();
    return true;
}

void LinearPhaseFilter::setMagnitude(const float* magnitude)
{
    // Zero-phase kernel from the magnitude, centred at K/2, windowed, zero-padded to 2K.
    const uint32_t half = k_ / 2;
    spectrum_[0] = {magnitude[0], magnitude[half]};
    for (uint32_t b = 1; b < half; ++b)
        spectrum_[b] = {magnitude[b], 0.0f};
    small_.inverse(spectrum_.data(), time_.data());
    float* padded = time_.data() + k_; // the upper half serves as scratch for the centred kernel
    // The rotation brings time_[0], the zero-phase peak, to index K/2: with K = 64, i = 32 reads
    // time_[64 % 64].
    for (uint32_t i = 0; i < k_; ++i)
        padded[i] = time_[(i + half) % k_] * window_[i] / float(k_);
    std::copy(padded, padded + k_, time_.begin());
    std::fill(time_.begin() + k_, time_.end(), 0.0f);
    large_.forward(time_.data(), kernel_.data());
}

void LinearPhaseFilter::reset()
{
    for (int c = 0; c < 2; ++c) {
        std::fill(input_[c].begin(), input_[c].end(), 0.0f);
        std::fill(ready_[c].begin(), ready_[c].end(), 0.0f);
        std::fill(tail_[c].begin(), tail_[c].end(), 0.0f);
    }
    fill_ = 0;
}

void LinearPhaseFilter::process(float* l, float* r, uint32_t n)
{
    float* io[2] = {l, r};
    for (uint32_t i = 0; i < n; ++i) {
        for (int c = 0; c < 2; ++c) {
            // The input is stored before its slot is overwritten, since the filter works in place.
            input_[c][fill_] = io[c][i];
            io[c][i] = ready_[c][fill_];
        }
        if (++fill_ == k_) {
            runBlock(0);
            runBlock(1);
            fill_ = 0;
        }
    }
}

void LinearPhaseFilter::runBlock(uint32_t c)
{
    // K samples through K taps give 2K - 1 outputs, 127 for K = 64, so a transform of 2K holds
    // them without wrap-around.
    std::copy(input_[c].begin(), input_[c].end(), time_.begin());
    std::fill(time_.begin() + k_, time_.end(), 0.0f);
    large_.forward(time_.data(), spectrum_.data());
    // Bin 0 packs DC and Nyquist, both real.
    spectrum_[0] = {spectrum_[0].real() * kernel_[0].real(), spectrum_[0].imag() * kernel_[0].imag()};
    for (uint32_t b = 1; b < k_; ++b)
        spectrum_[b] *= kernel_[b];
    large_.inverse(spectrum_.data(), time_.data());
    const float norm = 1.0f / float(2 * k_);
    for (uint32_t i = 0; i < k_; ++i) {
        ready_[c][i] = time_[i] * norm + tail_[c][i];
        // Replaced only after the line above has added the previous block's overhang.
        tail_[c][i] = time_[k_ + i] * norm;
    }
}

} // namespace parv::lsp::dsp
