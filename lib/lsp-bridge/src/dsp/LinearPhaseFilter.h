#pragma once

// A linear-phase filter for a stereo pair: a symmetric FIR kernel of K taps made from a magnitude
// response (K/2 + 1 values at bins of rate/K Hz), applied by FFT convolution in blocks of K.
// Latency: K (the block) + K/2 (the kernel's centre).
//
// prepare allocates; setMagnitude, reset and process never do.

#include <parv/dsp/RealFft.h>

#include <complex>
#include <cstdint>
#include <vector>

namespace parv::lsp::dsp {

class LinearPhaseFilter {
public:
    bool prepare(uint32_t kernelSize); // a power of two, at least 64
    uint32_t kernelSize() const { return k_; }
    uint32_t latency() const { return k_ + k_ / 2; }

    // magnitude: kernelSize()/2 + 1 linear gains from DC to Nyquist.
    void setMagnitude(const float* magnitude);
    void reset();
    void process(float* l, float* r, uint32_t n);

private:
    void runBlock(uint32_t c);

    uint32_t k_ = 0;
    parv::dsp::RealFft<float> small_, large_;
    std::vector<std::complex<float>> kernel_;  // spectrum of the zero-padded kernel, K bins
    std::vector<std::complex<float>> spectrum_;
    std::vector<float> time_, window_;
    std::vector<float> input_[2], ready_[2], tail_[2];
    uint32_t fill_ = 0;
};

} // namespace parv::lsp::dsp
