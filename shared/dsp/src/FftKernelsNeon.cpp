// The FFT passes on 128-bit NEON vectors (every 64-bit Arm processor): two complex floats or one complex
// double at a time.

#include "FftKernels.h"
#include "FftPasses.h"

namespace parv::dsp {

const FftKernels& neonFftKernels()
{
    static const FftKernels kernels{passesOf<NeonFloat, NeonFloat>(), passesOf<NeonDouble, NeonDouble>()};
    return kernels;
}

} // namespace parv::dsp
