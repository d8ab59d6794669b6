#include "dsp/PeakLimiter.h"

#include "dsp/BlockOps.h"
#include "dsp/DspMath.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace parv::lsp::dsp {

namespace {

// Parts of the attack spent ramping (the rest holds before the peak) and of the release spent
// holding after the peak (the rest ramps back up).
struct Placement {
    float attackRamp;
    float releaseHold;
};

constexpr Placement kStyles[] = {
    {1.0f, 0.0f}, // Thin
    {0.5f, 0.5f}, // Wide
    {0.5f, 0.0f}, // Tail
    {1.0f, 0.5f}, // Duck
};

constexpr int kStagesOfShape[] = {2, 3, 1}; // Hermite, Exponential, Linear

} // namespace

void PeakLimiter::Average::fill(float v)
{
    std::fill(ring.begin(), ring.begin() + length, v);
    sum = double(v) * double(length);
    inverse = 1.0 / double(length);
    pos = 0;
}

void PeakLimiter::Average::process(float* v, uint32_t frames)
{
    // Runs up to the ring's end without a wrap test inside.
    uint32_t done = 0;
    while (done < frames) {
        const uint32_t run = std::min(frames - done, length - pos);
        float* r = ring.data() + pos;
        float* x = v + done;
        double s = sum;
        for (uint32_t i = 0; i < run; ++i) {
            const float in = x[i];
            s += double(in) - double(r[i]);
            r[i] = in;
            x[i] = float(s * inverse);
        }
        sum = s;
        pos += run;
        if (pos >= length)
            pos = 0;
        done += run;
    }
}

bool PeakLimiter::prepare(double maxRate)
{
    maxRate_ = maxRate;
    const uint32_t maxLook = uint32_t(msToSamples(kMaxLookaheadMs, maxRate)) + 1;
    try {
        for (Channel& c : channels_) {
            if (!c.delay.prepare(maxLook) || !c.needDelay.prepare(maxLook))
                return false;
            if (!c.hold.prepare(maxLook + 1))
                return false;
            for (Average& a : c.stages)
                a.ring.assign(maxLook + 1, 1.0f);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    fresh_ = true;
    rate_ = maxRate;
    reset();
    return true;
}

void PeakLimiter::applyTimes()
{
    const Placement style = kStyles[std::min<uint32_t>(uint32_t(settings_.style), 3)];
    const uint32_t maxLook = channels_[0].delay.maxDelay();
    const uint32_t wanted = settings_.lookaheadSamples >= 0
                                ? uint32_t(settings_.lookaheadSamples)
                                : uint32_t(msToSamples(std::clamp(settings_.lookaheadMs, 0.0f, kMaxLookaheadMs), rate_));
    lookahead_ = std::min<uint32_t>(wanted, maxLook > 0 ? maxLook - 1 : 0);
    const uint32_t attack = std::min<uint32_t>(uint32_t(msToSamples(settings_.attackMs, rate_)), lookahead_);
    // The need is seen `attack` samples before its peak plays and held until it has played.
    window_ = attack + 1;
    const uint32_t ramp = uint32_t(std::lround(float(attack) * style.attackRamp));
    const int stages = kStagesOfShape[std::min<uint32_t>(uint32_t(settings_.shape), 2)];
    // The cascade's support (sum of lengths minus stages - 1) must not exceed ramp + 1.
    const uint32_t length = ramp / uint32_t(stages) + 1;
    const bool reshaped = stages != stageCount_ || length != stageLength_;
    stageCount_ = stages;
    stageLength_ = length;
    // The return to unity takes the release time but never more than twice the look-ahead, as
    // with the LSP limiters (measured against them).
    const uint32_t release = std::min(uint32_t(msToSamples(settings_.releaseMs, rate_)), 2 * lookahead_);
    releaseHold_ = uint32_t(std::lround(float(release) * style.releaseHold));
    releaseSamples_ = float(std::max<uint32_t>(1, release - releaseHold_));
    for (Channel& c : channels_) {
        c.delay.setDelay(lookahead_);
        c.needDelay.setDelay(lookahead_ - attack);
        c.hold.setWindow(window_);
        c.releaseHoldLeft = std::min(c.releaseHoldLeft, releaseHold_);
        if (reshaped || fresh_)
            for (Average& a : c.stages) {
                a.length = length;
                a.fill(c.gain);
            }
    }
}

void PeakLimiter::configure(const Settings& s, double rate)
{
    rate_ = std::min(rate, maxRate_);
    settings_ = s;
    settings_.threshold = std::clamp(s.threshold, 1e-6f, 1e6f);
    kneeDb_ = std::fabs(gainToDb(std::max(1e-6f, s.knee)));
    kneeFactor_ = dbToGain(-0.5f * kneeDb_);
    // A new threshold needs no glide on the gain: the need it changes passes through the hold,
    // release and attack shaping like any other. Only the boost's makeup would step.
    makeup_.setRamp(rate_, kRampMs);
    const float makeup = settings_.boost ? 1.0f / settings_.threshold : 1.0f;
    if (fresh_)
        makeup_.snap(makeup);
    else
        makeup_.setTarget(makeup);
    alrEnvelope_.configure(rate_, s.alrAttackMs, s.alrReleaseMs, 0.0f, 0.0f);
    alrCurve_ = GainCurve::make(GainCurve::Law::Downward, settings_.threshold * dbToGain(s.alrCeilingDb), 1e4f,
                                dbToGain(-0.5f * std::fabs(s.alrKneeDb)), 1e-6f, 1.0f);
    applyTimes();
    fresh_ = false;
}

void PeakLimiter::reset()
{
    makeup_.snap(makeup_.target());
    alrEnvelope_.reset();
    regulation_ = 1.0f;
    regulationStep_ = 0.0f;
    regulationLeft_ = 0;
    for (Channel& c : channels_) {
        c.delay.reset();
        c.needDelay.reset();
        c.hold.reset(1.0f);
        c.released = 1.0f;
        c.releaseStep = 0.0f;
        c.releaseHoldLeft = 0;
        c.gain = 1.0f;
        for (Average& a : c.stages)
            a.fill(1.0f);
    }
    clearMeters();
}

float PeakLimiter::requiredGain(float peak, float threshold) const
{
    if (peak <= threshold * kneeFactor_)
        return 1.0f;
    if (kneeDb_ <= 0.0f)
        return threshold / peak;
    // Quadratic knee centred on the threshold, infinite ratio above it: output never above it.
    const float x = gainToDb(peak);
    const float t = gainToDb(threshold);
    const float half = kneeDb_ * 0.5f;
    float out;
    if (x >= t + half)
        out = t;
    else {
        const float d = x - t + half;
        out = x - d * d / (2.0f * kneeDb_);
    }
    return std::min(1.0f, dbToGain(out - x));
}

void PeakLimiter::process(float* l, float* r, const float* peakL, const float* peakR, uint32_t frames)
{
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(frames - done, kChunk);
        processChunk(l + done, r + done, peakL ? peakL + done : nullptr, peakR ? peakR + done : nullptr, n);
        done += n;
    }
}

void PeakLimiter::regulate(const float* pl, const float* pr, uint32_t frames)
{
    // The regulation is slow: its curve (a logarithm and a power) is evaluated every
    // kRegulationStride samples and the gain glides in between. Any value is safe: the peak stage
    // meets the threshold whatever the regulation gives it.
    for (uint32_t i = 0; i < frames; ++i) {
        const float envelope = alrEnvelope_.process(std::max(pl[i], pr[i]));
        if (regulationLeft_ == 0) {
            regulationStep_ = (alrCurve_.gain(envelope) - regulation_) / float(kRegulationStride);
            regulationLeft_ = kRegulationStride;
        }
        --regulationLeft_;
        regulation_ += regulationStep_;
        regulationOf_[i] = regulation_;
    }
}

void PeakLimiter::computeNeeds(const float* pl, const float* pr, uint32_t frames)
{
    const float threshold = settings_.threshold;
    const float* peaks[2] = {pl, pr};
    for (int c = 0; c < 2; ++c) {
        const float* p = peaks[c];
        float* need = need_[c];
        if (kneeDb_ > 0.0f) {
            // The knee's curve costs a logarithm and a power: only for peaks above its start.
            const float start = threshold * kneeFactor_;
            for (uint32_t i = 0; i < frames; ++i) {
                const float reg = regulationOf_[i];
                const float x = p[i] * reg;
                need[i] = x <= start ? reg : reg * requiredGain(x, threshold);
            }
        } else {
            // Hard knee: the regulation, or what brings the peak to the threshold when that is less.
            for (uint32_t i = 0; i < frames; ++i) {
                const float reg = regulationOf_[i];
                const float x = p[i] * reg;
                need[i] = x <= threshold ? reg : reg * (threshold / x);
            }
        }
    }
    const float link = std::clamp(settings_.stereoLink, 0.0f, 1.0f);
    if (link > 0.0f) {
        const float free = 1.0f - link;
        for (uint32_t i = 0; i < frames; ++i) {
            const float a = need_[0][i], b = need_[1][i];
            need_[0][i] = std::min(a, free + link * b);
            need_[1][i] = std::min(b, free + link * a);
        }
    }
}

void PeakLimiter::shapeGain(Channel& ch, float* g, uint32_t frames)
{
    // The delay line of the need holds 1 - need, so that it starts silent, which reads as "no
    // reduction needed".
    for (uint32_t i = 0; i < frames; ++i)
        g[i] = 1.0f - g[i];
    ch.needDelay.process(g, dry_, frames);
    for (uint32_t i = 0; i < frames; ++i)
        g[i] = 1.0f - dry_[i];
    ch.hold.process(g, g, frames);
    for (int s = 0; s < stageCount_; ++s)
        ch.stages[s].process(g, frames);
    // Falls follow the shaped need exactly (that keeps the ceiling); rises are held to a straight
    // line that gets from the lowest gain back to unity in the release time.
    float released = ch.released;
    for (uint32_t i = 0; i < frames; ++i) {
        const float shaped = g[i];
        if (shaped < released) {
            released = shaped;
            ch.releaseStep = (1.0f - shaped) / releaseSamples_;
            ch.releaseHoldLeft = releaseHold_;
        } else if (shaped > released) {
            if (ch.releaseHoldLeft > 0)
                --ch.releaseHoldLeft;
            else
                released = std::min(shaped, released + ch.releaseStep);
        }
        g[i] = released;
    }
    ch.released = released;
    ch.gain = released;
}

void PeakLimiter::processChunk(float* l, float* r, const float* peakL, const float* peakR, uint32_t frames)
{
    float absolute[2][kChunk];
    if (!peakL || !peakR) {
        std::copy_n(l, frames, absolute[0]);
        std::copy_n(r, frames, absolute[1]);
        dsp::magnitude(absolute[0], frames);
        dsp::magnitude(absolute[1], frames);
    }
    const float* pl = peakL ? peakL : absolute[0];
    const float* pr = peakR ? peakR : absolute[1];
    if (settings_.alr)
        regulate(pl, pr, frames);
    else
        std::fill_n(regulationOf_, frames, 1.0f);
    computeNeeds(pl, pr, frames);

    float* io[2] = {l, r};
    const bool gliding = makeup_.ramping();
    float makeup[kChunk];
    if (gliding)
        for (uint32_t i = 0; i < frames; ++i)
            makeup[i] = makeup_.next();
    const float steady = makeup_.current();
    for (int c = 0; c < 2; ++c) {
        Channel& ch = channels_[c];
        float* g = need_[c];
        shapeGain(ch, g, frames);
        minGain_[c] = minimum(g, frames, minGain_[c]);
        ch.delay.process(io[c], dry_, frames);
        float* y = io[c];
        multiply(dry_, g, y, frames);
        if (gliding)
            multiply(y, makeup, y, frames);
        else
            scale(y, steady, y, frames);
    }
}

} // namespace parv::lsp::dsp
