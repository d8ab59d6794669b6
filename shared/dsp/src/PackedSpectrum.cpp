// The packed-spectrum products of a path, from that path's kernel table.

#include "parv/dsp/PackedSpectrum.h"

#include "FftKernels.h"

#include <type_traits>

namespace parv::dsp {

namespace {
// Picks a path's multiply-add kernels by sample type, float from the table's single member and
// double from twice. An unavailable path yields the plain kernels, through fftKernels.
template <typename Sample>
const FftPasses<Sample>& pathPasses(FftPath path)
{
    // Resolved at compile time, so each instantiation has only the return matching its type.
    if constexpr (std::is_same_v<Sample, float>)
        return fftKernels(path).single;
    else
        return fftKernels(path).twice;
}
} // namespace

template <typename Sample>
PackedMultiplyAdd<Sample> packedMultiplyAdd(FftPath path)
{
    return pathPasses<Sample>(path).multiplyAdd;
}

template <typename Sample>
PackedMultiplyAddPair<Sample> packedMultiplyAddPair(FftPath path)
{
    return pathPasses<Sample>(path).multiplyAddPair;
}

// Callers elsewhere link to these instantiations, as the template bodies are here.
template PackedMultiplyAdd<float> packedMultiplyAdd<float>(FftPath);
template PackedMultiplyAdd<double> packedMultiplyAdd<double>(FftPath);
template PackedMultiplyAddPair<float> packedMultiplyAddPair<float>(FftPath);
template PackedMultiplyAddPair<double> packedMultiplyAddPair<double>(FftPath);

} // namespace parv::dsp
