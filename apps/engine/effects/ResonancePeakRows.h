#pragma once

// The per-peak rows of the resonance suppressor's automatic analysis: the median of each maximum's
// neighbours, and the harmonic score of a candidate fundamental over the peaks, in a plain form and, on
// processors with AVX, a four-lane one (the same bits). Audio thread; pure, no allocation.

#include <array>
#include <cstdint>

namespace parv::effects {

// A prominence weighs the magnitudes this many bins either side of its bin.
inline constexpr std::array<int, 6> kNeighbourOffsets{3, 4, 6, 9, 13, 17};

// medians[c] = the median of the neighbours of bins[c] (medianOfTwelve), 0 for a bin with none. `padded`
// points at bin 0 of the magnitudes with infinity written where a bin has no neighbour (bin 0 and the rows
// either side, 17 wide); neighbours[b] is how many bin b has.
void neighbourMedians(const double *padded, const std::uint8_t *neighbours, const int *bins, int count,
                      double *medians);
using NeighbourMedians = void (*)(const double *padded, const std::uint8_t *neighbours, const int *bins, int count,
                                  double *medians);
// neighbourMedians itself, or its form built for AVX (the same values) when `wide` is asked and the processor
// runs AVX. Asked off the audio thread.
NeighbourMedians neighbourMedianRow(bool wide);

// How many of the ascending frequencies[0 .. count) lie strictly within `tolerance` of their harmonic n·f0,
// n = round(f/f0) from 1 to 20. Only a score above `beat` matters: the count may stop, returning at most
// `beat`, once the frequencies left could not lift it there. Reads up to three values past the count, which
// must be readable and lie too high to count.
using HarmonicScore = int (*)(const double *frequencies, int count, double f0, double tolerance, int beat);

// scores[c] = the harmonic score of fundamental f0s[c] with tolerance tolerances[c] over the ascending
// frequencies[0 .. count), for each of the candidates, as HarmonicScore counts it: candidates side by side in
// the lanes, each group against the frequencies its candidates' ranges hold, and no count stopped.
using HarmonicScores = void (*)(const double *frequencies, int count, const double *f0s, const double *tolerances,
                                int candidates, int *scores);

// The place of the lowest of levels[0 .. 64) (none NaN), the first of equals. The AVX form reads them 32-byte
// aligned.
using QuietestPlace = int (*)(const float *levels);

struct ResonancePeakRows {
    HarmonicScore harmonicScore;
    HarmonicScores harmonicScores;
    QuietestPlace quietestPlace;
};

// The AVX forms when `wide` is asked and the processor runs AVX, else the plain ones. Asked off the audio
// thread (the answer reads the processor's features).
ResonancePeakRows resonancePeakRows(bool wide);

} // namespace parv::effects
