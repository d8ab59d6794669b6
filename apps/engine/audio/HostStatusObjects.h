#pragma once

// The pieces of the audio host's status object that do not need the host itself: the device block, the
// output and input elements, the lease and monitor-safety objects and the process-time percentiles. The
// main thread builds them from values it has just loaded; nothing here waits or takes a lock.

#include "audio/CoreAudioHal.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace parv::engine::private_audio {

// Unsigned 64-bit counters travel as decimal text so that values beyond 2^53 survive JSON doubles.
QJsonValue decimalText(std::uint64_t value);

// 201 buckets of 50 µs; the last one collects everything from 10000 µs.
inline constexpr std::size_t kProcessTimeBuckets = 201;
inline constexpr std::uint64_t kProcessBucketUs = 50;

// Upper edge (µs) of the bucket that holds the given per-mille (990, 999) of the counted blocks; worstUs
// stands for the open last bucket; 0 with nothing counted.
std::uint64_t processPercentileUpperUs(const std::uint64_t (&counts)[kProcessTimeBuckets], std::uint32_t perMille,
    std::uint64_t worstUs);

// "connected" and, with a device, its format.
QJsonObject deviceBlock(const CoreAudioHal *device, bool eligible, bool running);

struct OutputElementSource {
    const CoreAudioHal *device = nullptr;
    bool eligible = false; // started and active
    QString endpointId;
    std::uint64_t mixId = 0;
    std::int32_t left = 0;
    std::int32_t right = 1;
    bool monitor = false;
    bool monitorBinding = false;
};

QJsonObject outputElement(const OutputElementSource &source, bool running);

// One input group's counters as the producer last published them.
struct InputGroupReading {
    std::uint64_t availableFrames = 0;
    std::uint64_t targetFrames = 0;
    double correctionPpm = 0;
    std::uint64_t underrunFrames = 0;
    bool capacityLimited = false;
    std::uint64_t shortageAtEngineFrame = 0, shortageAvailableNativeFrames = 0, shortageConsumedNativeFrames = 0,
                  shortageRequestedEngineFrames = 0, shortageProducedEngineFrames = 0, shortageArrivalAgeNs = 0,
                  shortageLastGapNs = 0, shortageWorstGapNs = 0, shortageCallbackCount = 0,
                  shortageMissingNativeSamples = 0;
};

struct InputElementSource {
    const CoreAudioHal *device = nullptr;
    bool eligible = false; // started, opened and active
    std::int64_t pathStatus = 0;
    QString endpointId;
    std::uint64_t sourceId = 0;
    std::int32_t left = 0;
    std::int32_t right = 1;
    float peakLeft = 0;
    float peakRight = 0;
    InputGroupReading group;
};

QJsonObject inputElement(const InputElementSource &source, bool running);

// The lease record's view: the run-safety word loaded once, the lease word loaded twice (the second load
// only for "admissionOpen").
struct NativeSafetyReading {
    std::uint64_t runSafetyWord = 0;
    std::uint32_t leaseWord = 0;
    std::uint32_t leaseWordAgain = 0;
    std::uint64_t instance = 0;
    std::uint64_t generation = 0;
    bool acknowledgedUserPanic = true;
    std::uint64_t appliedGeneration = 0;
    std::uint64_t appliedSequence = 0;
};

QJsonObject nativeSafetyObject(const NativeSafetyReading &reading);

struct MonitorSafetyReading {
    bool copyAllowed = true;
    bool copyPresent = false;
    bool previewBlocked = false;
    bool additionalMonitorBlocked = false;
    bool originalPlaybackManaged = false;
};

QJsonObject monitorSafetyObject(const MonitorSafetyReading &reading);

} // namespace parv::engine::private_audio
