#pragma once

// Private state of WorkerPlugin, shared by its files (open and set-up, processing, parameters, state,
// editor, description). Fields the audio thread touches are atomics or are changed only while it is held.

#include "host/WorkerPlugin.h"
#include "host/realtime/BoundedLists.h"
#include "vst3/HostApplication.h"
#include "vst3/HostProcessData.h"
#include "vst3/Module.h"
#include "vst3/PlugProvider.h"

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <QJsonObject>
#include <QPointer>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

class QWidget;

namespace parv::plugin {

inline constexpr std::uint32_t RingSlots = 1024;
inline constexpr int MaxParameters = 16384;

// Restart-flag bits, with the SDK's values.
enum RestartBits : std::uint32_t {
    IoChanged = 2,
    ParamValuesChanged = 4,
    LatencyChanged = 8,
    ParamTitlesChanged = 16,
    MidiCCAssignmentChanged = 32,
    NoteExpressionChanged = 64,
    IoTitlesChanged = 128,
    PrefetchableSupportChanged = 256,
    RoutingInfoChanged = 512,
    KeyswitchChanged = 1024,
};

// Written by the audio thread under a sequence (odd while written), read by the main thread.
struct ReturnedParameter {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> revision{0};
    std::atomic<double> value{0};
    std::uint64_t consumedSequence = 0; // main thread
};

struct EditorLifecycle {
    std::uint64_t generation = 0;
    int busyDepth = 0;
    bool opening = false;
    bool closing = false;
    bool closeRequested = false;
};

struct EditorOwner {
    std::uint64_t generation = 0;
    bool alive = true;
};

class Editor;

struct AudioBusCache {
    std::vector<Steinberg::Vst::BusInfo> inputs;
    std::vector<Steinberg::Vst::BusInfo> outputs;
    std::vector<Steinberg::Vst::SpeakerArrangement> inputArrangements;
    std::vector<Steinberg::Vst::SpeakerArrangement> outputArrangements;
};

struct WorkerPlugin::Impl {
    class Handler;

    Impl();
    ~Impl();

    bool setup(QString &error);
    bool readAudioBuses(AudioBusCache &cache);
    void teardown();

    // Parameters (main thread).
    bool enqueueParameter(std::uint32_t id, double value, std::int32_t offset, double requested);
    void drainReturned();
    void resetParameterFlow();
    // Audio thread.
    bool processBlock(float const *input, float const *sidechain, float *output, int frames) noexcept;
    bool runProcess(int frames) noexcept;
    void carryFlushed(std::uint32_t id, double value) noexcept;
    bool addCarried() noexcept;
    // Restart notifications arriving on the main thread.
    void restartOnMainThread(std::uint32_t flags);
    QJsonObject captureState(QString &error);
    void refreshParameterInfo();
    void refreshBusTitles();
    // Editor (main thread).
    void windowCheck();
    void drainEditorClose();
    void requestEditorClose() { editorLifecycle.closeRequested = true; }

    Steinberg::IPtr<vst3::HostApplication> host;
    Steinberg::IPtr<Handler> handler;
    std::shared_ptr<vst3::Module> module;
    std::unique_ptr<vst3::PlugProvider> provider;
    Steinberg::IPtr<Steinberg::Vst::IComponent> component;
    Steinberg::IPtr<Steinberg::Vst::IEditController> controller;
    Steinberg::IPtr<Steinberg::Vst::IAudioProcessor> processor;
    EditorLifecycle editorLifecycle;
    std::shared_ptr<EditorOwner> editorOwner;
    Editor *editor = nullptr;
    vst3::HostProcessData processData;
    BoundedChanges inputChanges;
    BoundedChanges outputChanges;
    BoundedEvents inputEvents;
    BoundedEvents outputEvents;
    Steinberg::Vst::ProcessContext processContext{};

    ParameterRequest ring[RingSlots];
    std::atomic<std::uint64_t> ringRead{0};  // audio thread writes
    std::atomic<std::uint64_t> ringWrite{0}; // main thread writes
    std::map<std::uint32_t, ReturnedParameter> returned;
    std::atomic<std::uint32_t> pendingCount{0};
    // Values a zero-frame flush delivered, one per id, given again at offset 0 in the next block with audio:
    // some plug-ins read parameter changes only from blocks that carry audio. Sized at open (the ids in
    // ascending order, each one's place in `carried` or -1); used by the audio thread and emptied by the main
    // thread only while the audio thread is held (a state restore).
    struct CarriedValue {
        std::uint32_t id = 0;
        double value = 0;
    };
    std::vector<std::uint32_t> carriedIds;
    std::vector<std::int32_t> carriedAt;
    std::vector<CarriedValue> carried;
    std::uint32_t carriedCount = 0;
    struct RequestContext {
        bool inRequest = false;
        int reservedSlot = 0;
        bool rollingBack = false;
        std::uint32_t id = 0;
        double value = 0;
    } request;
    std::map<std::uint32_t, ParameterRequest> lastRequests;
    std::uint64_t requestRevision = 0;
    std::uint64_t observedAppliedRevision = 0;
    std::atomic<std::uint64_t> parameterRevision{1};
    std::atomic<std::uint64_t> appliedRevision{0};
    std::atomic<std::uint64_t> returnedCount{0};
    std::uint64_t drainedCount = 0;
    // Values of read-only outputs (meters) reported back: they reach the controller like the others, but carry
    // no state, so they are counted apart from `returnedCount`, which tells a capture that something moved.
    std::atomic<std::uint64_t> returnedOutputCount{0};
    std::uint64_t drainedOutputCount = 0;
    std::map<std::uint32_t, Steinberg::Vst::ParameterInfo> parameterTable;
    std::vector<std::uint32_t> idList;
    std::uint64_t titlesGeneration = 0;
    std::uint64_t valuesGeneration = 0;
    std::uint64_t busTitlesGeneration = 0;
    AudioBusCache busCache;
    QJsonObject initialState;
    std::atomic<std::uint32_t> restartFlags{0};
    std::atomic<std::uint32_t> deferredRestartFlags{0}; // raised off the main thread, resolved by the poll
    std::atomic<bool> fault{false};
    std::atomic<std::uint32_t> tailFrames{0};
    QString modulePath;
    QString classId;
    std::int32_t sampleRate = 48000;
    std::int32_t maxFrames = 128;
    std::int32_t mainInput = -1;
    std::int32_t mainOutput = -1;
    std::int32_t sidechainBus = -1;
    std::int32_t mainChannels = 2;
    bool sidechainRequested = false;
    std::atomic<bool> active{false};
    bool nativeEditorAvailable = false;
    bool capturing = false;
    bool changedDuringCapture = false;
    bool stateDirty = false;
    std::uint32_t latency = 0;
    std::thread::id mainThread;
    float flushDummy[2] = {0, 0};
};

} // namespace parv::plugin
