#pragma once

// The voice transform's pitch detector (a cumulative mean normalised difference on a decimated ring,
// with an octave guard) and its note choice. Pure functions over caller-owned buffers: they run on the
// audio thread and allocate nothing.

#include "effects/VoiceTransformSettings.h"

namespace parv::effects::pitch {

// Sizes fixed by the sample rate.
struct Sizes {
    int interval = 0;    // control interval C
    int block = 0;       // shifter block B
    int decimation = 0;  // D
    double analysisRate = 0.0; // A = rate / D
    int window = 0;      // W
    int longestLag = 0;  // L
    int ringLength = 0;  // N = W + L + 3
    int hop = 0;         // H, in decimated samples
    int shortestLag = 0; // M
};
Sizes sizesFor(int sampleRate);

struct Detection {
    bool voiced = false;
    double hz = 0.0; // the refined frequency before clamping; 0 when no period was found
    float confidence = 0.0f;
};

// The decimated signal (ringLength samples, oldest first; `fill` of the newest are real) analysed for
// one period. `difference` holds longestLag + 2 doubles of scratch.
Detection detect(const float *samples, int fill, double power, const Sizes &sizes, float minConfidence,
                 double *difference);

// Whether the scale of `correction` allows MIDI note `note`.
bool allowed(int note, const CorrectionSettings &correction);

// The allowed note nearest `midi` (ties to the lower), or `previous` while it is allowed and no more than
// the hysteresis farther away; -1 when no note within an octave is allowed.
int chooseNote(float midi, int previous, const CorrectionSettings &correction);

} // namespace parv::effects::pitch
