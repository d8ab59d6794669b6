#pragma once

// Dynamic notch suppression of ringing resonances. Constructed off the audio thread; configure, reset
// and process run on the audio thread and never allocate.

#include "effects/ResonanceSettings.h"

#include <array>
#include <memory>

namespace parv::effects {

struct ResonanceBandTelemetry {
    float frequencyHz = 0.0f;
    float q = 0.0f;
    float reductionDb = 0.0f; // present cut, at most 0
};

struct ResonanceTelemetry {
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    float reductionDb = 0.0f; // deepest present cut
    bool analyzing = false;
    bool externalSidechainActive = false;
    bool harmonicGuard = false;
    std::array<ResonanceBandTelemetry, 8> bands{};
    std::array<float, 128> frequencyHz{}; // display axis, 20 Hz to min(0.45 * rate, 20000), logarithmic
    std::array<float, 128> spectrumDb{};
    std::array<float, 128> averageSpectrumDb{};
    std::array<float, 128> peakSpectrumDb{};
    std::array<float, 128> sensitivityDb{};
    std::array<float, 128> reductionCurveDb{};
};

class ResonanceSuppressor {
public:
    // True when the rate is 8000 to 96000 Hz and every field lies in its range; node flags are
    // not checked and only the nodes in use must be valid.
    static bool valid(const ResonanceSettings &settings, int sampleRate);

    // Throws std::invalid_argument for a rate outside 8000..96000 Hz or a quality above 2.
    ResonanceSuppressor(int sampleRate, ResonanceQuality quality);
    ~ResonanceSuppressor();
    ResonanceSuppressor(const ResonanceSuppressor &) = delete;
    ResonanceSuppressor &operator=(const ResonanceSuppressor &) = delete;

    // False, keeping the running settings, when the record is invalid or asks for another quality.
    bool configure(const ResonanceSettings &settings);
    void reset();
    // One frame in place; the detector hears the input, or silence while the sidechain is selected.
    void process(float &left, float &right);
    // The same, the detector hearing the external samples while the sidechain is selected.
    void process(float &left, float &right, float detectorLeft, float detectorRight);
    // What the output lost in the last frame, before wet and gain.
    void removed(float &left, float &right) const;
    // The record as the last analysis published it. The reduction curve and the deepest cut are worked out
    // here, when first read after an analysis (on the processing thread, like process): a reference kept
    // across process calls shows them as of its last call.
    const ResonanceTelemetry &telemetry() const;

    int latencyFrames() const { return 0; }
    int analysisWindowFrames() const;
    int hopFrames() const;
    int tailFrames() const;
    ResonanceQuality quality() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace parv::effects
