#pragma once

#include "effects/VoiceChangerSettings.h"

#include <cstdint>
#include <memory>

namespace parv::effects {

struct VoiceChangerTelemetry {
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    bool transitioning = false; // left false here: the graph reports its own
    std::int32_t actualLatencyFrames = 0;
};

// Spectral voice changer: pitch and formant shift, ring modulation, a tilt around a (possibly
// automatic) centre, band limits and a dry blend. Construction allocates; configure, reset and process
// run on the owner's audio thread and allocate nothing.
class VoiceChangerProcessor {
public:
    // True when every field is finite and within its range, and the low-pass lies above the high-pass.
    static bool valid(VoiceChangerSettings const &settings);

    // Throws std::invalid_argument for a rate other than 44100, 48000 or 96000 Hz or invalid settings.
    VoiceChangerProcessor(int sampleRate, VoiceChangerSettings const &settings);
    ~VoiceChangerProcessor();
    VoiceChangerProcessor(const VoiceChangerProcessor &) = delete;
    VoiceChangerProcessor &operator=(const VoiceChangerProcessor &) = delete;

    // False, changing nothing, for invalid settings, another mode, or a change in whether a pitch or
    // formant shift is wanted (those need a new processor); otherwise the running values glide.
    bool configure(VoiceChangerSettings const &settings);
    void reset();
    // One stereo frame in place.
    void process(float &left, float &right);

    // The shifter's delay, 0 without one.
    int latencyFrames() const;
    int tailFrames() const;
    VoiceChangerTelemetry const &telemetry() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace parv::effects
