#pragma once

// The stereo utility: swap, invert, fold, width and output gain, with the output's inter-channel
// correlation over 50 ms. Construction allocates; configure, reset and process run on the audio thread
// without allocating or locking. One thread at a time uses an instance.

#include "effects/StereoSettings.h"

#include <memory>

namespace parv::effects {

class StereoProcessor {
public:
    // Throws std::invalid_argument "effect sample rate must be 8000..96000".
    explicit StereoProcessor(int sampleRate);
    ~StereoProcessor();
    StereoProcessor(const StereoProcessor &) = delete;
    StereoProcessor &operator=(const StereoProcessor &) = delete;

    // False, with nothing changed, for a value out of range; an accepted change glides in over 8 ms.
    bool configure(const StereoSettings &settings);
    // Clears the correlation window; matrix and gain jump to their targets.
    void reset();
    void process(float &left, float &right);

    const StereoSettings &settings() const;
    // Correlation of the last 50 ms of output, -1..1; 0 and invalid until 32 frames with signal.
    float correlation() const;
    bool correlationValid() const;
    int latencyFrames() const { return 0; }
    int tailFrames() const { return 0; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace parv::effects
