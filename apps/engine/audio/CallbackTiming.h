#pragma once

// The timing observer of one playback device's IO cycles: durations, gaps, sample-time continuity and the
// pairing of host time with sample time. observe runs on the device's IO thread after every output cycle
// (constant time, no allocation, no lock); readers on other threads copy the fields one by one.

#include <atomic>
#include <cstdint>

namespace parv::audio {

class CallbackTiming {
public:
    struct Sample {
        std::uint64_t entryNs = 0;
        std::uint64_t exitNs = 0;
        std::uint64_t hostTime = 0;
        double sampleTime = 0;
        std::uint32_t frames = 0;
        std::uint32_t sampleRate = 0;
        bool sampleTimeValid = false;
        bool hostTimeValid = false;
    };

    void observe(const Sample &sample);

    using Counter = std::atomic<std::uint64_t>;
    std::atomic<bool> busy{false};
    Counter observations{0}, nativeFrames{0}, lastEntryNs{0}, lastExitNs{0}, lastGapNs{0}, worstGapNs{0},
        lastDurationNs{0}, worstDurationNs{0}, overPeriodCallbacks{0}, sampleDiscontinuities{0}, missingSamples{0},
        overlappingSamples{0}, invalidSampleTimes{0}, sampleBaselineResets{0}, invalidHostTimes{0},
        hostBaselineResets{0}, invalidDurations{0}, droppedObservations{0}, pairedTimeEpoch{0}, firstHostTicks{0},
        lastHostTicks{0};
    std::atomic<double> firstSampleTime{0}, lastSampleTime{0};
    std::atomic<bool> pairedTimeValid{false};

private:
    // Continuity memory, touched only inside observe (single entry through busy).
    double previousSampleTime = 0;
    std::uint32_t previousFrames = 0;
    std::uint64_t previousHostTime = 0;
    std::uint64_t droppedSeen = 0;
    bool previousSampleValid = false;
    bool previousHostValid = false;
};

} // namespace parv::audio
