#pragma once

// The half-band stages' dot products: out[j] = sum over k < taps of kernel[k] x line[j + k], for j < n,
// each output summed from zero in the order of k, so that every form gives the same bits and any block
// split gives the same values. The faster forms only run more outputs side by side (one kernel value
// broadcast against several registers of outputs); no form fuses a multiply with its addition.

#include <cstdint>

namespace parv::lsp::dsp::halfband {

using Convolve = void (*)(const float* kernel, uint32_t taps, const float* line, uint32_t n, float* out);

// One output at a time: the plain form the others must match.
void convolvePlain(const float* kernel, uint32_t taps, const float* line, uint32_t n, float* out);
// Sixteen, then four outputs at a time in 128-bit registers (the x86-64 baseline); elsewhere the plain form.
void convolveBaseline(const float* kernel, uint32_t taps, const float* line, uint32_t n, float* out);
// Sixty-four, thirty-two, then eight outputs at a time in 256-bit registers; only where the processor has AVX.
void convolveWide(const float* kernel, uint32_t taps, const float* line, uint32_t n, float* out);

bool wideAvailable();

// out[2j] = even[j], out[2j + 1] = 2 x odd[j] for j < n: an interpolating stage's outputs, four pairs a time.
void interleave(const float* even, const float* odd, uint32_t n, float* out);

// out[i] = the largest of |even[j]| and |2 x odd[j]| over j in [group x i, group x (i + 1)), for i < frames:
// the peak of each base-rate sample's points from a last interpolating stage; group 1, 2 or 4. The forms
// give the same bits (a largest value is exact in any order) unless a value is not a number.
using PairPeaks = void (*)(const float* even, const float* odd, uint32_t group, uint32_t frames, float* out);
void pairPeaksPlain(const float* even, const float* odd, uint32_t group, uint32_t frames, float* out);
// Four base-rate samples at a time in 128-bit registers (the x86-64 baseline); elsewhere the plain form.
void pairPeaks(const float* even, const float* odd, uint32_t group, uint32_t frames, float* out);
// Eight at a time for groups of 4 in 256-bit registers; only where the processor has AVX.
void pairPeaksWide(const float* even, const float* odd, uint32_t group, uint32_t frames, float* out);
PairPeaks choosePairPeaks(); // asked off the audio thread

// The fastest form this processor runs. Asked off the audio thread.
Convolve chooseConvolve();

} // namespace parv::lsp::dsp::halfband
