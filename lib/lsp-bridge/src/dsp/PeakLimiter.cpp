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

bool PeakLimiter::prepare(double maxRate)
{
    maxRate_ = maxRate;
    const uint32_t maxLook = uint32_t(msToSamples(kMaxLookaheadMs, maxRate)) + 1;
    try {
        for (Channel& c : channels_) {
            if (!c.delay.prepare(maxLook + kMaxPeakDelay) || !c.needDelay.prepare(maxLook))
                return false;
            if (!c.hold.prepare(maxLook + 1))
                return false;
        }
        if (!cascade_.prepare(maxLook + 1))
            return false;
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
    const uint32_t maxLook = channels_[0].needDelay.maxDelay();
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
    if (stages != cascade_.stages() || length != cascade_.length() || fresh_)
        cascade_.setShape(stages, length, channels_[0].gain, channels_[1].gain);
    // The return to unity takes the release time but never more than twice the look-ahead, as
    // with the LSP limiters (measured against them).
    const uint32_t release = std::min(uint32_t(msToSamples(settings_.releaseMs, rate_)), 2 * lookahead_);
    // A step still due belongs to the release time the fall happened under.
    for (Channel& c : channels_)
        if (c.fell) {
            c.releaseStep = (1.0f - c.released) / releaseSamples_;
            c.fell = false;
        }
    releaseHold_ = uint32_t(std::lround(float(release) * style.releaseHold));
    releaseSamples_ = float(std::max<uint32_t>(1, release - releaseHold_));
    for (Channel& c : channels_) {
        c.delay.setDelay(lookahead_ + std::min(settings_.peakDelaySamples, kMaxPeakDelay));
        c.needDelay.setDelay(lookahead_ - attack);
        c.hold.setWindow(window_);
        c.releaseHoldLeft = std::min(c.releaseHoldLeft, releaseHold_);
    }
}

void PeakLimiter::unshare()
{
    if (!shared_)
        return;
    channels_[1].needDelay.copyFrom(channels_[0].needDelay);
    channels_[1].hold.copyFrom(channels_[0].hold);
    shared_ = false;
}

void PeakLimiter::configure(const Settings& s, double rate)
{
    if (!(s.stereoLink >= 1.0f))
        unshare();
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
        c.needDelay.reset(1.0f);
        c.hold.reset(1.0f);
        c.released = 1.0f;
        c.releaseStep = 0.0f;
        c.releaseHoldLeft = 0;
        c.fell = false;
        c.gain = 1.0f;
    }
    cascade_.fill(1.0f, 1.0f);
    shared_ = true;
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
    float* envelope = regulationOf_;
    for (uint32_t i = 0; i < frames; ++i)
        envelope[i] = std::max(pl[i], pr[i]);
    alrEnvelope_.process(envelope, envelope, frames);
    for (uint32_t i = 0; i < frames;) {
        if (regulationLeft_ == 0) {
            regulationStep_ = (alrCurve_.gain(envelope[i]) - regulation_) / float(kRegulationStride);
            regulationLeft_ = kRegulationStride;
        }
        const uint32_t run = std::min(regulationLeft_, frames - i);
        float regulation = regulation_; // a local: the stores below could alias the member
        const float step = regulationStep_;
        for (uint32_t k = 0; k < run; ++k) {
            regulation += step;
            regulationOf_[i + k] = regulation;
        }
        regulation_ = regulation;
        regulationLeft_ -= run;
        i += run;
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
            // Hard knee: the regulation, or what brings the peak to the threshold when that is less
            // (threshold / x is 1 or more exactly when x is at most the threshold; a minimum, four
            // at a time: compilers leave the division scalar and branch).
            uint32_t i = 0;
#ifdef PARV_DSP_HAVE_SSE
            const __m128 t = _mm_set1_ps(threshold), one = _mm_set1_ps(1.0f);
            for (; i + 4 <= frames; i += 4) {
                const __m128 reg = _mm_loadu_ps(regulationOf_ + i);
                const __m128 ratio = _mm_div_ps(t, _mm_mul_ps(_mm_loadu_ps(p + i), reg));
                _mm_storeu_ps(need + i, _mm_mul_ps(reg, _mm_min_ps(ratio, one)));
            }
#endif
            for (; i < frames; ++i) {
                const float reg = regulationOf_[i];
                const float ratio = threshold / (p[i] * reg);
                need[i] = reg * (ratio < 1.0f ? ratio : 1.0f);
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

void PeakLimiter::delayNeed(Channel& ch, float* g, uint32_t frames)
{
    // The delay line of the need starts full of 1, "no reduction needed". Without a delay (the
    // attack spans the whole look-ahead) only its history moves on, for a later longer delay.
    if (ch.needDelay.delay() == 0) {
        ch.needDelay.write(g, frames);
        return;
    }
    ch.needDelay.process(g, dry_, frames);
    std::copy_n(dry_, frames, g);
}

void PeakLimiter::release(float* gl, float* gr, uint32_t frames)
{
    // Falls follow the shaped need exactly (that keeps the ceiling); rises are held to a straight
    // line that gets from the lowest gain back to unity in the release time. Both channels in one
    // loop, so that their running values advance side by side; in locals, since stores to the
    // blocks could alias the channels' members.
    struct Line {
        float released, step;
        uint32_t holdLeft;
        bool fell; // the step is due: taken at the first rise, from where the last fall ended
    };
    const float releaseSamples = releaseSamples_;
    const uint32_t releaseHold = releaseHold_;
    auto next = [releaseSamples, releaseHold](Line& s, float shaped) {
        if (shaped < s.released) {
            s.released = shaped;
            s.fell = true;
            s.holdLeft = releaseHold;
        } else if (shaped > s.released) {
            if (s.holdLeft > 0)
                --s.holdLeft;
            else {
                if (s.fell)
                    s.step = (1.0f - s.released) / releaseSamples;
                s.fell = false;
                s.released = std::min(shaped, s.released + s.step);
            }
        }
        return s.released;
    };
    Line a{channels_[0].released, channels_[0].releaseStep, channels_[0].releaseHoldLeft, channels_[0].fell};
    Line b{channels_[1].released, channels_[1].releaseStep, channels_[1].releaseHoldLeft, channels_[1].fell};
    if (gr)
        for (uint32_t i = 0; i < frames; ++i) {
            gl[i] = next(a, gl[i]);
            gr[i] = next(b, gr[i]);
        }
    else {
        // Shared: the right channel's line is the left one's.
        for (uint32_t i = 0; i < frames; ++i)
            gl[i] = next(a, gl[i]);
        b = a;
    }
    const Line* lines[2] = {&a, &b};
    for (int c = 0; c < 2; ++c) {
        Channel& ch = channels_[c];
        ch.released = ch.gain = lines[c]->released;
        ch.releaseStep = lines[c]->step;
        ch.releaseHoldLeft = lines[c]->holdLeft;
        ch.fell = lines[c]->fell;
    }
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
    if (shared_ && !(settings_.stereoLink >= 1.0f))
        unshare();
    if (shared_) {
        // Both needs are the smaller of the two (computeNeeds), and so is every state after them.
        delayNeed(channels_[0], need_[0], frames);
        channels_[0].hold.process(need_[0], need_[0], frames);
        cascade_.process(need_[0], need_[0], frames);
        release(need_[0], nullptr, frames);
    } else {
        for (int c = 0; c < 2; ++c)
            delayNeed(channels_[c], need_[c], frames);
        SlidingMinimum::processPair(channels_[0].hold, channels_[1].hold, need_[0], need_[1], need_[0], need_[1],
                                    frames);
        cascade_.process(need_[0], need_[1], frames);
        release(need_[0], need_[1], frames);
    }
    const float sharedLeast = shared_ ? minimum(need_[0], frames, 1.0f) : 1.0f;
    for (int c = 0; c < 2; ++c) {
        Channel& ch = channels_[c];
        float* g = need_[shared_ ? 0 : c];
        minGain_[c] = shared_ ? std::min(minGain_[c], sharedLeast) : minimum(g, frames, minGain_[c]);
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
