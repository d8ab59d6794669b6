/*
 * Turns a level into a compressor's gain: make converts linear settings to decibels, gainDb
 * evaluates the curve there, and gain wraps it for linear levels. quietLevel, derived from law,
 * threshold and knee, lets gain answer 1 without a logarithm, so it has to follow changes to any
 * of them.
 */
#include "dsp/GainComputer.h"

#include "dsp/DspMath.h"

#include <algorithm>
#include <cmath>

namespace parv::lsp::dsp {

GainCurve GainCurve::make(Law law, float threshold, float ratio, float knee, float boostThreshold, float boostAmount)
{
    GainCurve c;
    c.law = law;
    c.thresholdDb = gainToDb(threshold);
    c.ratio = std::max(1.0f, ratio);
    knee = std::clamp(knee, 1e-6f, 1.0f);
    // A knee factor of 0.5 is about -6 dB, giving a width of about 12 dB.
    c.kneeDb = -2.0f * gainToDb(knee);
    c.boostThresholdDb = gainToDb(boostThreshold);
    c.boostAmountDb = std::max(0.0f, gainToDb(boostAmount));
    c.updateQuietLevel();
    return c;
}

float GainCurve::gainDb(float x) const
{
    const float w = kneeDb;
    const float half = w * 0.5f;
    if (law == Law::Downward) {
        const float slope = 1.0f / ratio - 1.0f;
        if (x <= thresholdDb - half)
            return 0.0f;
        if (x >= thresholdDb + half)
            return slope * (x - thresholdDb);
        // Meets both straight pieces in value and slope. A zero width never reaches this division,
        // since the two tests above then cover either side of the threshold.
        const float d = x - thresholdDb + half;
        return slope * d * d / (2.0f * w);
    }
    const float slope = 1.0f - 1.0f / ratio;
    if (law == Law::Upward)
        x = std::max(x, boostThresholdDb);
    float g;
    if (x >= thresholdDb + half)
        g = 0.0f;
    else if (x <= thresholdDb - half)
        g = slope * (thresholdDb - x);
    else {
        const float d = thresholdDb + half - x;
        g = slope * d * d / (2.0f * w);
    }
    if (law == Law::Boost)
        g = std::min(g, boostAmountDb);
    return g;
}

float GainCurve::gain(float level) const
{
    if (law == Law::Downward && level <= quietLevel)
        return 1.0f;
    const float x = level > 1e-30f ? gainToDb(level) : -600.0f;
    const float g = gainDb(x);
    return g == 0.0f ? 1.0f : dbToGain(g);
}

} // namespace parv::lsp::dsp

namespace parv::lsp::dsp {

void GainCurve::updateQuietLevel()
{
    quietLevel = law == Law::Downward ? dbToGain(thresholdDb - kneeDb * 0.5f) : 0.0f;
}

} // namespace parv::lsp::dsp
