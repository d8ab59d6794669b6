#pragma once

// A learned spectral profile of the matcher: the average power of each FFT bin (0 to half the
// FFT size) per channel, with the sample rate and FFT rank it was measured at, the number of
// frames that went into it and its level. Room for the largest rank whatever the rank in use,
// so that conversions to another rate or rank happen in place.

#include <cstdint>

namespace parv::lsp::dsp {

struct SpectralProfile {
    static constexpr uint32_t kMinRank = 8;
    static constexpr uint32_t kMaxRank = 14;
    static constexpr uint32_t kMaxBins = (1u << (kMaxRank - 1)) + 1;

    uint32_t sampleRate = 48000;
    uint32_t channels = 2;
    uint32_t rank = 12;
    uint32_t frames = 0;
    float level = 0.0f;
    float bins[2][kMaxBins] = {};

    uint32_t binCount() const { return (1u << (rank - 1)) + 1; }
};

// Re-expresses the profile at another sample rate and rank: each new bin takes the power of the
// old spectrum at its frequency (linear interpolation; above the old Nyquist the last bin), scaled
// so that the power per bin stays comparable across ranks. scratch holds kMaxBins floats.
// Allocation-free.
void convertProfile(SpectralProfile& p, uint32_t sampleRate, uint32_t rank, float* scratch);

} // namespace parv::lsp::dsp
