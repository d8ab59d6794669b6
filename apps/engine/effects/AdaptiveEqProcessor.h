#pragma once

// The adaptive three-band equalizer: while the input is voiced, it slowly moves a low shelf, a peak
// and a high shelf so that the output's band balance approaches a target profile, and optionally
// matches the output level to the input. Construction allocates; configure, reset, process and
// processBlock run on the audio thread without allocating or locking. One thread at a time uses an
// instance.

#include "effects/AdaptiveEqSettings.h"

#include <array>
#include <cstddef>
#include <memory>

namespace parv::effects {

class AdaptiveEqProcessor {
public:
    // One biquad section for both channels, transposed direct form II; coefficients {b0, b1, b2, a1, a2}.
    struct Filter {
        std::array<double, 5> current{1, 0, 0, 0, 0};
        std::array<double, 5> target{1, 0, 0, 0, 0};
        std::array<double, 2> z1{};
        std::array<double, 2> z2{};

        // Every current coefficient moves the share k of the way to its target.
        void smooth(float k);
        // One sample of `channel` (0 or 1); a non-finite result clears that channel and gives 0.
        float tick(float x, int channel);
    };

    // What the last analysis saw and did; read on the audio thread after a block.
    struct Readings {
        std::array<float, 3> inputBandDb{};
        std::array<float, 3> outputBandDb{};
        std::array<float, 3> correctionDb{};
        float confidence = 0.0f;   // voicing of the last 40 ms, 0..1
        float outputMatchDb = 0.0f;
        bool analysisValid = false; // loud enough and voiced
        bool learning = false;
    };

    // Throws std::invalid_argument "effect sample rate must be 8000..96000". `widest` false keeps the
    // plain form where the processor has wider vectors (the same bits; for tests).
    explicit AdaptiveEqProcessor(int sampleRate, bool widest = true);
    ~AdaptiveEqProcessor();
    AdaptiveEqProcessor(const AdaptiveEqProcessor &) = delete;
    AdaptiveEqProcessor &operator=(const AdaptiveEqProcessor &) = delete;

    // False, with nothing changed, for a value out of range. Learned gains are kept and re-scaled.
    bool configure(const AdaptiveEqSettings &settings);
    // Forgets everything learned and measured; the filters return to flat at once.
    void reset();
    void process(float &left, float &right);
    // `count` interleaved stereo frames in place, the same to the bit as frame by frame.
    void processBlock(float *frames, std::size_t count);

    const AdaptiveEqSettings &settings() const;
    const Readings &readings() const;
    // Low shelf, peak and high shelf with their current coefficients: a copy of the frame loop's own
    // form, refreshed by each call (so only the thread that processes asks).
    const std::array<Filter, 3> &filters() const;
    // Current linear output gain (the level match's make-up).
    float gain() const;
    int latencyFrames() const { return 0; }
    int tailFrames() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace parv::effects
