#pragma once

// The voice equaliser of a VoiceSettings record as a linear-phase FIR filter: designed to match the
// minimum-phase biquad cascade's magnitude within a fixed tolerance, then run as a low-latency partitioned
// convolution. prepare designs and allocates (preparing thread, never the audio thread); process, reset,
// beginBlock and adoptHistory run on the audio thread and neither allocate nor lock.

#include "effects/StereoMeter.h"
#include "effects/VoiceSettings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv {

class LinearPhaseEq {
public:
    enum Error : std::int32_t { None = 0, SampleRate = 1, InvalidBand = 2, DynamicBand = 3, NoDesign = 4 };

    struct Impl;

    // The designed equaliser, or null with *error set (when error is not null; it is set to None first).
    // Throws std::bad_alloc when memory, or the process-wide budget of these equalisers, is exhausted, and
    // when the design has taken linearphase::kDesignTimeLimit of this thread's processor time.
    static std::unique_ptr<LinearPhaseEq> prepare(const VoiceSettings &settings, int sampleRate, Error *error);

    ~LinearPhaseEq();
    LinearPhaseEq(LinearPhaseEq &&) noexcept;
    LinearPhaseEq &operator=(LinearPhaseEq &&) noexcept;
    LinearPhaseEq(const LinearPhaseEq &) = delete;
    LinearPhaseEq &operator=(const LinearPhaseEq &) = delete;

    // One frame in place, delayed by latencyFrames(); non-finite samples become 0.
    void process(float &left, float &right);
    // Own design, silent history, no hand-over in progress.
    void reset();
    // Starts a new block of level statistics for meter().
    void beginBlock();
    // Takes over a running equaliser's history and fades from its filter to this one over 8 ms. False,
    // changing nothing, for itself, another rate or length, or while this one is already fading.
    bool adoptHistory(LinearPhaseEq &previous);

    // Peak and RMS of the input and output since beginBlock.
    ModuleMeter meter() const;
    int latencyFrames() const;
    int tailFrames() const;
    std::size_t taps() const;
    float verifiedErrorDb() const;
    // The designed response in dB at hz; NaN when hz is negative, not finite or above rate/2. Allocates
    // nothing; one pass over half the taps.
    double responseDb(double hz) const;
    const std::vector<double> &coefficients() const;
    const VoiceSettings &settings() const;
    // Bytes of the filter and its convolution state (what it holds of the process-wide budget).
    std::size_t stateBytes() const;

private:
    explicit LinearPhaseEq(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace parv
