// The FFT passes on 256-bit AVX vectors: four complex floats or two complex doubles at a time, with
// SSE2 width for the passes too short for that. Built with AVX enabled; called only where it runs.

#include "FftKernels.h"
#include "FftPasses.h"

namespace parv::dsp {

const FftKernels& avxFftKernels()
{
    static const FftKernels kernels{passesOf<AvxFloat, Sse2Float>(), passesOf<AvxDouble, Sse2Double>()};
    return kernels;
}

} // namespace parv::dsp
