/*
 * Resamples a learned spectrum onto another frequency grid, one channel at a time: new bins are
 * built in scratch while the old ones are still being read, then copied back.
 */
#include "dsp/SpectralProfile.h"

#include <algorithm>

namespace parv::lsp::dsp {

void convertProfile(SpectralProfile& p, uint32_t sampleRate, uint32_t rank, float* scratch)
{
    rank = std::clamp(rank, SpectralProfile::kMinRank, SpectralProfile::kMaxRank);
    if (p.sampleRate == sampleRate && p.rank == rank)
        return;
    const uint32_t oldBins = p.binCount();
    const uint32_t newBins = (1u << (rank - 1)) + 1;
    // Hz per bin, old and new.
    const double oldStep = double(p.sampleRate) / double(1u << p.rank);
    const double newStep = double(sampleRate) / double(1u << rank);
    // A window's power per bin grows with the FFT size: keep the density comparable.
    const float scale = float(double(1u << rank) / double(1u << p.rank));
    for (uint32_t c = 0; c < p.channels && c < 2; ++c) {
        const float* from = p.bins[c];
        for (uint32_t k = 0; k < newBins; ++k) {
            // Position counted in old bins: going from rank 12 to 13 at the same rate, k = 3 gives
            // 1.5, midway between old bins 1 and 2.
            const double at = double(k) * newStep / oldStep;
            const uint32_t i = uint32_t(at);
            float v;
            // From the last old bin upwards there is no right neighbour to blend with.
            if (i + 1 >= oldBins)
                v = from[oldBins - 1];
            else
                v = from[i] + float(at - double(i)) * (from[i + 1] - from[i]);
            scratch[k] = v * scale;
        }
        std::copy(scratch, scratch + newBins, p.bins[c]);
    }
    p.sampleRate = sampleRate;
    p.rank = rank;
}

} // namespace parv::lsp::dsp
