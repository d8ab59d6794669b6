#pragma once

// The tables an FFT plan builds once at configure: where each value goes in bit-reversed order, and
// the twiddles of every radix-4 pass in the order FftPasses.h walks them (for each pass, w^j, w^2j and
// w^3j with w = e^(-2πi/4m), j < m, as three runs of interleaved complex values, or for short float passes as
// three runs of spread parts: FftSize.h's spreadTwiddles). Building is linear in
// the size, so that large plans are quick to make; large tables sit on large pages (LargeAllocator.h).

#include "parv/dsp/LargeAllocator.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace parv::dsp {

template <typename T>
using FftTable = std::vector<T, LargeAllocator<T>>;

template <typename T>
struct FftTwiddles {
    FftTable<std::uint32_t> reversed; // reversed[i]: i with its log2(n) bits in reverse order
    FftTable<T> passes;

    // Allocates; throws std::bad_alloc like the vectors it fills.
    void build(std::size_t n);
    // The tables of the n/2-point complex transform of an n-point real plan, and its roots
    // e^(-2πik/n), k ≤ n/4, from one octant of n: the half size's roots are its even ones, bit for bit.
    // halfRoots, when given, are the roots of an n/2-point real plan, whose values the octant reuses.
    void buildReal(std::size_t n, FftTable<T>& roots, const T* halfRoots = nullptr);
};

extern template struct FftTwiddles<float>;
extern template struct FftTwiddles<double>;

} // namespace parv::dsp
