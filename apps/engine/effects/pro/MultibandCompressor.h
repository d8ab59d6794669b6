#pragma once

// The pro chain's compressor: one to four bands split by fourth-order Linkwitz-Riley crossovers, the
// lower bands passed through matching all-passes so that the bands sum flat, each band with its own
// peak envelope, soft knee, range and output gain. Construction and every call run without allocating;
// configure, reset and process belong to the audio thread once the owner is installed.

#include "effects/pro/Biquad.h"

#include <array>
#include <cstdint>

namespace parv::pro {

struct MultibandSettings {
    struct Band {
        float thresholdDb = -18.0f; // -60..0
        float ratio = 2.0f;         // 1..20
        float kneeDb = 6.0f;        // 0..24
        float attackMs = 15.0f;     // 0.1..200
        float releaseMs = 150.0f;   // 10..2000
        float rangeDb = 12.0f;      // 0..24
        float outputDb = 0.0f;      // ±12
    };

    bool enabled = false;
    std::int32_t bandCount = 3; // 1..4
    std::array<float, 3> crossovers{250.0f, 2500.0f, 6000.0f};
    std::array<Band, 4> bands{};
};

class MultibandCompressor {
public:
    static constexpr int kMaxBands = 4;

    // A Linkwitz-Riley pair: low = LP(LP(x)), high = HP(HP(x)), Butterworth sections at one frequency.
    class Split {
    public:
        void tune(double frequency, int sampleRate);
        void reset();
        void process(float sample, int channel, float &low, float &high);

    private:
        std::array<Biquad, 2> lowPass_;
        std::array<Biquad, 2> highPass_;
    };

    explicit MultibandCompressor(int sampleRate);

    // False, with nothing changed, for a field out of range or, once the compressor has run, for a
    // changed band count or crossover.
    bool configure(const MultibandSettings &settings);
    // Clears every filter, envelope and reduction and unlocks the band layout.
    void reset();
    void process(float &left, float &right);

    const MultibandSettings &settings() const { return settings_; }
    bool started() const { return started_; }
    float reductionDb(int band) const { return bands_[band].reductionDb; }

private:
    struct BandState {
        float envelope = 0.0f;
        float reductionDb = 0.0f;
        float attackCoef = 0.0f;
        float releaseCoef = 0.0f;
        float appliedDb = 0.0f; // output minus reduction of the cached gain
        float gain = 1.0f;
    };

    std::int32_t sampleRate_;
    bool started_ = false;
    MultibandSettings settings_{};
    std::array<Split, 3> crossover_;
    std::array<std::array<Split, 3>, 3> compensation_; // [band][crossover], band < crossover
    std::array<BandState, kMaxBands> bands_{};
};

} // namespace parv::pro
