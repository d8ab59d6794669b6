#pragma once

// A pitch and formant shifter that keeps the duration: one frame in, one frame out, fixed latency.
//
// A short-time Fourier transform of window `block` (Hann, zero-padded to the next power of two,
// zero-phase) runs every `hop` frames; spectral peaks are moved with their region of influence to the
// transposed frequency and their phases advanced at the new frequency, so partials stay coherent from
// one step to the next. The formant envelope (the power spectrum smoothed over one fundamental) is
// kept, moved by the formant factor, or moved along with the pitch.
//
// configure allocates (any thread, before use). Setters, process and reset only compute: they run on
// the owner's audio thread and neither allocate nor lock. A whole analysis step runs inside the
// process call that completes its hop (no split computation).

#include <memory>

namespace parv::effects {

class PitchShifter {
public:
    static constexpr int kMaxChannels = 2;

    PitchShifter();
    ~PitchShifter();
    PitchShifter(const PitchShifter&) = delete;
    PitchShifter& operator=(const PitchShifter&) = delete;

    // channels 1..2; block: analysis window in frames (16..65536); interval: the frames between parameter
    // updates (1..block); the analysis hop is a multiple of it, so new factors set on an interval take
    // effect at the next step. Split computation is not offered. False, leaving the shifter unusable,
    // on any other argument. Resets.
    bool configure(int channels, int block, int interval, bool splitComputation = false);

    // factor: output frequency over input frequency (> 0). tonalityLimit: a fraction of the sample rate
    // above which frequencies are offset rather than scaled (keeps high partials from sounding metallic
    // on large shifts); 0 scales everything.
    void setTransposeFactor(double factor, double tonalityLimit = 0.0);
    // factor: how far the formant envelope moves. compensatePitch false: relative to where the
    // transposition carried it; true: relative to the input (the envelope stays put at factor 1).
    void setFormantFactor(double factor, bool compensatePitch = false);
    // The fundamental (a fraction of the sample rate) the envelope is smoothed over; 0 estimates one.
    void setFormantBase(double baseFrequency = 0.0);

    // One frame of `channels` samples in, one out (they may alias).
    void process(const float* input, float* output);
    // Clears the signal history; keeps the factors.
    void reset();

    // Frames from the newest input sample to the centre of the analysis window, and from there to the
    // output; their sum is the delay of an unchanged signal.
    int inputLatency() const;
    int outputLatency() const;
    int fftSize() const;
    int hop() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace parv::effects
