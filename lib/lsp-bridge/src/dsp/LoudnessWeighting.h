#pragma once

// Frequency weightings of a loudness measurement as cascades of second-order sections at any
// sample rate: none, A, B, C and D (IEC 61672 and IEC 537 pole-zero prototypes by bilinear
// transform, 0 dB at 1 kHz) and K (ITU-R BS.1770: the head shelf and the RLB high-pass).
// Pure functions without allocation.

#include "dsp/EqualizerDesign.h"

#include <cstdint>

namespace parv::lsp::dsp {

enum class Weighting : uint32_t { None, A, B, C, D, K, Count };

constexpr uint32_t kMaxWeightingSections = 4;

// Fills out (kMaxWeightingSections entries) and returns the number of sections used.
uint32_t designWeighting(Weighting weighting, double rate, Section* out);

} // namespace parv::lsp::dsp
