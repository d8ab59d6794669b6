#pragma once

// The device plans the producer writes to and reads from: which output lanes play which mix, which input
// lanes feed which session source. Built on a control thread (allocating, opening devices), then used by
// the producer through plain pointers until it retires the plan. Words the main thread reads while the
// producer writes them are atomics.

#include "audio/WasapiAudio.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv::audio {
class RunSafety;
struct NativeResourceSafety;
} // namespace parv::audio

namespace parv::engine {
class AudioStopContext;
class CoreAudioHal;
} // namespace parv::engine

namespace parv::engine::private_audio {

// One stereo lane of one output device.
struct OutputPath {
    std::atomic<bool> *emergency = nullptr;
    bool *hostEmergency = nullptr;
    std::shared_ptr<parv::audio::RunSafety> runSafety;
    std::shared_ptr<AudioStopContext> stopContext;
    std::unique_ptr<parv::audio::NativeResourceSafety> lease;
    WasapiAudio::Mode mode = WasapiAudio::Shared;
    QString endpointId;
    std::int32_t left = 0;
    std::int32_t right = 1;
    std::shared_ptr<CoreAudioHal> device;
    std::uint32_t lane = 0;
    std::uint64_t flushToken = 0;
    std::atomic<std::uint64_t> handoverGeneration{0};
    std::uint64_t handoverFrames = 0;
    const float *pendingBuffer = nullptr;
    std::atomic<bool> started{false};
    std::atomic<bool> active{false};
    std::atomic<std::uint64_t> flushRequested{0};
    std::atomic<std::uint64_t> flushCompleted{0};
    std::atomic<std::uint64_t> flushIssued{0};

    OutputPath();
    ~OutputPath();
    // Producer thread: hand a pending flush or hand-over request to the device and note its completion.
    void synchronizeFlush();
    // Producer thread: whether the path may receive audio in this block.
    bool permitsWrite() const;
};

struct OutputRoute {
    OutputPath *path = nullptr;
    std::uint64_t mixId = 0;
    bool monitor = false;
    bool monitorBinding = false;
};

struct OutputPlan {
    std::vector<WasapiAudio::OutputBinding> bindings;
    std::vector<std::shared_ptr<OutputPath>> paths;
    std::vector<OutputRoute> routes;
};

// One opened input device.
struct InputPath {
    std::shared_ptr<parv::audio::RunSafety> runSafety;
    std::shared_ptr<AudioStopContext> stopContext;
    std::unique_ptr<parv::audio::NativeResourceSafety> lease;
    WasapiAudio::Mode mode = WasapiAudio::Shared;
    QString endpointId;
    std::shared_ptr<CoreAudioHal> device;
    std::atomic<bool> started{false};
    std::atomic<bool> active{false};
    bool opened = false;
    std::atomic<std::uint64_t> flushToken{0};
    std::atomic<std::int64_t> status{0}; // 0 healthy, -2 bad input, -3 device failed

    InputPath();
    ~InputPath();
};

// One stereo lane of an input device, resampled to 48 kHz.
struct InputLane {
    std::uint64_t sourceId = 0;
    std::int32_t left = 0;
    std::int32_t right = 1;
    std::array<std::array<float, 64>, 257> filter{};
    std::array<float, 128> history{}; // 64 stereo frames
    std::uint32_t historyWrite = 0;
    double position = 1.0;
    double step = 1.0;
    std::array<float, 2048> block{};
    std::array<std::atomic<float>, 2> peaks{};
};

// The record of the last short input block.
struct InputShortage {
    std::atomic<std::uint64_t> processedFrames{0};
    std::atomic<std::uint64_t> availableNative{0};
    std::atomic<std::uint64_t> consumedNative{0};
    std::atomic<std::uint64_t> requestedFrames{0};
    std::atomic<std::uint64_t> producedFrames{0};
    std::atomic<std::uint64_t> arrivalAgeNs{0};
    std::atomic<std::uint64_t> lastGapNs{0};
    std::atomic<std::uint64_t> worstGapNs{0};
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> missingNativeSamples{0};
};

struct InputGroup {
    InputPath *path = nullptr;
    std::vector<InputLane> lanes;
    std::vector<float> frames;
    std::atomic<std::uint64_t> target{0};
    bool primed = false;
    double ratio = 1.0;
    std::uint64_t generation = 0;
    std::atomic<std::uint64_t> underrunFrames{0};
    std::atomic<std::uint64_t> available{0};
    std::atomic<double> correction{0.0};
    std::uint64_t calmCounter = 0;
    bool wide = false;
    std::atomic<bool> capacityLimited{false};
    InputShortage lastShortage;
};

struct InputPlan {
    std::vector<WasapiAudio::InputBinding> bindings;
    std::vector<std::shared_ptr<InputPath>> paths;
    std::vector<std::unique_ptr<InputGroup>> groups;
    bool valid = false;
};

// The device's stable id as Core Audio knows it, from an endpoint id (empty when it does not decode).
QString halUid(const QString &endpointId);

} // namespace parv::engine::private_audio
