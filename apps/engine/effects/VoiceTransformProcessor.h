#pragma once

#include "effects/VoiceTransformSettings.h"

#include <cstdint>
#include <memory>

namespace parv::effects {

// The latest analysis and levels, overwritten in place.
struct VoiceTransformTelemetry {
    float inputHz = 0.0f;  // detected fundamental (80..1000), 0 while unvoiced
    float targetHz = 0.0f; // the chosen note's frequency, 0 when none
    float confidence = 0.0f;
    float correctionCents = 0.0f;   // smoothed correction now applied, already scaled by its strength
    float appliedSemitones = 0.0f;  // correction plus morph shift now applied
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    std::int32_t targetMidi = -1;
    bool voiced = false;
};

// Voice morph and pitch correction on one pitch shifter. Construction allocates; configure, reset and
// process run on the owner's audio thread and allocate nothing.
class VoiceTransformProcessor {
public:
    // True when every number is finite and within its range and a custom scale allows at least one note.
    static bool valid(MorphSettings const &morph, CorrectionSettings const &correction);

    // Throws std::invalid_argument outside 8000..96000 Hz.
    explicit VoiceTransformProcessor(int sampleRate);
    ~VoiceTransformProcessor();
    VoiceTransformProcessor(const VoiceTransformProcessor &) = delete;
    VoiceTransformProcessor &operator=(const VoiceTransformProcessor &) = delete;

    // False, changing nothing, for invalid settings; otherwise the running values glide to the new ones.
    bool configure(MorphSettings const &morph, CorrectionSettings const &correction);
    void reset();
    // One stereo frame in place.
    void process(float &left, float &right);

    VoiceTransformTelemetry const &telemetry() const;
    // The dry path's delay: every output is this late, processed or not.
    int latencyFrames() const;
    // The input span one pitch analysis looks at.
    int analysisWindowFrames() const;
    // How long a new note needs to reach the output.
    int decisionLatencyFrames() const;
    int tailFrames() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace parv::effects
