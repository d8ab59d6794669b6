#pragma once

// Every form of the spectral passes this build and processor have: the four-lane table, and the eight-lane ones
// where AVX and AVX2 run. Tests run each form and hold them to the same bits.

#include "dsp/SpectralPasses.h"

#include <vector>

namespace parv::lsp::test {

inline std::vector<const dsp::SpectralPasses*> spectralForms()
{
    std::vector<const dsp::SpectralPasses*> all{&dsp::quadSpectralPasses()};
    if (const dsp::SpectralPasses* avx = dsp::avxSpectralPasses())
        all.push_back(avx);
    if (const dsp::SpectralPasses* avx2 = dsp::avx2SpectralPasses())
        all.push_back(avx2);
    return all;
}

} // namespace parv::lsp::test
