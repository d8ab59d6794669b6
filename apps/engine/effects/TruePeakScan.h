#pragma once

// The loudness meter's true-peak interpolator (libebur128's 49-tap windowed sinc, polyphase: 4x below
// 96 kHz, 2x at 96 kHz) and its scan over stereo frames. Run on the measuring thread: no allocation.
//
// Every form adds each phase's taps from zero in the order of the design, newest sample first, both
// channels side by side, so all give the same peaks bit for bit. The regular forms rely on the layout the
// design has at every supported rate (phase 0 one centre tap, every other phase the same number of taps
// on consecutive frames) and run all phases of a frame in one pass: the taps are compile-time counts and
// three phases share each loaded sample.

namespace parv::truepeak {

// Two doubles side by side: left and right.
using Pair = double __attribute__((vector_size(16)));

struct Design {
    static constexpr int kTaps = 49;
    static constexpr int kMaxFactor = 4;
    static constexpr int kMaxPhaseTaps = (kTaps + 1) / 2;
    int factor = 0;
    int delay = 0; // frames of history a phase reads
    int count[kMaxFactor] = {};
    Pair coeff[kMaxFactor][kMaxPhaseTaps] = {}; // one tap for both sides
    int back[kMaxFactor][kMaxPhaseTaps] = {};   // how many frames ago the tap reads
};

Design design(int rate);

// Interpolator history: stereo frames written twice so that reads never wrap; `at` its write position.
struct History {
    Pair frames[2 * Design::kMaxPhaseTaps] = {};
    int at = 0;
};

// Scans `frames` stereo frames into `history`, raising peak[0] (left) and peak[1] (right) to the largest
// interpolated magnitude (each point rounded to float, as the library does).
using Scan = void (*)(const Design &, History &, const float *samples, int frames, double *peak);

// The design's own loops over its tap lists: the form the others must match.
void scanPlain(const Design &d, History &h, const float *samples, int frames, double *peak);
// The regular form for this processor (four-double registers where it has AVX), or scanPlain where the
// design is not regular. Asked off the measuring thread.
Scan chooseScan(const Design &d);
// Whether the design has the regular layout, and whether this processor runs the wide regular form.
bool regular(const Design &d);
bool wideAvailable();
// The regular forms by name, for comparison: baseline registers, and the wide one (the baseline where
// the processor lacks AVX). Only for a regular design.
Scan regularBaseline(const Design &d);
Scan regularWide(const Design &d);

} // namespace parv::truepeak
