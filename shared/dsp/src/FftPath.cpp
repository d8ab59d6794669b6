// Which FFT path this processor runs, decided once, on the first plan's configure.

#include "parv/dsp/FftPath.h"

#include "FftKernels.h"

#include <parv/CpuFeatures.h>

#include <initializer_list>

namespace parv::dsp {

// Decides which kernels can run here: a path counts as available only if it is compiled in for
// this architecture and, on x86-64, the processor reports it.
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
#if defined(__aarch64__)
    case FftPath::Neon:
        return true; // part of every 64-bit Arm processor
#endif
    default:
        return false;
    }
}

namespace {
FftPath widestAvailable()
{
    // The order is the preference: with Avx and Sse2 both available, Avx wins. Paths not compiled
    // in are skipped.
    for (FftPath path : {FftPath::Avx, FftPath::Sse2, FftPath::Neon})
        if (fftPathAvailable(path))
            return path;
    return FftPath::Plain;
}
} // namespace

FftPath bestFftPath()
{
    // Initialised once even when threads race to the first call.
    static const FftPath best = widestAvailable();
    return best;
}

const FftKernels& fftKernels(FftPath path)
{
    // Must precede the switch, which doesn't check the processor itself.
    if (!fftPathAvailable(path))
        return plainFftKernels();
    switch (path) {
#if defined(__x86_64__)
    case FftPath::Sse2:
        return sse2FftKernels();
    case FftPath::Avx:
        return avxFftKernels();
#endif
#if defined(__aarch64__)
    case FftPath::Neon:
        return neonFftKernels();
#endif
    default:
        return plainFftKernels();
    }
}

} // namespace parv::dsp
