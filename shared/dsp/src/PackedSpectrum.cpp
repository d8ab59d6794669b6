// The packed-spectrum products of a path, from that path's kernel table.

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

template <typename Sample>
PackedMultiplyAddPair<Sample> packedMultiplyAddPair(FftPath path)
{
    if constexpr (std::is_same_v<Sample, float>)
        return fftKernels(path).single.multiplyAddPair;
    else
        return fftKernels(path).twice.multiplyAddPair;
}

template PackedMultiplyAdd<float> packedMultiplyAdd<float>(FftPath);
template PackedMultiplyAddPair<float> packedMultiplyAddPair<float>(FftPath);
template PackedMultiplyAddPair<double> packedMultiplyAddPair<double>(FftPath);
template PackedMultiplyAdd<double> packedMultiplyAdd<double>(FftPath);

} // namespace parv::dsp
