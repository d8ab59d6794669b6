#pragma once

// The passes of the complex FFT, one table per code path, each built in its own file for its own
// instruction set. A plan picks a table when it is configured and calls through it afterwards.

#include "parv/dsp/FftPath.h"

#include <cstddef>
#include <cstdint>

namespace parv::dsp {

// n complex values (interleaved re, im) from source into data: source[reversed[i]] is value i, or, with
// reversed null, data already holds the values in bit-reversed order (and source is data). twiddles as
// FftTwiddles.h lays them out. forward uses e^(-2πi/n), inverse e^(+2πi/n); neither scales.
// first and pass are the pieces run makes of one transform (its first pass, then one radix-4 pass of
// size m whose twiddles start at `twiddles`), for callers that spread a transform over several calls.
template <typename T>
struct FftPasses {
    using Run = void (*)(const T* source, const std::uint32_t* reversed, T* data, std::size_t n, const T* twiddles);
    using First = void (*)(const T* source, const std::uint32_t* reversed, T* data, std::size_t n);
    using Pass = void (*)(T* data, std::size_t n, std::size_t m, const T* twiddles);
    using MultiplyAdd = void (*)(T* acc, const T* a, const T* b, std::size_t bins);
    Run forward = nullptr;
    Run inverse = nullptr;
    First firstForward = nullptr;
    First firstInverse = nullptr;
    Pass passForward = nullptr;
    Pass passInverse = nullptr;
    using Split = void (*)(T* spectrum, std::size_t half, const T* roots);
    using Join = void (*)(const T* spectrum, T* time, std::size_t half, const T* roots, const std::uint32_t* reversed);
    using MultiplyAddPair = void (*)(T* acc0, T* acc1, const T* a, const T* b0, const T* b1, std::size_t bins);
    MultiplyAdd multiplyAdd = nullptr; // PackedSpectrum.h's products
    MultiplyAddPair multiplyAddPair = nullptr;
    // The real transform's steps around its half-size complex passes (FftPasses.h).
    Split split = nullptr;
    Join join = nullptr;
};

struct FftKernels {
    FftPasses<float> single;
    FftPasses<double> twice;
};

const FftKernels& plainFftKernels();
#if defined(__x86_64__)
const FftKernels& sse2FftKernels();
const FftKernels& avxFftKernels();
#endif
#if defined(__aarch64__)
const FftKernels& neonFftKernels();
#endif

// The table of an available path (fftPathAvailable), else the plain one.
const FftKernels& fftKernels(FftPath path);

} // namespace parv::dsp
