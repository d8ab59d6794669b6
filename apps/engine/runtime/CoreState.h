#pragma once

// Private state of the runtime outside the control socket. Main thread only, except where marked.
// Members that stand for a subsystem not built yet say so; their owners replace them.

#include "devices/MicPrivacyTicket.h"
#include "runtime/ChangeWatch.h"
#include "runtime/Runtime.h"
#include "effects/Settings.h"
#include "sources/EffectClipState.h"
#include "sources/EffectVoice.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QSettings;
class QTimer;

namespace parv {
class Mixer;
}

namespace parv::audio {
class RunSafety;
class AudioLifecycle;
} // namespace parv::audio

namespace parv::engine {

class Capture;
class EndpointTransport;
struct EffectCurves;
class Output;
class WasapiAudio;
struct MeterFrame;
struct CaptureSources;
struct DeviceCheckState;

struct CoreState
{
    CoreState();
    ~CoreState();

    // Shared with the audio threads; changed only by compare-and-swap.
    std::shared_ptr<audio::RunSafety> runSafety;
    std::unique_ptr<audio::AudioLifecycle> lifecycle;
    // Keeps the outputs muted while no audio-session lease exists; read by the audio threads.
    std::atomic<bool> outputSafetyHold{true};

    bool ensureLiveDevice = true;
    bool realDiscovery = false;
    bool running = false;
    bool shuttingDown = false;
    QString statusError; // the state's "error"

    // Devices: the last applied inventory and whether it is complete.
    bool inventoryComplete = false;
    QJsonObject deviceCache;
    QJsonObject externalSources;
    mutable QJsonObject sentExternalSourcesFrom, sentExternalSources; // the list last bounded, and its bounded copy
    QTimer *externalSourceTimer = nullptr; // 3000 ms, started by listen
    bool deviceCheckPending = false;
    // The background device check and the default-microphone follow record (devices/DeviceCheck.h).
    std::unique_ptr<DeviceCheckState> deviceCheck;

    // Device routing state: invalid after a failed routing restore or write.
    bool routingValid = true;
    QString routingError;
    bool routingInitialized = false; // saved routing exists
    quint64 routingRevision = 1;     // JSON-safe: at most 2^53 - 1
    // True while the routing is untrusted only because an earlier run died inside a routing write (its
    // marker was found at start and nothing else has failed since). Then an explicit "sceneSave" may write
    // the whole routing the engine holds in one guarded write; success removes the marker.
    bool leftoverRoutingMarkerOnly() const;

    // The engine settings store: user scope, organisation "Parv", application "Engine".
    std::unique_ptr<QSettings> store;
    // The store for a guarded write. A settings object keeps its first error for life, so one that carries
    // an error from an earlier operation is replaced by a fresh one: the status then tells of this write
    // alone. Called at the entry of a write, never while a caller holds the store in the middle of one.
    QSettings &storeForWrite();
    // Advanced by storeForWrite and the runtime's direct scene writes: the state's stored-scene list follows it.
    quint64 storeWrites = 0;
    // Called around each sync of the runtime's guarded routing writes; tests use them to fail a sync.
    std::function<void(unsigned stage)> routingWriteBeforeSync;
    std::function<void(unsigned stage)> routingWriteAfterSync;
    // The current settings: always the fixed mixer's normalised copy of the last accepted record.
    parv::Settings settings;
    quint64 settingsChanges = 0; // advanced with every assignment of settings; the state's settings block
    std::unique_ptr<parv::Mixer> mixer; // the runtime's own instance, for normalisation and latencies
    QString activeScene = QStringLiteral("workspace");

    // Saved routing, persisted by the routing writes.
    QJsonArray savedOutputBindings;
    QJsonObject savedPreviewOutput;
    QString savedPreviewMix = QStringLiteral("mix-monitor");
    float previewGain = 0.8f;
    bool previewMuted = false;
    QString audioMode = QStringLiteral("shared");
    QJsonArray savedInputBindings;
    QJsonArray appliedInputBindings;
    QJsonArray appliedOutputBindings;
    QJsonObject appliedPreview;
    QJsonObject applicationSelections; // source id to capture identity
    QJsonObject applicationStartErrors;

    // Effect audition selection and the published spectrum; a muted microphone clears both.
    QString auditionEffectId;
    int auditionMode = 0;
    QJsonObject spectrum;
    // Effect and duck inspection: the kept selections (empty ids mean none) and the effects whose plug-in view
    // the controller opened (control/InspectionOperations.cpp).
    QString inspectedEffectId;
    QString duckMixId;
    QString duckTargetChannelId;
    QSet<QString> pluginViewIds;
    // The meter and telemetry blocks' inputs when the state last looked (runtime/TelemetryBlocks.h), and the
    // effect telemetry's curve caches with its curve job, made on first use (runtime/EffectTelemetry.h).
    mutable ChangeWatch busMeterInputs;
    mutable ChangeWatch effectTelemetryInputs;
    mutable ChangeWatch duckTelemetryInputs;
    mutable std::shared_ptr<EffectCurves> effectCurves;
    // The effect catalogue the state last showed, with what it was made from (runtime/StateCapabilities.cpp).
    struct ShownCatalog
    {
        bool made = false;
        bool thirdPartyAvailable = false;
        QJsonObject document;
        QJsonObject catalog;
    };
    mutable ShownCatalog shownCatalog;
    mutable quint64 transportLooks = 0; // a connected endpoint transport's blocks are built at every look
    // Each look at the state reads the built-in captures once: their snapshots as of the current look.
    mutable quint64 stateLook = 0; // advanced by each look; 0 between looks, when every read is fresh
    mutable quint64 stateLooks = 0;
    mutable quint64 externalCaptureLook = 0, systemCaptureLook = 0;
    mutable QJsonObject lookedExternalCapture, lookedSystemCapture;
    // And the session bindings, which the bindings row and the output safety both show.
    mutable quint64 sessionBindingsLook = 0;
    mutable QJsonArray lookedSessionBindings;

    // The open-source effect upgrade found by the start-up restore, until it is stored.
    struct EffectMigration
    {
        bool pending = false;
        QJsonObject before;     // the document as loaded
        QByteArray backupBytes; // the stored bytes, or the compact document before the upgrade
        QJsonArray report;
    } effectMigration;

    // The running workspace import (at most one), and the serial counter its ids share with plug-in instance
    // records, jobs and captures: incremented before each use, so no two of them share a number.
    std::shared_ptr<Runtime::WorkspaceImport> workspaceImport;
    QTimer *workspaceImportTimer = nullptr; // 100 ms while an import waits
    quint64 jobSequence = 0;
    // The inputs of the "startupRouting" block when the state last looked at them.
    mutable ChangeWatch startupRoutingInputs;
    // The last automatic device switch report ("deviceAutoSwitch") and its sequence.
    QJsonObject deviceAutoSwitch;
    quint64 deviceAutoSwitchSequence = 0;

    QTimer *sceneSaveTimer = nullptr; // 300 ms single shot after the last accepted edit

    std::function<void()> systemCapturePrepared;

    // Automatic device recovery and the guarded microphone unmute: the last armed recovery (an ended one
    // stays for the report until the next arming) and the tickets of the last mute.
    std::unique_ptr<Runtime::DeviceRecovery> deviceRecovery;
    std::map<QString, Runtime::MicPrivacyTicket> micPrivacyTickets;

    // Audio run control: the audio host and what the native poll copies out of it (start, stop, fail).
    std::shared_ptr<WasapiAudio> audioHost;    // non-null while audio runs; reached only by its commands
    std::unique_ptr<MeterFrame> meterFrame;    // the last merged meter frame; a fresh frame after a stop
    // mic, music, effects, system, monitor, live; then left/right peaks of mic, music, system, effects.
    std::array<float, 14> levelSummary{};
    QJsonObject audioStatus;                   // the state's "audioIo"; empty while no host runs
    QString inputId, monitorId, outputId;      // endpoints the running session opened
    bool audioStopping = false;                // inside stop's teardown
    quint64 audioGeneration = 0;               // advanced by every stop
    quint64 effectLoadGeneration = 0;          // a clip load begun under an older value is dropped
    std::array<EffectVoice, 8> effectVoices;   // `active` is the playing flag
    quint64 effectRouteSerial = 0;             // advanced by every route a live clip start installs
    EffectClipState effectClips;               // preparation records, queue, cache and spool
    // The fixed-mixer step's stream devices: null in the service, set by the self tests that drive the step.
    Capture *captureStream = nullptr;
    Output *monitorStream = nullptr;
    Output *liveStream = nullptr;
    QTimer *pumpTimer = nullptr; // 3 ms, made and connected; nothing starts it

    // Sound-effect slot routes and the virtual endpoint slots (effect routes, endpoint mixes, output bindings).
    std::array<Runtime::EffectRoute, 8> effectRoutes;
    std::unique_ptr<EndpointTransport> endpointTransport; // the runtime's own; bound to outputSafetyHold
    std::array<std::uint64_t, 5> virtualSlotMixes{};      // mix graph id per virtual slot; 0 = carries nothing
    bool liveSlotBound = false;                           // slot 0 carries a mix: the live mix is published there

    // Captured sources: application captures, the built-in music and system captures (devices/CaptureSources.h).
    std::unique_ptr<CaptureSources> captures;
};

} // namespace parv::engine
