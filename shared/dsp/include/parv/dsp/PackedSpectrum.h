#pragma once

// Products of packed real spectra (RealFft's layout: bin 0 holds DC and Nyquist as two reals),
// the inner loop of every partitioned convolution, on the widest path the processor runs. Look the
// kernel up while preparing (it is chosen once, like a plan's path) and call it anywhere: it only computes.

#include "parv/dsp/FftPath.h"

#include <cstddef>

namespace parv::dsp {

// acc += a ⊙ b over `bins` packed bins, interleaved re, im; bin 0's DC and Nyquist multiply apart. Every
// path gives the plain path's bits.
template <typename Sample>
using PackedMultiplyAdd = void (*)(Sample* acc, const Sample* a, const Sample* b, std::size_t bins);

template <typename Sample>
PackedMultiplyAdd<Sample> packedMultiplyAdd(FftPath path = bestFftPath());

// acc0 += a ⊙ b0 and acc1 += a ⊙ b1: one filter's product with two channels, a read once; the bits of
// two PackedMultiplyAdd calls.
template <typename Sample>
using PackedMultiplyAddPair = void (*)(Sample* acc0, Sample* acc1, const Sample* a, const Sample* b0,
                                       const Sample* b1, std::size_t bins);

template <typename Sample>
PackedMultiplyAddPair<Sample> packedMultiplyAddPair(FftPath path = bestFftPath());

extern template PackedMultiplyAdd<float> packedMultiplyAdd<float>(FftPath);
extern template PackedMultiplyAdd<double> packedMultiplyAdd<double>(FftPath);
extern template PackedMultiplyAddPair<float> packedMultiplyAddPair<float>(FftPath);
extern template PackedMultiplyAddPair<double> packedMultiplyAddPair<double>(FftPath);

} // namespace parv::dsp
