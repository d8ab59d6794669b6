// Which FFT path this processor runs, decided once, on the first plan's configure.

#include "parv/dsp/FftPath.h"

#include "FftKernels.h"

#include <parv/CpuFeatures.h>

#include <initializer_list>

namespace parv::dsp {

bool fftPathAvailable(FftPath path)
{
    switch (path) {
    case FftPath::Plain:
        return true;
#if defined(__x86_64__)
    case FftPath::Sse2:
        return cpuHasSse2();
    case FftPath::Avx:
        return cpuHasAvx();
#endif
    default:
        return false;
    }
}

namespace {
FftPath widestAvailable()
{
    for (FftPath path : {FftPath::Avx, FftPath::Sse2})
        if (fftPathAvailable(path))
            return path;
    return FftPath::Plain;
}
} // namespace

FftPath bestFftPath()
{
    static const FftPath best = widestAvailable();
    return best;
}

const FftKernels& fftKernels(FftPath path)
{
    if (!fftPathAvailable(path))
        return plainFftKernels();
    switch (path) {
#if defined(__x86_64__)
    case FftPath::Sse2:
        return sse2FftKernels();
    case FftPath::Avx:
        return avxFftKernels();
#endif
    default:
        return plainFftKernels();
    }
}

} // namespace parv::dsp
