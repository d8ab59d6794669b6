#pragma once

// The oversampled soft clipper: drive, a tanh knee under a ceiling, dry/wet mix and output gain, run at
// 1, 2, 4 or 8 times the rate with a constant latency of 64 frames. Construction allocates (and builds
// the shared filter banks once); configure, clearWet, reset and process run on the audio thread without
// allocating or locking. One thread at a time uses an instance.

#include "effects/SoftClipSettings.h"

#include <array>
#include <memory>

namespace parv::effects {

class SoftClipProcessor {
public:
    // Interpolation phases of 65 taps and a decimator of 64·factor + 1 taps, for one factor.
    struct FilterBank {
        int factor = 0;
        std::array<std::array<double, 65>, 8> phases{};
        std::array<double, 513> decimator{};
    };

    // Throws std::invalid_argument "effect sample rate must be 8000..96000".
    explicit SoftClipProcessor(int sampleRate);
    ~SoftClipProcessor();
    SoftClipProcessor(const SoftClipProcessor &) = delete;
    SoftClipProcessor &operator=(const SoftClipProcessor &) = delete;

    // False, with nothing changed, for a value out of range. A new factor fades the wet part out over
    // 8 ms, holds it muted for 128 frames while the new filters fill, and fades it back in.
    bool configure(const SoftClipSettings &settings);
    // Silences the wet histories; the dry delay keeps running.
    void clearWet();
    // Clears every history, applies the stored factor at once and snaps every glide to its target.
    void reset();
    void process(float &left, float &right);

    const SoftClipSettings &settings() const;
    int latencyFrames() const { return 64; }
    int tailFrames() const { return 128; }

    // The clipping curve on linear values; 0 for an input, ceiling (1e-6..64) or knee (0..1) it cannot use.
    static float transfer(float x, float ceiling, float knee);
    // Factors 2, 4 and 8 in that order, built on first use; read-only afterwards.
    static const std::array<FilterBank, 3> &filterBanks();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace parv::effects
