#pragma once

// The linear-phase equaliser's design search: frequency-sampled symmetric FIR filters of 257, 513, …
// taps, each checked against the target on the check grid and, rounded to float, on a dense DFT, until one
// meets the tolerance of its length. Preparing thread only: a search takes several FFTs of up to twice
// the tap count. Every candidate's scratch is reserved from a byte budget before it is written.

#include "effects/dsp/ByteBudget.h"
#include "effects/VoiceSettings.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace parv::linearphase {

inline constexpr std::size_t kFirstTaps = 257;
inline constexpr std::size_t kMaxTaps = 524289;

struct Design {
    int error = 0; // 0, or LinearPhaseEq::Error: 1 rate, 2 band value, 3 dynamic band, 4 no design
    std::vector<double> taps;
    double errorDb = 0.0; // the accepted design's worst deviation
};

// The processor time a design may take of the thread that prepares the equaliser (the control thread,
// which answers nothing else meanwhile). Counted on that thread's own clock, so that a busy machine
// slows the search without refusing it.
inline constexpr std::chrono::milliseconds kDesignTimeLimit{1000};

// Searches lengths up to maxTaps. Throws std::bad_alloc when the budget or the memory refuses, or when
// the search has taken timeLimit of its thread's processor time (zero: no limit), a resource spent like
// the budget.
Design design(const VoiceSettings &settings, int rate, std::size_t maxTaps, ByteBudget &budget,
              std::chrono::nanoseconds timeLimit = std::chrono::nanoseconds::zero());

// Bytes a candidate of `taps` taps holds while it is designed and checked.
std::size_t designScratchBytes(std::size_t taps);

// A(w) = h[c] + 2·Σ h[c-m]·cos(m·w) of a symmetric filter with an odd tap count, at `count` angles.
// Rotating phasors, re-seeded every 1024 taps, stand in for a cosine per tap. Allocates nothing.
void zeroPhaseAmplitudes(const std::vector<double> &taps, const double *angles, std::size_t count, double *out);

} // namespace parv::linearphase
