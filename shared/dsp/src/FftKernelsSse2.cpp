// The FFT passes on 128-bit SSE2 vectors: two complex floats or one complex double at a time.

#include "FftKernels.h"
#include "FftPasses.h"

namespace parv::dsp {

const FftKernels& sse2FftKernels()
{
    static const FftKernels kernels{passesOf<Sse2Float, Sse2Float>(), passesOf<Sse2Double, Sse2Double>()};
    return kernels;
}

} // namespace parv::dsp
