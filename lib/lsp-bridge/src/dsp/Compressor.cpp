#include "dsp/Compressor.h"

#include "dsp/DspMath.h"

#include <algorithm>

namespace parv::lsp::dsp {

bool Compressor::prepare(double rate)
{
    rate_ = rate;
    thresholdDb_.setRamp(rate, kRampMs);
    ratio_.setRamp(rate, kRampMs);
    fresh_ = true;
    return detector_.prepare(rate);
}

void Compressor::configure(const Settings& s)
{
    source_ = s.source;
    preamp_ = s.preamp;
    filterL_.configure(rate_, s.highPassSlope, s.highPassHz, s.lowPassSlope, s.lowPassHz);
    filterR_.configure(rate_, s.highPassSlope, s.highPassHz, s.lowPassSlope, s.lowPassHz);
    detector_.configure(s.detector, s.reactivityMs);
    envelope_.configure(rate_, s.attackMs, s.releaseMs, s.holdMs, s.threshold * std::max(0.0f, s.releaseThreshold));

    const GainCurve target = GainCurve::make(s.law, s.threshold, s.ratio, s.knee, s.boostThreshold, s.boostAmount);
    const float thresholdNow = curve_.thresholdDb;
    const float ratioNow = curve_.ratio;
    curve_ = target;
    if (fresh_) {
        thresholdDb_.snap(target.thresholdDb);
        ratio_.snap(target.ratio);
        fresh_ = false;
    } else {
        curve_.thresholdDb = thresholdNow;
        curve_.ratio = ratioNow;
        thresholdDb_.setTarget(target.thresholdDb);
        ratio_.setTarget(target.ratio);
    }
    curve_.updateQuietLevel();
}

void Compressor::reset()
{
    filterL_.reset();
    filterR_.reset();
    detector_.reset();
    envelope_.reset();
    // Settings are kept; a glide in progress lands on its target.
    thresholdDb_.snap(thresholdDb_.target());
    ratio_.snap(ratio_.target());
    curve_.thresholdDb = thresholdDb_.current();
    curve_.ratio = ratio_.current();
    curve_.updateQuietLevel();
    level_ = 0.0f;
    gain_ = 1.0f;
}

} // namespace parv::lsp::dsp
