#pragma once

// The device plans the producer writes to and reads from: which output lanes play which mix, which input
// lanes feed which session source. Built on a control thread (allocating, opening devices), then used by
// the producer through plain pointers until it retires the plan. Words the main thread reads while the
// producer writes them are atomics; each says its ordering. Everything else is the producer's alone once
// the plan is installed (the command ring's release and acquire hand the finished plan over).

#include "audio/WasapiAudio.h"
#include "audio/realtime/HostStateWords.h"
#include "sources/StereoRateConverter.h"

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
    std::uint64_t flushToken = 0; // the device's token of the last flush or hand-over issued
    // Relaxed single words, written by the producer only: the main thread reads them for the status, the
    // reuse test and its flush witnesses, and draws no other data through them.
    std::atomic<std::uint64_t> handoverGeneration{0};
    std::uint64_t handoverFrames = 0;
    const float *pendingBuffer = nullptr;
    std::array<float, 2048> fadedBlock{}; // producer: this block's audio faded in after an output hold
    std::atomic<bool> started{false}; // set by the preparation before the plan is handed over
    std::atomic<bool> active{false};
    std::atomic<std::uint64_t> flushRequested{0};
    // Stored with release once the device confirmed the flush; waiters load it with acquire.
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
    std::atomic<bool> started{false}; // set by the preparation before the plan is handed over
    // Relaxed single words written by the producer: the main thread reads them (reuse test, flush wait).
    std::atomic<bool> active{false};
    bool opened = false;
    std::atomic<std::uint64_t> flushToken{0};
    std::atomic<InputPathStatus> status{InputPathStatus::Healthy};

    InputPath();
    ~InputPath();
};

// One stereo lane of an input device, resampled to 48 kHz.
struct InputLane {
    std::uint64_t sourceId = 0;
    std::int32_t left = 0;
    std::int32_t right = 1;
    parv::StereoRateConverter converter; // filter table, history and read position for the native rate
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
    double narrowing = 0.0; // native frames still held above the narrow target since wide mode ended
    std::atomic<bool> capacityLimited{false};
    InputShortage lastShortage;
    // The armed take this group has delivered a block to (source and token); producer thread only. A restart
    // before that block is the take's own start-up, not a loss.
    std::uint64_t takeSource = 0;
    std::uint64_t takeToken = 0;
    std::uint64_t takeMissing = 0; // the device's missing native samples when the take began
    bool takeGap = false;          // a short block of the take waits for the re-priming to tell what it cost
};

struct InputPlan {
    std::vector<WasapiAudio::InputBinding> bindings;
    std::vector<std::shared_ptr<InputPath>> paths;
    std::vector<std::unique_ptr<InputGroup>> groups;
    bool valid = false;
};

// Control or prepare thread: checking bindings before any device is opened.
enum class UidCheck { Ok, Empty, Encoding, Nul, Utf8 };
// The Core Audio UID an endpoint id names: canonical padded Base64 of non-empty UTF-8 without a zero byte.
UidCheck checkHalUid(const QString &endpointId, QString &uid);
bool halUid(const QString &endpointId, QString &uid, QString &error);
// The first check an output binding fails (channels, then mix, then id); None when it passes them all.
WasapiAudio::InitialOutputBindingBranch outputBindingBranch(const WasapiAudio::OutputBinding &binding,
    const parv::session::Config &config);
// At most 32 bindings, one monitor, known mixes, distinct channels 0-63 per pair and per device, valid ids.
// The failing binding is described in diagnostic when one is given.
bool validateHalOutputs(const std::vector<WasapiAudio::OutputBinding> &bindings, const parv::session::Config &config,
    QString &error, WasapiAudio::InitialOutputBindingDiagnostic *diagnostic = nullptr);
// At most 64 bindings, known sources, channels 0-63, one device per source, no channel claimed twice.
bool validateHalInputs(const std::vector<WasapiAudio::InputBinding> &bindings, const parv::session::Config &config,
    QString &error);

} // namespace parv::engine::private_audio
