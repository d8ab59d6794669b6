#include "dsp/PeakLimiter.h"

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

float PeakLimiter::MovingMin::push(float v, uint64_t t, uint32_t window)
{
    // Drop values the new one makes irrelevant, then those that left the window.
    auto wrap = [this](uint32_t i) { return i >= capacity ? i - capacity : i; };
    while (size > 0) {
        const uint32_t back = wrap(head + size - 1);
        if (values[back] < v)
            break;
        --size;
    }
    const uint32_t slot = wrap(head + size);
    values[slot] = v;
    times[slot] = t;
    ++size;
    while (times[head] + window <= t) {
        head = head + 1 == capacity ? 0 : head + 1;
        --size;
    }
    return values[head];
}

void PeakLimiter::Average::fill(float v)
{
    std::fill(ring.begin(), ring.begin() + length, v);
    sum = double(v) * double(length);
    inverse = 1.0 / double(length);
    pos = 0;
}

bool PeakLimiter::prepare(double maxRate)
{
    maxRate_ = maxRate;
    const uint32_t maxLook = uint32_t(msToSamples(kMaxLookaheadMs, maxRate)) + 1;
    try {
        for (Channel& c : channels_) {
            if (!c.delay.prepare(maxLook) || !c.needDelay.prepare(maxLook))
                return false;
            c.hold.values.assign(maxLook + 2, 1.0f);
            c.hold.times.assign(maxLook + 2, 0);
            c.hold.capacity = maxLook + 2;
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
    time_ = 0;
    makeup_.snap(makeup_.target());
    alrEnvelope_.reset();
    regulation_ = 1.0f;
    regulationStep_ = 0.0f;
    regulationLeft_ = 0;
    for (Channel& c : channels_) {
        c.delay.reset();
        c.needDelay.reset();
        c.hold.clear();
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
    float* io[2] = {l, r};
    const float link = std::clamp(settings_.stereoLink, 0.0f, 1.0f);
    for (uint32_t i = 0; i < frames; ++i) {
        const float threshold = settings_.threshold;
        const float pl = peakL ? peakL[i] : std::fabs(l[i]);
        const float pr = peakR ? peakR[i] : std::fabs(r[i]);

        float regulation = 1.0f;
        if (settings_.alr) {
            // The regulation is slow: its curve (a logarithm and a power) is evaluated every
            // kRegulationStride samples and the gain glides in between. Any value is safe: the
            // peak stage below meets the threshold whatever the regulation gives it.
            const float envelope = alrEnvelope_.process(std::max(pl, pr));
            if (regulationLeft_ == 0) {
                regulationStep_ = (alrCurve_.gain(envelope) - regulation_) / float(kRegulationStride);
                regulationLeft_ = kRegulationStride;
            }
            --regulationLeft_;
            regulation_ += regulationStep_;
            regulation = regulation_;
        }
        float need[2] = {regulation * requiredGain(pl * regulation, threshold),
                         regulation * requiredGain(pr * regulation, threshold)};
        if (link > 0.0f) {
            const float a = std::min(need[0], 1.0f - link + link * need[1]);
            const float b = std::min(need[1], 1.0f - link + link * need[0]);
            need[0] = a;
            need[1] = b;
        }
        const float makeup = makeup_.next();
        for (int c = 0; c < 2; ++c) {
            Channel& ch = channels_[c];
            // The delay line of the need starts silent, which reads as "no reduction needed".
            float shaped = ch.hold.push(1.0f - ch.needDelay.process(1.0f - need[c]), time_, window_);
            for (int s = 0; s < stageCount_; ++s)
                shaped = ch.stages[s].push(shaped);
            // Falls follow the shaped need exactly (that keeps the ceiling); rises are held to a
            // straight line that gets from the lowest gain back to unity in the release time.
            if (shaped < ch.released) {
                ch.released = shaped;
                ch.releaseStep = (1.0f - shaped) / releaseSamples_;
                ch.releaseHoldLeft = releaseHold_;
            } else if (shaped > ch.released) {
                if (ch.releaseHoldLeft > 0)
                    --ch.releaseHoldLeft;
                else
                    ch.released = std::min(shaped, ch.released + ch.releaseStep);
            }
            const float g = ch.released;
            ch.gain = g;
            if (g < minGain_[c])
                minGain_[c] = g;
            io[c][i] = ch.delay.process(io[c][i]) * g * makeup;
        }
        ++time_;
    }
}

} // namespace parv::lsp::dsp
