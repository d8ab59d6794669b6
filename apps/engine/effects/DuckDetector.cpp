// The ducking detector, one frame at a time on the owner's audio thread; allocates nothing.

#include "effects/BusDynamics.h"
#include "effects/Mixer.h"

#include <algorithm>
#include <cmath>

namespace parv {

// Follows a sidechain frame by frame and moves a gain between 1 and the ducked level. prepareDuck
// turns decibels and milliseconds into linear levels and one-pole coefficients and leaves the
// running state alone, so it can run mid-stream. resetDuck clears that running state and keeps the
// coefficients. duckDSP then filters the frame, measures its level, updates the active flag with
// hold and hysteresis, and glides the gain.
void voice::prepareDuck(DuckState &s, const BusSettings &bus, int rate)
{
    const float fs = float(rate);
    s.threshold = std::pow(10.0f, bus.duckThresholdDb / 20.0f);
    s.duckedGain = std::pow(10.0f, bus.duckAttenuationDb / 20.0f);
    s.attackCoefficient = 1.0f - std::exp(-1.0f / (bus.duckAttackMs * 0.001f * fs));
    s.releaseCoefficient = 1.0f - std::exp(-1.0f / (bus.duckReleaseMs * 0.001f * fs));
    s.holdFrames = bus.duckHoldMs * 0.001f * fs;
    s.highPassCoefficient = 1.0f - std::exp(-6.2831855f * bus.duckSidechainHPHz / fs);
    s.meanSquareCoefficient = 1.0f - std::exp(-1.0f / (0.01f * fs));
}

void voice::resetDuck(DuckState &s)
{
    s.gain = 1.0;
    s.lowLeft = s.lowRight = 0.0f;
    s.meanSquare = 0.0f;
    s.holdCounter = 0.0f;
    s.active = false;
}

void Mixer::duckDSP(DuckState &s, bool duckActive, int rmsDetector, float hysteresisDb, float left, float right,
                    bool release, float *meanSquares)
{
    // The high-pass is the input minus this one-pole low-pass. A 0 Hz cutoff gives a coefficient
    // of exactly 0, which bypasses the subtraction.
    s.lowLeft += (left - s.lowLeft) * s.highPassCoefficient;
    s.lowRight += (right - s.lowRight) * s.highPassCoefficient;
    const bool highPass = s.highPassCoefficient > 0.0f;
    const float x[2] = {highPass ? left - s.lowLeft : left, highPass ? right - s.lowRight : right};
    const float peak = std::max(std::fabs(x[0]), std::fabs(x[1]));
    if (meanSquares) {
        for (int c = 0; c < 2; ++c)
            meanSquares[c] += (x[c] * x[c] - meanSquares[c]) * s.meanSquareCoefficient;
        s.meanSquare = std::max(meanSquares[0], meanSquares[1]);
    } else {
        s.meanSquare += (peak * peak - s.meanSquare) * s.meanSquareCoefficient;
    }
    const float level = rmsDetector != 0 ? std::sqrt(std::max(s.meanSquare, 0.0f)) : peak;

    // With release set no level can trigger, yet a running hold still counts down before active
    // clears. A level between the lowered threshold and the threshold changes nothing: 3 dB of
    // hysteresis puts the lower edge at 0.708 of the threshold.
    if (!release && level > s.threshold) {
        s.active = true;
        s.holdCounter = s.holdFrames;
    } else if (s.holdCounter > 0.0f) {
        s.holdCounter = std::max(s.holdCounter - 1.0f, 0.0f);
    } else if (release || level < s.threshold * std::pow(10.0f, -hysteresisDb / 20.0f)) {
        s.active = false;
    }
    const double target = s.active && duckActive ? double(s.duckedGain) : 1.0;
    const double c = s.gain <= target ? s.releaseCoefficient : s.attackCoefficient;
    s.gain += (target - s.gain) * c;
}

} // namespace parv
