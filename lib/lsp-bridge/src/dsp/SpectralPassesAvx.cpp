// The matcher's eight-lane passes built for AVX alone (see dsp/SpectralPassesWide.h).

#include "dsp/SpectralPasses.h"

#if defined(__AVX__)
#include "dsp/SpectralPassesWide.h"

#include <parv/CpuFeatures.h>
#endif

namespace parv::lsp::dsp {

const SpectralPasses* avxSpectralPasses()
{
#if defined(__AVX__)
    return parv::cpuHasAvx() ? &kWide : nullptr;
#else
    return nullptr;
#endif
}

} // namespace parv::lsp::dsp
