#pragma once

// Every form of the spectral passes this build and processor have: the four-lane table, and the eight-lane one
// where AVX runs. Tests run each form and hold them to the same bits.

#include "dsp/SpectralPasses.h"

#include <vector>

namespace parv::lsp::test {

inline std::vector<const dsp::SpectralPasses*> spectralForms()
{
    std::vector<const dsp::SpectralPasses*> all{&dsp::quadSpectralPasses()};
    if (const dsp::SpectralPasses* avx = dsp::avxSpectralPasses())
        all.push_back(avx);
    return all;
}

} // namespace parv::lsp::test
