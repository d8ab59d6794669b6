#pragma once

// Look-ahead peak limiter for a stereo pair that never lets a detected peak through above the
// threshold. Per sample it derives the gain each channel needs (soft knee below the threshold,
// optional automatic level regulation, stereo linking), delays that need so that it is seen
// exactly the attack time before its peak plays, holds the smallest need over the attack span,
// shapes the gain's way down by an averaging cascade and limits its way back up to a straight line
// that returns to unity in the release time, or in twice the look-ahead when that is shorter.
// Because every value averaged at a peak's output time already respects that peak, and the release
// only slows rises, the ceiling holds by construction.
//
// Shapes of the attack (the gain's path into a peak): Hermite (two cascaded averages, an S-curve),
// Exponential (three, a smoother bell-like approach) and Linear (one, a straight ramp). Styles
// place the reduction around the peak: Thin ramps down over the whole attack and up over the whole
// release; Wide ramps down in the first half of the attack, holds, and holds through the first half
// of the release; Tail holds before the peak only, Duck after it only. The attack never exceeds the
// look-ahead. (Timings and styles were measured against the LSP limiters.)
//
// prepare allocates for the largest look-ahead at the largest rate; configure, reset and process
// never allocate. Latency is the look-ahead in samples of the configured rate.

#include "dsp/AveragingCascade.h"
#include "dsp/DelayLine.h"
#include "dsp/EnvelopeFollower.h"
#include "dsp/GainComputer.h"
#include "dsp/ParameterSmoother.h"
#include "dsp/SlidingMinimum.h"

#include <cstdint>
#include <vector>

namespace parv::lsp::dsp {

class PeakLimiter {
public:
    enum class Shape : uint32_t { Hermite = 0, Exponential = 1, Linear = 2 };
    enum class Style : uint32_t { Thin = 0, Wide = 1, Tail = 2, Duck = 3 };

    struct Settings {
        float threshold = 1.0f;   // linear ceiling
        float knee = 1.0f;        // linear; 1 is a hard knee, 0.5 or 2 a 6 dB knee below the threshold
        Shape shape = Shape::Hermite;
        Style style = Style::Thin;
        float attackMs = 5.0f;
        float releaseMs = 5.0f;
        float lookaheadMs = 5.0f;
        int32_t lookaheadSamples = -1; // when 0 or more, used instead of lookaheadMs (exact at any rate)
        // Samples the peaks come late by (a detection filter's delay): the audio is held back as much
        // more than the look-ahead, beside it. Not in latency().
        uint32_t peakDelaySamples = 0;
        bool boost = false;       // raise the output by 1 / threshold (the threshold becomes full scale)
        // Automatic level regulation ahead of the peak stage: a slow, soft-kneed regulation of the
        // level's envelope toward alrCeilingDb under the threshold, so that the peak stage only
        // catches what is left (the defaults are the LSP limiters' measured curve).
        bool alr = false;
        float alrAttackMs = 5.0f;
        float alrReleaseMs = 50.0f;
        float alrCeilingDb = -9.0f; // relative to the threshold
        float alrKneeDb = 9.0f;     // full width of the knee, centred on that ceiling
        float stereoLink = 1.0f;  // 0 independent channels .. 1 fully linked
    };

    static constexpr float kMaxLookaheadMs = 20.0f;
    static constexpr float kRampMs = 20.0f;
    static constexpr uint32_t kMaxPeakDelay = 64;

    bool prepare(double maxRate);
    void configure(const Settings& s, double rate);
    void reset();

    // In place on l and r. peakL/peakR: detected magnitudes per sample (for example oversampled
    // true peaks); null means |l| and |r|.
    void process(float* l, float* r, const float* peakL, const float* peakR, uint32_t frames);

    uint32_t latency() const { return lookahead_; }

    // Smallest gain applied to each channel since the last clearMeters (1 = no reduction).
    float minGain(int channel) const { return minGain_[channel & 1]; }
    void clearMeters() { minGain_[0] = minGain_[1] = 1.0f; }

private:
    struct Channel {
        DelayLine delay;
        DelayLine needDelay;
        SlidingMinimum hold;
        float released = 1.0f;
        float releaseStep = 0.0f;
        uint32_t releaseHoldLeft = 0;
        bool fell = false; // a fall ended with no rise since: the step is still to take
        float gain = 1.0f;
    };

    // Blocks are worked through in passes over chunks of this many samples.
    static constexpr uint32_t kChunk = 256;

    float requiredGain(float peak, float threshold) const;
    void applyTimes();
    void regulate(const float* pl, const float* pr, uint32_t frames);
    void computeNeeds(const float* pl, const float* pr, uint32_t frames);
    void delayNeed(Channel& ch, float* g, uint32_t frames);
    void release(float* gl, float* gr, uint32_t frames);
    void unshare();
    void processChunk(float* l, float* r, const float* peakL, const float* peakR, uint32_t frames);

    double rate_ = 48000.0;
    double maxRate_ = 0.0;
    Settings settings_;
    bool fresh_ = true;
    uint32_t lookahead_ = 0;
    uint32_t window_ = 1;
    float releaseSamples_ = 1.0f;   // length of the ramp back up
    uint32_t releaseHold_ = 0;       // samples held after a peak before the ramp
    float kneeFactor_ = 1.0f;      // linear level, relative to the threshold, where the knee starts
    float kneeDb_ = 0.0f;
    ParameterSmoother makeup_;  // the boost's 1 / threshold glides; the threshold itself acts at once
    static constexpr uint32_t kRegulationStride = 8;
    EnvelopeFollower alrEnvelope_;
    float regulation_ = 1.0f;
    float regulationStep_ = 0.0f;
    uint32_t regulationLeft_ = 0;
    GainCurve alrCurve_;

    Channel channels_[2];
    // Fully linked channels need the same gain and, from a reset on, hold the same states: only the
    // left one's hold and need delay run, the right one's scalars follow it, until the link loosens.
    bool shared_ = true;
    AveragingCascade cascade_; // the attack's shaping, both channels in one pass
    float minGain_[2] = {1.0f, 1.0f};

    // Scratch of one chunk.
    float regulationOf_[kChunk];
    float need_[2][kChunk];
    float dry_[kChunk];
};

} // namespace parv::lsp::dsp
