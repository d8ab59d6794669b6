#pragma once

// The sidechain path of a compressor for one stereo pair: source selection, preamp, high/low-pass
// filters, level detector, attack/release envelope and static gain curve. It turns one sidechain
// frame into the gain to apply (without makeup); the caller applies it, delays the audio for
// look-ahead and mixes dry and wet. Threshold and ratio glide over a short ramp when they change,
// so a change while compressing does not step the gain.
//
// prepare allocates (the detector window); configure, reset and process never allocate.

#include "dsp/EnvelopeFollower.h"
#include "dsp/GainComputer.h"
#include "dsp/LevelDetector.h"
#include "dsp/ParameterSmoother.h"
#include "dsp/SidechainFilter.h"

#include <cmath>
#include <cstdint>

namespace parv::lsp::dsp {

class Compressor {
public:
    enum class Source : uint32_t { Middle = 0, Side = 1, Left = 2, Right = 3, Min = 4, Max = 5 };

    struct Settings {
        Source source = Source::Middle;
        float preamp = 1.0f;
        uint32_t highPassSlope = 0;   // 0 off, 1..3 = 12/24/36 dB per octave
        float highPassHz = 10.0f;
        uint32_t lowPassSlope = 0;
        float lowPassHz = 20000.0f;
        LevelDetector::Mode detector = LevelDetector::Mode::Rms;
        float reactivityMs = 10.0f;
        float attackMs = 20.0f;
        float releaseMs = 100.0f;
        float holdMs = 0.0f;
        float releaseThreshold = 0.0f; // relative to the threshold, linear (0 = off)
        GainCurve::Law law = GainCurve::Law::Downward;
        float threshold = 0.25119f;    // linear
        float ratio = 4.0f;
        float knee = 0.50118f;         // linear factor below 1
        float boostThreshold = 0.000251f;
        float boostAmount = 1.99526f;
    };

    static constexpr float kRampMs = 20.0f;

    bool prepare(double rate);
    // First call after prepare (or after reset) takes the settings at once; later calls glide.
    void configure(const Settings& s);
    void reset();

    float process(float scLeft, float scRight)
    {
        float level;
        const float pl = scLeft * preamp_, pr = scRight * preamp_;
        switch (source_) {
        case Source::Middle: level = detector_.process(filterL_.process((pl + pr) * 0.5f)); break;
        case Source::Side: level = detector_.process(filterL_.process((pl - pr) * 0.5f)); break;
        case Source::Left: level = detector_.process(filterL_.process(pl)); break;
        case Source::Right: level = detector_.process(filterL_.process(pr)); break;
        case Source::Min: {
            const float a = std::fabs(filterL_.process(pl)), b = std::fabs(filterR_.process(pr));
            level = detector_.process(a < b ? a : b);
            break;
        }
        default: {
            const float a = std::fabs(filterL_.process(pl)), b = std::fabs(filterR_.process(pr));
            level = detector_.process(a > b ? a : b);
            break;
        }
        }
        if (thresholdDb_.ramping() || ratio_.ramping()) {
            curve_.thresholdDb = thresholdDb_.next();
            curve_.ratio = ratio_.next();
            curve_.updateQuietLevel();
        }
        level_ = level;
        const float env = envelope_.process(level);
        gain_ = curve_.gain(env);
        return gain_;
    }

    // The largest readings of a block, for meters.
    struct Peaks {
        float level = 0.0f;    // detected sidechain level
        float envelope = 0.0f;
        float curve = 0.0f;    // envelope x gain: the level the curve gives
    };

    // process for a block of sidechain frames: gain[i] is what process(left[i], right[i]) would
    // return. Peaks are raised to the block's largest readings. Needs room for frames values in
    // scratch (any contents).
    void process(const float* left, const float* right, float* gain, float* scratch, uint32_t frames, Peaks& peaks);

    // Readings for meters: last detected sidechain level, envelope, and gain.
    float level() const { return level_; }
    float envelope() const { return envelope_.envelope(); }
    float gain() const { return gain_; }
    const GainCurve& curve() const { return curve_; }

private:
    // The detector's input for a block: the source, with the preamp and the filters.
    void detectorInput(const float* left, const float* right, float* out, uint32_t frames);

    double rate_ = 48000.0;
    bool fresh_ = true;
    Source source_ = Source::Middle;
    float preamp_ = 1.0f;
    SidechainFilter filterL_, filterR_;
    LevelDetector detector_;
    EnvelopeFollower envelope_;
    GainCurve curve_;
    ParameterSmoother thresholdDb_, ratio_;
    float level_ = 0.0f;
    float gain_ = 1.0f;
};

} // namespace parv::lsp::dsp
