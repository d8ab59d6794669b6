// The FFT passes in portable C++, one complex value at a time.

#include "FftKernels.h"
#include "FftPasses.h"

namespace parv::dsp {

const FftKernels& plainFftKernels()
{
    using F = ScalarLanes<float>;
    using D = ScalarLanes<double>;
    static const FftKernels kernels{passesOf<F, F>(), passesOf<D, D>()};
    return kernels;
}

} // namespace parv::dsp
