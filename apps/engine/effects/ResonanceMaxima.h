#pragma once

// The search that opens the resonance suppressor's automatic analysis: the spectrum's maxima that may stand
// out as peaks, in a plain form on the magnitudes and, on processors with AVX2, one that filters eight bins a
// step on a float copy and checks what it keeps on the magnitudes. Audio thread; pure, no allocation.

#include <cstdint>

namespace parv::effects {

// The float copy's rows of infinity either side: as wide as the farthest neighbour from the last bin of a
// step of eight.
inline constexpr int kMaximaPad = 24;

// The rows a search reads and writes. `magnitude` holds bins [0, half), bin 0 unused. `padded` points at bin 0 of
// a row with infinity at bin 0 and kNeighbourPad either side: the search copies into it the bins the neighbours
// of its maxima reach (high + 17 and below). `neighbours[b]` is how many neighbours bin b has. `floats` points at
// bin 0 of a row with infinity at bin 0 and kMaximaPad either side, where the wide form writes its float copy
// (the plain one leaves it unread). `copied` says the rows already hold both copies: `magnitude` is `padded`
// itself and `floats` holds bins [1, half) rounded to float, so the search copies nothing. `fewer`, if given,
// holds fewestBelowOf(neighbours[b]) for b in [0, half + 8), the bins past half taking the last's: the wide form
// then reads it, eight bins a load, in place of working it out at the spectrum's edges.
struct MaximaRows {
    const double *magnitude;
    double *padded;
    const std::uint8_t *neighbours;
    int half;
    float *floats;
    bool copied = false;
    const std::int32_t *fewer = nullptr;
};

// A maximum with `neighbours` neighbours stays when more of them than this lie below its bar (one with none
// always).
constexpr std::int32_t fewestBelowOf(int neighbours)
{
    return neighbours == 0 ? -1 : neighbours / 2;
}

// Writes to bins, in ascending order, the bins from `low` to `high` (2 <= low, high <= half - 2) that are
// maxima (above the bin below, not below the bin above) at 3.16e-4 or more and that may stand out: every
// such maximum with more than half its neighbours at or below its magnitude / 1.58 (or none at all) is among
// them; the wide form's float filter may let a few more through. Returns how many. `bins` has room for
// high - low + 9 entries.
using ProminentMaxima = int (*)(const MaximaRows &rows, int low, int high, int *bins);

// The end of the bins [1, end) of a spectrum of `half` bins that a search up to `high`, and the medians of the
// maxima it lists, read.
int maximaReadEnd(int half, int high);

// The AVX2 form when `wide` is asked and the processor runs AVX2, else the plain one. Asked off the audio thread.
ProminentMaxima prominentMaxima(bool wide);

} // namespace parv::effects
