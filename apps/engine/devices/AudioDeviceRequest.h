#pragma once

// Everything the device-work prepare thread needs to open one audio session without touching the runtime.
// Filled on the main thread; the service works on its own copy. Copies share the handles (stop flag, stop
// context, run-safety word, routing write, dependencies), so cancelling through any copy cancels them all.

#include "audio/WasapiAudio.h"
#include "devices/AudioLifecycle.h"
#include "graph/NativeInstance.h"
#include "effects/Settings.h"
#include "session/SessionConfig.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv::audio {
class RunSafety;
}

namespace parv::engine {

class AudioSessionLease;
class AudioStopContext;
class RoutingSettingsWrite;

// What a start keeps alive for its prepared session (plug-in and native instances); defined by the start.
struct AudioDeviceDependencies;

// The fields, with the compiler's member-wise copy and move; the request below fixes what a move leaves behind.
struct AudioDeviceRequestFields {
    using Dependencies = AudioDeviceDependencies;

    static constexpr std::int32_t BudgetMs = 5000;
    static constexpr std::size_t MaxInputBindings = 64;
    static constexpr std::size_t MaxOutputBindings = 32;
    static constexpr std::size_t VirtualSlotCount = 5;

    parv::audio::AudioLifecycle::Operation operation;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t sessionRevision = 0;
    std::uint64_t routingRevision = 0;
    std::int32_t budgetMs = BudgetMs;
    QJsonValue requestId;
    parv::Settings settings;
    std::shared_ptr<RoutingSettingsWrite> routingWrite;
    std::shared_ptr<AudioSessionLease> routingRetirement;
    float previewGain = 1.0f;
    parv::session::Config config;
    QJsonObject document;
    NativeInstanceMap nativeInstances;
    std::shared_ptr<Dependencies> dependencies;
    WasapiAudio::SessionPorts ports;
    QJsonArray preferredInputs;
    QJsonArray preferredOutputs;
    QJsonArray inputs;
    QJsonArray outputs;
    QJsonObject preview;
    QJsonObject autoResolved;
    QJsonObject preferredPreview;
    QString previewMix;
    QString input;
    QString monitor;
    QString output;
    QString audioMode;
    WasapiAudio::Mode mode = WasapiAudio::Shared;
    std::vector<WasapiAudio::InputBinding> inputBindings;
    std::vector<WasapiAudio::OutputBinding> outputBindings;
    std::uint32_t virtualSlots = 0;
    std::array<std::uint64_t, VirtualSlotCount> slotMixes{};
    std::shared_ptr<parv::audio::RunSafety> runSafety;
    std::shared_ptr<std::atomic<bool>> stopFlag;
    std::shared_ptr<AudioStopContext> stopContext;
};

struct AudioDeviceRequest : AudioDeviceRequestFields {
    AudioDeviceRequest();
    ~AudioDeviceRequest();
    AudioDeviceRequest(const AudioDeviceRequest &);
    AudioDeviceRequest &operator=(const AudioDeviceRequest &);
    // Takes every field over: the source's containers end empty, its handles null.
    AudioDeviceRequest(AudioDeviceRequest &&) noexcept;
    AudioDeviceRequest &operator=(AudioDeviceRequest &&) noexcept;

    // The stop flag or the stop context asks the preparation to end.
    bool cancelled() const;
};

} // namespace parv::engine
