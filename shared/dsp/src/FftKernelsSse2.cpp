// The FFT passes on 128-bit SSE2 vectors: two complex floats or one complex double at a time.

#include "FftKernels.h"
#include "FftPasses.h"

namespace parv::dsp {

const FftKernels& sse2FftKernels()
{
    static const FftKernels kernels{{runPasses<Sse2Float, Sse2Float, false>, runPasses<Sse2Float, Sse2Float, true>},
        {runPasses<Sse2Double, Sse2Double, false>, runPasses<Sse2Double, Sse2Double, true>}};
    return kernels;
}

} // namespace parv::dsp
