// The packed-spectrum product of a path, from that path's kernel table.

#include "parv/dsp/PackedSpectrum.h"

#include "FftKernels.h"

#include <type_traits>

namespace parv::dsp {

template <typename Sample>
PackedMultiplyAdd<Sample> packedMultiplyAdd(FftPath path)
{
    if constexpr (std::is_same_v<Sample, float>)
        return fftKernels(path).single.multiplyAdd;
    else
        return fftKernels(path).twice.multiplyAdd;
}

template PackedMultiplyAdd<float> packedMultiplyAdd<float>(FftPath);
template PackedMultiplyAdd<double> packedMultiplyAdd<double>(FftPath);

} // namespace parv::dsp
