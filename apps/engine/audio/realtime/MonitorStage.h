#pragma once

// Producer thread: the last stage of the local monitor output. Adds the delayed preview bus to the monitor
// signal and protects the listener with the fixed mixer's look-ahead true-peak limiter, with a mix's own
// limiter settings or a fixed protective one. Built (and its delay line allocated) on a control thread;
// reset, process, retargetMix and continueFrom allocate nothing and take no lock.

#include "effects/BusDynamics.h"
#include "effects/Mixer.h"
#include "graph/BlockRecords.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace parv::session {
struct Mix;
}

namespace parv::engine::private_audio {

class MonitorStage
{
public:
    // Limiter parameters as a mix's protection settings give them, in single precision so that equal settings
    // compare equal exactly.
    // The release coefficient of 80 ms at 48 kHz, exactly as the single-precision formula gives it.
    static constexpr float kDefaultRelease = std::bit_cast<float>(0x39888000u);
    struct Limits
    {
        float threshold = 0.95f;
        float release = kDefaultRelease;
        std::int32_t lookaheadFrames = 96;
    };
    // The fixed protective limiter without a mix, the mix's own settings with one.
    static Limits limitsOf(const parv::session::Mix *mix);

    static constexpr std::uint32_t kMaxBlockFrames = 1024;
    static constexpr std::int32_t kMaxRetargetLatency = 4096;

    // capacityFrames: the longest preview delay the stage can hold. Allocates.
    explicit MonitorStage(std::size_t capacityFrames);
    MonitorStage(const MonitorStage &) = delete;
    MonitorStage &operator=(const MonitorStage &) = delete;

    // Fresh limiter (look-ahead kept) and an empty delay line; parameters, identity and flags stay.
    void reset();
    // One block: output = limit(direct + delayed preview delayed by delayFrames). Any input may be null (silence);
    // output may be direct. False (nothing written) for more than 1024 frames, a null output, or a delay that is
    // negative or beyond the capacity.
    bool process(const float *direct, const float *delayed, float *output, std::uint64_t frames,
                 std::uint64_t identity, std::int32_t delayFrames, parv::session::SafetyState safety,
                 const parv::session::Mix *mix = nullptr);
    // Whether the running state may continue under newIdentity (a gapless change of previewed mix); on success
    // the stage belongs to newIdentity and latencyFrames is the latency the hand-over must cover.
    bool retargetMix(std::uint64_t oldIdentity, std::uint64_t newIdentity, std::int32_t delayFrames,
                     parv::session::SafetyState safety, const parv::session::Mix &mix, std::int32_t &latencyFrames);
    // Continues previous's running state in this stage: limiter, parameters, identity and flags; the delay line
    // too when both lines have the same length (they are exchanged, not copied), else this one starts empty.
    void continueFrom(MonitorStage &previous);

    std::size_t capacityFrames() const { return delayLine_.size() / 2; }
    std::int32_t latencyFrames() const { return latencyFrames_; }
    std::int32_t delayFrames() const { return delayFrames_; }
    std::uint64_t writeIndex() const { return writeIndex_; }
    std::uint64_t mixIdentity() const { return mixIdentity_; }
    float threshold() const { return threshold_; }
    float release() const { return release_; }
    bool privacy() const { return privacy_; }
    bool muted() const { return muted_; }
    const Mixer::TruePeakState &limiterState() const { return limiter_; }

private:
    void freshLimiter(std::int32_t lookahead);
    void clearDelayLine();

    Mixer::TruePeakState limiter_;
    Mixer::Phases phases_{};
    Mixer::Decimator decimator_{};
    float threshold_ = 0.95f;
    float release_ = kDefaultRelease;
    std::int32_t latencyFrames_ = 128;
    std::vector<float> delayLine_; // stereo frames; only the first delayFrames_ frames are ever written
    std::uint64_t writeIndex_ = 0;
    std::int32_t delayFrames_ = -1;
    std::uint64_t mixIdentity_ = 0;
    bool privacy_ = true;
    bool muted_ = true;
};

} // namespace parv::engine::private_audio
