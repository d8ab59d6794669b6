// The matcher's eight-lane passes built for AVX2 (see dsp/SpectralPassesWide.h).

#include "dsp/SpectralPasses.h"

#if defined(__AVX2__)
#include "dsp/SpectralPassesWide.h"

#include <parv/CpuFeatures.h>
#endif

namespace parv::lsp::dsp {

const SpectralPasses* avx2SpectralPasses()
{
#if defined(__AVX2__)
    return parv::cpuHasAvx2() ? &kWide : nullptr;
#else
    return nullptr;
#endif
}

} // namespace parv::lsp::dsp
