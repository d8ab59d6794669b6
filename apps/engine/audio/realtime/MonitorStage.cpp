// Producer thread (except the constructor): the monitor stage's block, reset and hand-over. Fixed arrays and
// the preallocated delay line only; no allocation, no lock.

#include "audio/realtime/MonitorStage.h"

#include "session/SessionConfig.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace parv::engine::private_audio {

namespace {

constexpr float kRate = 48000.0f;
constexpr float kSampleLimit = 64.0f;       // any finite sample is held within this
constexpr float kFixedMixLimit = 8.0f;      // the sum's headroom without a mix's own protection
constexpr std::int32_t kLatencyExtra = 32;  // the limiter's filter delay on top of its look-ahead
constexpr std::int32_t kRetargetExtra = 304; // what a gapless hand-over adds to delay and look-ahead

float sanitize(float x)
{
    return std::isfinite(x) ? std::clamp(x, -kSampleLimit, kSampleLimit) : 0.0f;
}

using Four = float __attribute__((vector_size(16)));
using FourMask = std::int32_t __attribute__((vector_size(16)));

Four splat(float x) { return Four{x, x, x, x}; }

// std::clamp sample by sample: below lo gives lo, above hi gives hi, anything else (a NaN too) itself.
Four clampFour(Four x, Four lo, Four hi)
{
    return x < lo ? lo : (hi < x ? hi : x);
}

// sanitize four samples at a time: a NaN or an infinity fails the range test and becomes 0.
Four sanitizeFour(Four x)
{
    const Four magnitude = x < 0.0f ? -x : x;
    const FourMask finite = magnitude <= splat(3.40282347e38f);
    return finite ? clampFour(x, splat(-kSampleLimit), splat(kSampleLimit)) : splat(0.0f);
}

Four loadFour(const float *p)
{
    Four v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// samples interleaved samples of the stage's sum in one stretch of the delay line (line null: no delay):
// each delayed sample sanitized and exchanged for the line's, added to the sanitized direct one and held
// within sumLimit. Four at a time, each sample reading its inputs before its output is written, so output
// may be direct or delayed.
void sumStretch(const float *direct, const float *delayed, float *line, float *output, std::size_t samples,
    float sumLimit)
{
    const Four lo = splat(-sumLimit), hi = splat(sumLimit);
    std::size_t k = 0;
    for (; k + 4 <= samples; k += 4) {
        Four d = delayed ? sanitizeFour(loadFour(delayed + k)) : splat(0.0f);
        if (line) {
            const Four held = loadFour(line + k);
            std::memcpy(line + k, &d, sizeof d);
            d = held;
        }
        const Four s = d + (direct ? sanitizeFour(loadFour(direct + k)) : splat(0.0f));
        const Four out = clampFour(s, lo, hi);
        std::memcpy(output + k, &out, sizeof out);
    }
    for (; k < samples; ++k) {
        float d = delayed ? sanitize(delayed[k]) : 0.0f;
        if (line)
            std::swap(d, line[k]);
        const float s = d + (direct ? sanitize(direct[k]) : 0.0f);
        output[k] = std::clamp(s, -sumLimit, sumLimit);
    }
}

} // namespace

MonitorStage::Limits MonitorStage::limitsOf(const parv::session::Mix *mix)
{
    Limits limits;
    if (!mix)
        return limits;
    // All in float: equal settings must give bit-equal parameters, and the defaults the fixed ones.
    const float ceiling = std::pow(10.0f, mix->ceilingDb / 20.0f);
    limits.threshold = std::isfinite(ceiling) ? std::min(ceiling, 0.95f) : 0.95f;
    limits.release = 1.0f - std::exp(-1.0f / (mix->releaseMs * 0.001f * kRate));
    const float lookaheadMs = std::isfinite(mix->lookaheadMs) ? std::max(mix->lookaheadMs, 2.0f) : 2.0f;
    // The limiter's delay line holds at most kMaxLookahead oversampled samples.
    const float frames = std::min(std::round(lookaheadMs * 0.001f * kRate), float(Mixer::TruePeakState::kMaxLookahead / 4));
    limits.lookaheadFrames = std::int32_t(frames);
    return limits;
}

MonitorStage::MonitorStage(std::size_t capacityFrames) : delayLine_(2 * capacityFrames, 0.0f)
{
    Mixer::limiterFilters(phases_, decimator_);
    freshLimiter(4 * 96);
}

void MonitorStage::freshLimiter(std::int32_t lookahead)
{
    limiter_.lookahead = lookahead;
    limiter_.active = true;
    voice::resetTruePeak(limiter_);
}

void MonitorStage::clearDelayLine()
{
    // Frames at or beyond the delay in use are never written, so only those need clearing.
    const std::size_t used = std::min<std::size_t>(std::size_t(std::max(delayFrames_, 0)), capacityFrames());
    if (used)
        std::memset(delayLine_.data(), 0, 2 * used * sizeof(float));
    writeIndex_ = 0;
}

void MonitorStage::reset()
{
    freshLimiter(limiter_.lookahead);
    clearDelayLine();
}

bool MonitorStage::process(const float *direct, const float *delayed, float *output, std::uint64_t frames,
                           std::uint64_t identity, std::int32_t delayFrames, parv::session::SafetyState safety,
                           const parv::session::Mix *mix)
{
    if (frames > kMaxBlockFrames || !output || delayFrames < 0 || std::size_t(delayFrames) > capacityFrames())
        return false;

    const Limits limits = limitsOf(mix);
    const bool fullReset = identity != mixIdentity_ || (safety.microphoneMuted && !privacy_)
                           || limits.threshold != threshold_ || limits.release != release_
                           || 4 * limits.lookaheadFrames != limiter_.lookahead;
    if (fullReset) {
        freshLimiter(4 * limits.lookaheadFrames);
        clearDelayLine();
        latencyFrames_ = limits.lookaheadFrames + kLatencyExtra;
        mixIdentity_ = identity;
        delayFrames_ = delayFrames;
        threshold_ = limits.threshold;
        release_ = limits.release;
    } else if (delayFrames != delayFrames_) {
        clearDelayLine();
        delayFrames_ = delayFrames;
    }
    privacy_ = safety.microphoneMuted;

    if (safety.outputMuted) {
        if (!muted_)
            reset();
        muted_ = true;
        std::fill(output, output + 2 * frames, 0.0f);
        return true;
    }
    muted_ = false;

    const float sumLimit = mix ? kSampleLimit : kFixedMixLimit;
    // The block in stretches up to the delay line's wrap; the write index stays below the delay.
    const std::uint64_t delay = std::uint64_t(delayFrames);
    if (delay > 0)
        writeIndex_ %= delay;
    for (std::uint64_t i = 0; i < frames;) {
        const std::uint64_t stretch = delay > 0 ? std::min(frames - i, delay - writeIndex_) : frames - i;
        sumStretch(direct ? direct + 2 * i : nullptr, delayed ? delayed + 2 * i : nullptr,
            delay > 0 ? delayLine_.data() + 2 * writeIndex_ : nullptr, output + 2 * i, 2 * stretch, sumLimit);
        if (delay > 0 && (writeIndex_ += stretch) == delay)
            writeIndex_ = 0;
        i += stretch;
    }
    Mixer::truePeakLimitBlock(output, frames, limiter_, threshold_, release_, true, phases_, decimator_);
    std::uint64_t i = 0;
    for (; i + 4 <= 2 * frames; i += 4) {
        const Four v = sanitizeFour(loadFour(output + i));
        std::memcpy(output + i, &v, sizeof v);
    }
    for (; i < 2 * frames; ++i)
        output[i] = sanitize(output[i]);
    return true;
}

bool MonitorStage::retargetMix(std::uint64_t oldIdentity, std::uint64_t newIdentity, std::int32_t delayFrames,
                               parv::session::SafetyState safety, const parv::session::Mix &mix,
                               std::int32_t &latencyFrames)
{
    const Limits limits = limitsOf(&mix);
    const std::int64_t latency = std::int64_t(std::max(delayFrames, 0)) + limits.lookaheadFrames + kRetargetExtra;
    const bool continues = oldIdentity != newIdentity && oldIdentity != 0 && newIdentity != 0
                           && oldIdentity == mixIdentity_ && safety.microphoneMuted == privacy_
                           && !safety.outputMuted && !muted_ && delayFrames == delayFrames_
                           && limits.threshold == threshold_ && limits.release == release_
                           && 4 * limits.lookaheadFrames == limiter_.lookahead && latency <= kMaxRetargetLatency;
    if (!continues)
        return false;
    mixIdentity_ = newIdentity;
    latencyFrames = std::int32_t(latency);
    return true;
}

void MonitorStage::continueFrom(MonitorStage &previous)
{
    limiter_ = previous.limiter_;
    latencyFrames_ = limiter_.lookahead / 4 + kLatencyExtra;
    threshold_ = previous.threshold_;
    release_ = previous.release_;
    mixIdentity_ = previous.mixIdentity_;
    privacy_ = previous.privacy_;
    muted_ = previous.muted_;
    if (delayLine_.size() == previous.delayLine_.size()) {
        delayLine_.swap(previous.delayLine_);
        writeIndex_ = previous.writeIndex_;
        delayFrames_ = previous.delayFrames_;
        // previous now holds this stage's unused (empty) line.
        previous.writeIndex_ = 0;
        previous.delayFrames_ = -1;
    } else {
        // This line was never written; a delay of -1 makes the first block set it up.
        writeIndex_ = 0;
        delayFrames_ = -1;
    }
}

} // namespace parv::engine::private_audio
