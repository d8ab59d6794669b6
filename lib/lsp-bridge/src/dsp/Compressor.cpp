/*
 * Turns sidechain frames into gains, one sample at a time while threshold or ratio glides, and in
 * whole-block passes (source and filters, detector, envelope, curve) once both have settled. Both
 * ways advance the same filter, detector and envelope state, so they can alternate between blocks.
 * prepare comes before configure, which uses its rate and the fresh_ flag to decide whether
 * threshold and ratio snap or glide.
 */
#include "dsp/Compressor.h"

#include "dsp/BlockOps.h"
#include "dsp/DspMath.h"

#include <algorithm>
#include <cmath>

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
    // The envelope takes an absolute level: threshold 0.25 with a relative release threshold of
    // 0.5 gives 0.125. Negative factors count as 0.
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
        // Law, knee and boost change at once, but threshold and ratio return to the values in use,
        // and process moves them along the ramps.
        curve_.thresholdDb = thresholdNow;
        curve_.ratio = ratioNow;
        thresholdDb_.setTarget(target.thresholdDb);
        ratio_.setTarget(target.ratio);
    }
    // Has to follow the restored threshold and ratio, or the quiet level would belong to the
    // target curve.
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
    // process stops copying from the smoothers once they settle, so the curve has to receive the
    // landed values here.
    curve_.thresholdDb = thresholdDb_.current();
    curve_.ratio = ratio_.current();
    curve_.updateQuietLevel();
    level_ = 0.0f;
    gain_ = 1.0f;
}

void Compressor::detectorInput(const float* left, const float* right, float* out, uint32_t frames)
{
    const float k = preamp_;
    switch (source_) {
    case Source::Middle:
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = (left[i] * k + right[i] * k) * 0.5f;
        break;
    case Source::Side:
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = (left[i] * k - right[i] * k) * 0.5f;
        break;
    case Source::Left:
    case Source::Right: {
        const float* x = source_ == Source::Left ? left : right;
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = x[i] * k;
        break;
    }
    default: {
        // Each channel filtered on its own, then the smaller or larger magnitude.
        const bool smaller = source_ == Source::Min;
        for (uint32_t i = 0; i < frames; ++i) {
            const float a = std::fabs(filterL_.process(left[i] * k)), b = std::fabs(filterR_.process(right[i] * k));
            out[i] = smaller ? (a < b ? a : b) : (a > b ? a : b);
        }
        // Returns early because both channels are already filtered; the shared step below would
        // run filterL_ a second time.
        return;
    }
    }
    if (filterL_.highPassSections() + filterL_.lowPassSections() > 0)
        for (uint32_t i = 0; i < frames; ++i)
            out[i] = filterL_.process(out[i]);
}

void Compressor::process(const float* left, const float* right, float* gain, float* scratch, uint32_t frames,
                         Peaks& peaks)
{
    if (thresholdDb_.ramping() || ratio_.ramping()) {
        // The curve changes every sample while it glides: one at a time.
        for (uint32_t i = 0; i < frames; ++i) {
            // This call advances the ramps. If they finish partway, the rest of the block still
            // goes through here.
            gain[i] = process(left[i], right[i]);
            peaks.level = std::max(peaks.level, level_);
            peaks.envelope = std::max(peaks.envelope, envelope());
            peaks.curve = std::max(peaks.curve, envelope() * gain[i]);
        }
        return;
    }
    // The last-frame reads below would index before the buffers in an empty block.
    if (frames == 0)
        return;
    float* env = scratch;
    detectorInput(left, right, env, frames);
    detector_.process(env, frames);
    peaks.level = std::max(peaks.level, maximum(env, frames, 0.0f));
    // Taken before the next loop overwrites the levels with envelope values in the same buffer.
    level_ = env[frames - 1];
    for (uint32_t i = 0; i < frames; ++i)
        env[i] = envelope_.process(env[i]);
    // The curve costs a logarithm and a power per sample: only above the knee's start.
    const float quiet = curve_.law == GainCurve::Law::Downward ? curve_.quietLevel : -1.0f;
    float curveLevel = 0.0f;
    for (uint32_t i = 0; i < frames; ++i) {
        const float e = env[i];
        // For the other laws quiet is -1, which a non-negative envelope never falls to, so the
        // curve is worked out for each frame.
        const float g = e <= quiet ? 1.0f : curve_.gain(e);
        gain[i] = g;
        curveLevel = std::max(curveLevel, e * g);
    }
    peaks.envelope = std::max(peaks.envelope, maximum(env, frames, 0.0f));
    peaks.curve = std::max(peaks.curve, curveLevel);
    gain_ = gain[frames - 1];
}

} // namespace parv::lsp::dsp
