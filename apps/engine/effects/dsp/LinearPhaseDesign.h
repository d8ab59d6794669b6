#pragma once

// The linear-phase equaliser's design search: frequency-sampled symmetric FIR filters of 257, 513, …
// taps, each checked against the target on the check grid and, rounded to float, on a dense DFT, until one
// meets the tolerance of its length. Preparing thread only: a search takes several FFTs of up to twice
// the tap count. Every candidate's scratch is reserved from a byte budget before it is written.

#include "effects/dsp/ByteBudget.h"
#include "effects/VoiceSettings.h"

#include <chrono>
#include <complex>
#include <cstddef>
#include <vector>

namespace parv::dsp {
template <typename Sample>
class RealFft;
}

namespace parv::linearphase {

class UnitRoots;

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

// The 2M-point transform of an even sequence from one real transform of M points: C[m] = a[0] +
// (-1)^m·a[M] + 2·Σ_{k=1}^{M-1} a[k]·cos(πkm/M) for m ≤ last (< M + 1), written to out. Each pair a[j],
// a[M-j] is folded into its half-sum less and plus sin(πj/M) times its difference, so that the transform's
// real parts are the even outputs halved and its imaginary parts the steps between neighbouring odd ones,
// summed up from C[1]. The M + 1 values of `a` are used up; `out` may be `a`. `roots` are those of 2M
// points, `fft` is configured to M (a power of two, at least 4); `bins` holds M/2. Allocates nothing.
void evenTransform(double *a, std::size_t m, dsp::RealFft<double> &fft, const UnitRoots &roots,
                   std::complex<double> *bins, double *out, std::size_t last);

} // namespace parv::linearphase
