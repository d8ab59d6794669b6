#pragma once

// The voice chain's dynamics stages: downward expander, compressor and de-esser. Each is written once, as
// static templates of Mixer over either a VoiceState (the fixed mixer's and the graph's chain, blended in by
// the driver's switch positions) or the matching VoiceModule record (blended in by the record's stageMix).
// Audio thread: configure computes coefficients, process one frame; nothing allocates.

#include "effects/BiquadFilter.h"
#include "effects/Mixer.h"
#include "effects/VoiceStageMath.h"
#include "effects/VoiceSettings.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace parv::voice {

struct ExpanderState
{
    std::array<float, 2> highPassState{};
    std::array<float, 2> lowPassState{};
    std::array<float, 2> sidechain{};
    float attackCoefficient = 0.0f, releaseCoefficient = 0.0f;
    float highPassCoefficient = 0.0f, lowPassCoefficient = 0.0f;
    float envelope = 0.0f;
    float gain = 0.0f;
    float holdFrames = 0.0f;
    float stageMix = 0.0f; // module family only
    bool open = false;
};

struct CompressorState
{
    std::array<float, 2> highPassState{};
    std::array<float, 2> sidechain{};
    std::array<float, 2> meanSquare{}; // the fixed mixer's chain uses the first only
    double gain = 1.0;
    float attackCoefficient = 0.0f, releaseCoefficient = 0.0f, highPassCoefficient = 0.0f, rmsCoefficient = 0.0f;
    float peakMeanSquare = 0.0f;
    float mix = 1.0f;    // smoothed compressorMix
    float makeup = 1.0f; // smoothed makeup gain
    float stageMix = 0.0f;
};

struct DetectorWindow
{
    double inputEnergy = 0.0, bandEnergy = 0.0;
    float inputPeak = 0.0f, bandPeak = 0.0f;
    std::int32_t frames = 0;
};

struct DeesserState
{
    Filter bandFilter;
    std::array<float, 2> band{};
    double gain = 1.0;
    float attackCoefficient = 0.0f, releaseCoefficient = 0.0f;
    float envelope = 0.0f;
    float stageMix = 0.0f;
    // The sibilance activity detector (module family).
    float inputEnvelope = 0.0f;
    float relativeWeight = 0.0f;
    DetectorWindow window, previousWindow;
    std::array<double, 4> inputPower{};
    std::array<double, 4> bandPower{};
    double powerCoefficient = 0.0;
    std::int32_t windowLength = 1;
    std::int32_t releaseCount = 0, onsetCount = 0;
    float onsetRatio = 0.0f, releaseRatio = 0.0f;
    bool activityGate = false;
    bool active = true;

    void updateActivity(float inputPeak, float bandPeak, bool wants);
    // Switches the activity mode, restarting the detector, when it differs from the current one.
    void setActivityMode(bool on);
};

// The fixed mixer's chain (a VoiceState) or a module record.
template <class S>
concept ChainState = requires(S &s) { s.gateMix; };

// Coefficients and targets of each stage; histories stay.
void configureExpander(ExpanderState &e, const VoiceSettings &v, int rate);
void configureCompressor(CompressorState &c, const VoiceSettings &v, int rate);
// exactBandwidth: the module's band-pass keeps the requested bandwidth after the bilinear warping.
void configureDeesser(DeesserState &d, const VoiceSettings &v, int rate, bool exactBandwidth);

// One frame of each stage, m its stage position.
void expanderFrame(ExpanderState &e, const VoiceSettings &v, float *frame, int rate, float m);
// meanSquares: 1 (one follower of the peak) or 2 (one per channel).
void compressorFrame(CompressorState &c, const VoiceSettings &v, float *frame, float m, int meanSquares);
// compressorFrame in three steps, so a block can run each over all its frames (the middle one has no
// history): the detector's level, the gain the curve asks for at that level, and the follower's step
// giving the frame's multiplier at the smoothed makeup and blend a (stage position times the smoothed mix).
inline float compressorLevel(CompressorState &c, const VoiceSettings &v, const float *frame, int meanSquares)
{
    float s[2];
    float peak = 0.0f;
    for (int ch = 0; ch < 2; ++ch) {
        const float x = frame[ch];
        c.highPassState[ch] += (x - c.highPassState[ch]) * c.highPassCoefficient;
        s[ch] = c.highPassCoefficient > 0.0f ? x - c.highPassState[ch] : x;
        c.sidechain[ch] = s[ch];
        peak = std::max(peak, std::fabs(s[ch]));
    }
    float meanSquare;
    if (meanSquares == 1) {
        c.meanSquare[0] = follow(c.meanSquare[0], peak * peak, c.rmsCoefficient);
        meanSquare = c.meanSquare[0];
    } else {
        for (int ch = 0; ch < 2; ++ch)
            c.meanSquare[ch] = follow(c.meanSquare[ch], s[ch] * s[ch], c.rmsCoefficient);
        c.peakMeanSquare = std::max(c.meanSquare[0], c.meanSquare[1]);
        meanSquare = c.peakMeanSquare;
    }
    return v.compressorDetector != 0 ? std::sqrt(std::max(meanSquare, 0.0f)) : peak;
}
inline double compressorTarget(const VoiceSettings &v, float level)
{
    const float over = levelDb(level) - v.thresholdDb;
    const float slope = 1.0f - 1.0f / v.ratio;
    const float knee = v.kneeDb;
    // Both curve pieces worked out and one picked: on a voice near the knee or the threshold a branch
    // guesses wrong every few frames.
    const float inKnee = slope * (over + knee / 2) * (over + knee / 2) / (2.0f * knee);
    const float aboveKnee = over > 0.0f ? slope * over : 0.0f;
    const bool withinKnee = (knee > 0.0f) & (over > -knee / 2) & (over < knee / 2);
    const float r = withinKnee ? inKnee : aboveKnee;
    return r == 0.0f ? 1.0 : double(exp10Fast(-r / 20.0f));
}
inline float compressorFollow(CompressorState &c, double target, float makeup, float a)
{
    const float coefficients[2] = {c.releaseCoefficient, c.attackCoefficient}; // picked, not branched on
    c.gain = follow(c.gain, target, coefficients[c.gain > target]);
    const float g = float(double(makeup) * c.gain);
    return (g - 1.0f) * a + 1.0f;
}
void deesserFrame(DeesserState &d, const VoiceSettings &v, float *frame, float k, float offsetDb, float m,
                  bool moduleFamily);

} // namespace parv::voice

namespace parv {

template <class S>
void Mixer::configureExpanderDSP(S &state, const VoiceSettings &settings, int rate)
{
    if constexpr (voice::ChainState<S>)
        voice::configureExpander(state.expander, settings, rate);
    else
        voice::configureExpander(state, settings, rate);
}

template <class S>
void Mixer::expanderDSP(S &state, const VoiceSettings &settings, float *frame, int rate)
{
    if constexpr (voice::ChainState<S>)
        voice::expanderFrame(state.expander, settings, frame, rate, state.gateMix);
    else
        voice::expanderFrame(state, settings, frame, rate, state.stageMix);
}

template <class S>
void Mixer::configureCompressorDSP(S &state, const VoiceSettings &settings, int rate)
{
    if constexpr (voice::ChainState<S>)
        voice::configureCompressor(state.compressor, settings, rate);
    else
        voice::configureCompressor(state, settings, rate);
}

template <class S>
void Mixer::compressorDSP(S &state, const VoiceSettings &settings, float *frame)
{
    if constexpr (voice::ChainState<S>)
        voice::compressorFrame(state.compressor, settings, frame, state.compressorOnMix, 1);
    else
        voice::compressorFrame(state, settings, frame, state.stageMix, 2);
}

template <class S>
void Mixer::configureDeesserDSP(S &state, const VoiceSettings &settings, int rate)
{
    if constexpr (voice::ChainState<S>)
        voice::configureDeesser(state.deesser, settings, rate, false);
    else
        voice::configureDeesser(state, settings, rate, true);
}

template <class S>
void Mixer::deesserDSP(S &state, const VoiceSettings &settings, float *frame, float k, float offsetDb)
{
    if constexpr (voice::ChainState<S>)
        voice::deesserFrame(state.deesser, settings, frame, k, offsetDb, state.deesserMix, false);
    else
        voice::deesserFrame(state, settings, frame, k, offsetDb, state.stageMix, true);
}

} // namespace parv
