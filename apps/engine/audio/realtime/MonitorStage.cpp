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
    float *line = delayLine_.data();
    for (std::uint64_t i = 0; i < frames; ++i) {
        float frame[2];
        for (int c = 0; c < 2; ++c) {
            float d = delayed ? sanitize(delayed[2 * i + c]) : 0.0f;
            if (delayFrames > 0)
                std::swap(d, line[2 * writeIndex_ + c]);
            const float s = d + (direct ? sanitize(direct[2 * i + c]) : 0.0f);
            frame[c] = std::clamp(s, -sumLimit, sumLimit);
        }
        if (delayFrames > 0)
            writeIndex_ = (writeIndex_ + 1) % std::uint64_t(delayFrames);
        output[2 * i] = frame[0];
        output[2 * i + 1] = frame[1];
    }
    Mixer::truePeakLimitBlock(output, frames, limiter_, threshold_, release_, true, phases_, decimator_);
    for (std::uint64_t i = 0; i < 2 * frames; ++i)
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
