#pragma once

// The engine's single service object. Lives on the main thread; its member functions are spread over the
// subsystem folders (control/, runtime/, devices/, plugins/, tuning/, selftest/), each keeping its private
// state in its own nested record so that this header stays small.

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QJsonArray;
class QLocalSocket;
class ResourceService;

namespace parv {
struct BusSettings;
struct Settings;
} // namespace parv

namespace parv::plugins {
class ControlWorker;
} // namespace parv::plugins

namespace parv::session {
struct Config;
struct Effect;
}

namespace parv::engine {

class EndpointTransport; // audio/EndpointTransport.h
class EffectDiskReservation; // sources/EffectDiskSpool.h
struct EffectDiskPcm;        // sources/EffectDiskSpool.h
struct NativeInstance; // graph/NativeInstance.h
using NativeInstanceMap = std::map<QString, NativeInstance>;
class BlockInputs;   // runtime/ChangeWatch.h
struct ControlState; // control/ControlState.h
struct CoreState;    // runtime/CoreState.h
struct InputRecords; // runtime/InputBindings.h
struct SessionState; // runtime/SessionState.h
struct StartupRoutingState; // devices/StartupRouting.h
struct StartupRoutingPlan;  // devices/StartupRouting.h
struct AudioDeviceRequest;  // devices/AudioDeviceRequest.h
struct AudioDeviceState;    // devices/AudioDeviceState.h
struct AudioSafetyReading;  // runtime/AudioSafetyState.h
class AudioSessionLease;    // devices/AudioSessionLease.h
struct DeviceCheckAuthority; // devices/DeviceCheck.h
class TuningHost;            // runtime/TuningHost.h
struct TuningGraphJob;       // tuning/TuningGraphJob.h
struct TuningProposalResult; // tuning/TuningProposal.h
struct PluginJob;            // plugins/PluginJob.h
struct PluginCapture;        // runtime/PluginCapture.h
struct SessionImpact;        // runtime/SessionImpact.h
class PluginHost;            // runtime/PluginHost.h
class SessionModel;
class ObsConnection;

class Runtime : public QObject
{
    Q_OBJECT

public:
    // ensureLiveDevice: the first device check makes sure the live device exists (false in the isolated service).
    explicit Runtime(QObject *parent = nullptr, bool ensureLiveDevice = true);
    ~Runtime() override;

    // Control socket, admission, acknowledgements and state packets (control/).
    bool listen(const QString &name);
    bool advanceControlOwner();
    QJsonObject controlAck(QJsonObject reply, const QJsonValue &id, quint64 ownerGeneration, quint32 faultEpoch) const;
    bool writeControlPacket(QLocalSocket *socket, const QByteArray &packet);
    void broadcast(bool force);
    void flushControlState();
    void controllerLost();
    void drainShutdown(qint64 deadlineMs);
    void setMacSystemCapturePreparedCallback(std::function<void()> callback);

    // The operation dispatcher (control/) and the handlers it owns.
    QJsonObject command(const QString &op, const QJsonObject &args);
    QJsonObject shutdownCommand(const QString &op, const QJsonObject &args);
    QJsonObject setCommand(const QString &op, const QJsonObject &args);
    QJsonObject voicePatchCommand(const QString &op, const QJsonObject &args);
    QJsonObject copyVoiceCommand(const QString &op, const QJsonObject &args);
    QJsonObject sceneCommand(const QString &op, const QJsonObject &args);
    QJsonObject sceneResetCommand(const QString &op, const QJsonObject &args);
    QJsonObject sceneSaveCommand(const QString &op, const QJsonObject &args);
    QJsonObject presetCommand(const QString &op, const QJsonObject &args);

    // Audio start, recovery, stop and the emergency mute (control/AudioOperations.cpp).
    QJsonObject startCommand(const QString &op, const QJsonObject &args);
    QJsonObject audioRecoverCommand(const QString &op, const QJsonObject &args);
    QJsonObject stopCommand(const QString &op, const QJsonObject &args);
    QJsonObject safetyCommand(const QString &op, const QJsonObject &args); // "panic" and "resume"

    // Preview level and mute, the copy-monitor policy and the audio mode (control/PreviewOperations.cpp).
    QJsonObject previewCommand(const QString &op, const QJsonObject &args);

    // Session document operations (control/SessionOperations.cpp).
    QJsonObject sessionCommand(const QString &op, const QJsonObject &args);

    // "effectInspect", "effectAudition" and "duckInspect" (control/InspectionOperations.cpp); the kept
    // selections are handed again to every new audio host and graph.
    QJsonObject inspectionCommand(const QString &op, const QJsonObject &args);
    void handInspectionSelections();

    // Runtime core (runtime/).
    QJsonObject snapshot() const;
    void addSettingsState(QJsonObject &state) const;
    void addSceneState(QJsonObject &state) const;
    // Why the engine is silent, whether the live mix reaches a recordable output, what this platform and the
    // document format can do (runtime/AudioSafetyState.cpp, runtime/OutputSafetyState.cpp,
    // runtime/StateCapabilities.cpp), and the "tuning" block (runtime/TuningSnapshot.cpp).
    AudioSafetyReading audioSafetyReading() const;
    QJsonObject audioSafetySnapshot() const;
    QJsonObject monitorSafetySnapshot() const;
    QJsonObject liveOutputStatus(const QJsonArray &sessionBindings) const;
    QJsonObject sessionCapabilities() const;
    QJsonObject effectCatalogSnapshot() const;
    // Meters and telemetry of the state (runtime/SessionMeters.cpp, runtime/EffectTelemetry.cpp,
    // runtime/DuckTelemetry.cpp): "sessionMeters"; "sourceMeters", "busMeters" and the latency keys.
    QJsonObject sessionMeters() const;
    void addMeterState(QJsonObject &state) const;
    QJsonObject effectTelemetry() const;
    QJsonObject duckTelemetry() const;
    bool configureSession(const SessionModel &model, QString &error, bool replacePlugins, bool persist, bool flush,
                          const std::vector<std::uint64_t> &clearMixes, bool skipPrepare, bool drainMixes);
    void rememberSession(const QJsonObject &previous);
    // A gain-only edit (runtime/SessionGainUpdate.cpp): while audio runs on the graph of the current document
    // and no two-phase change is under way, the edited gains and mutes reach that graph without a rebuild,
    // and the edited copy becomes the document.
    bool sessionGainsLive() const;
    bool updateSessionGains(const SessionModel &edited, QString &error);
    // The native modules of a document at 48000 Hz, stereo, up to 1024 frames, reusing the running session's.
    bool prepareNativeModules(const SessionModel &model, session::Config &config, NativeInstanceMap &prepared,
                              QString &error);
    struct Comparison; // runtime/SessionState.h

    // Sound-effect slots on the session graph: each active slot plays through a private copy of the effects
    // source's path, so a clip's own send levels change nothing else (runtime/EffectMaterialization.cpp,
    // runtime/EffectRoutes.cpp).
    struct EffectRoute {
        bool active = false;            // the slot is wired into the graph
        std::uint64_t generation = 0;   // the clip start that configured the slot
        std::uint64_t source = 0;       // graph id of the slot's source copy
        QJsonObject controls;           // the clip's send levels: "monitor", "live", optional "mixes"
        std::vector<std::uint64_t> channels; // graph ids of the channel copies, in configuration order
        std::vector<std::uint64_t> sends;    // graph ids of the send copies, in configuration order
        std::uint64_t releaseFrame = 0; // processed frame at which the tail watch began; 0 = not begun
        std::uint64_t quietFrame = 0;   // processed frame since which the slot's meters stayed quiet; 0 = not
        std::uint64_t tailFrames = 0;   // frames the slot may ring after its clip ends
        bool operator==(const EffectRoute &) const = default;
    };
    using EffectRoutes = std::array<EffectRoute, 8>;
    // The compiled document with every active slot's copies appended; writes only its out-parameters.
    static bool materializeEffects(const SessionModel &model, EffectRoutes &routes, session::Config &config,
                                   QString &error);
    // Installs eight new routes: unchanged wiring keeps the running graph, anything else rebuilds it.
    bool configureEffectRoutes(EffectRoutes routes, QString &error, const std::vector<std::uint64_t> &retiredSources);
    // Clears the virtual endpoint slots that carry one of the mixes (graph ids).
    bool flushEndpointMixes(const std::vector<std::uint64_t> &mixes, QString &error);
    // The virtual endpoint transport in use, and whether a virtual slot really carries audio (runtime/).
    EndpointTransport &audioEndpoint() const;
    bool virtualSlotOnline(int slot) const;

    // Audio run control (runtime/AudioRunControl.cpp): start hands a planned device start to device work;
    // recoveryTicket is the fault epoch an explicit recovery clears. Failures are false plus one message.
    bool start(const QJsonObject &args, QString &error, std::optional<quint32> recoveryTicket = std::nullopt);
    void stop();
    // deviceChange: the caller already armed the device recovery because a device changed.
    void fail(const QString &message, bool deviceChange);
    // The 100 ms native poll's body; the timer broadcasts after it.
    void pollNative();
    void retireEffectTails();

    // Sound-effect clips: preparation of the 32 ids into the cache or the disk spool
    // (runtime/EffectPreparation.cpp), the eight voices (runtime/EffectPlayback.cpp, runtime/EffectReadiness.cpp),
    // their operations (control/EffectOperations.cpp) and their state keys (runtime/EffectState.cpp).
    QJsonObject effectCommand(const QString &op, const QJsonObject &args);
    void prepareEffect(const QJsonObject &args);
    void advanceEffectPreparation();
    void loadEffect(const QString &path, const QJsonObject &request);
    void abortEffectPreparation(); // drops the queue and the running load
    bool effectPreparationPending() const;
    bool reserveEffectBytes(std::int64_t bytes);
    bool reserveEffectDiskBytes(std::int64_t bytes, EffectDiskReservation *reservation);
    bool startEffect(std::shared_ptr<const std::vector<float>> pcm, const QJsonObject &controls, QString &error,
                     std::shared_ptr<const EffectDiskPcm> disk);
    bool stopEffect(int id, bool preview, QString &error);
    // A copy prepared with other parameters than the document's is prepared again (the check then fails).
    bool effectRouteReady(QString &error);
    bool effectChainReady(const std::vector<session::Effect> &chain, bool slotLookup, QString &error);
    void pullEffects(float *monitor, float *live, float *ret, std::size_t frames);
    void pump(); // one fixed-mixer step (runtime/FixedMixerStep.cpp)
    QJsonArray effectPreparationSnapshot() const;
    int activeEffects() const;
    void addEffectState(QJsonObject &state) const;

    // Engine settings: path editing on a working copy, then applying the copy whole (runtime/).
    bool set(const QString &path, const QJsonValue &value, Settings &settings, QString &error) const;
    QJsonObject busJson(const BusSettings &bus) const;
    QJsonObject sceneSettings() const;
    bool applyBus(const QJsonObject &bus, const QString &name, Settings &settings, QString &error) const;
    bool configureSettings(const Settings &next, QString &error, bool keepComparison);
    bool flushOutputs(bool monitor, bool live, QString &error, bool force);
    const Settings &settings() const;
    bool persistUserMicMuted();

    // Scenes in the engine settings store (runtime/).
    bool readSceneSettings(const QString &scene, QJsonObject &object, QString &error);
    bool restoreSceneSettings(const QJsonObject &scene, QString &error);
    bool mirrorSessionSettings(QString &error);
    bool saveSceneSettings(QString &message);
    bool migrateInputEffectChains(QString &error);
    void startSceneSaveTimer();

    // Output and input bindings without an audio host, and their feedback check (runtime/).
    bool configureBindings(const QJsonArray &bindings, QString &error, const QJsonObject *preview,
                           const QString &previewMix);
    bool prepareInputBindings(const QJsonArray &inputs, const SessionModel &document, QString &error) const;
    // The same check, filling the audio host's records (runtime/InputBindings.h) of the bindings that apply.
    bool prepareInputBindings(const QJsonArray &inputs, const SessionModel &document, InputRecords &records,
                              QString &error) const;
    // planned: the inputs the start-up planner already resolved while audio runs (null: plan them here).
    bool configureInputs(const QJsonArray &inputs, QString &error, const QJsonArray *planned = nullptr);
    bool readSceneSources(const QString &scene, const SessionModel &document, QJsonArray &inputs,
                          QJsonObject &selections, bool &routingFound, QString &error, bool restoring);
    bool restoreSceneSources(const QString &scene, QString &error, bool restoring);
    bool validateEndpointFeedback(const QJsonArray &inputs, const QJsonArray &outputs, const SessionModel &document,
                                  QString &error, const QJsonObject *preview = nullptr) const;

    // Binding, monitor and preview operations (control/BindingOperations.cpp), and the state's
    // "sessionBindings", "sourceBindings" and "previewSelection" blocks (runtime/BindingState.cpp).
    QJsonObject bindingCommand(const QString &op, const QJsonObject &args);
    QJsonArray sessionBindings() const;
    QJsonArray sourceBindings() const;
    QJsonObject previewSelection() const;

    // Routing values written as one guarded set, and the routing revision (runtime/).
    bool writeRoutingSettings(const QMap<QString, QVariant> &values, QString &error);
    void advanceRoutingRevision();
    bool persistInputBindings(const QString &scene, QString &error);

    // Devices and device work (devices/).
    static QJsonObject devices();
    static QJsonObject probeInput(const QString &deviceId);
    bool audioMutationBusy() const;
    bool audioDeclarationWorkPending(bool includeDeferred) const;
    void cancelDeviceRecovery(const QString &reason, bool cancelDeviceWork);
    void refreshExternalSources();
    QByteArray macMonitorUid() const;
    int macSystemCapturePhase() const;

    void refreshDeviceCache();
    void reportDeviceAutoSwitchUnavailable(const QString &message);

    // Automatic device recovery and the guarded microphone unmute (devices/DeviceRecovery*.cpp,
    // devices/MicPrivacyRecovery.cpp): arming, cancelling and the poll are armDeviceRecovery,
    // cancelDeviceRecovery and pollDeviceRecovery; "set" "micMuted" drives the tickets.
    struct DeviceRecovery;   // devices/DeviceRecovery.h
    struct MicPrivacyTicket; // devices/MicPrivacyTicket.h
    struct PluginInstance;   // runtime/PluginInstance.h
    bool deviceRecoveryActive() const;
    bool deviceRecoveryPluginsReady(bool &pending, QString &error) const;
    QJsonObject deviceRecoverySnapshot() const;
    void pollDeviceRecovery();
    void rememberMicPrivacy();
    QJsonObject beginMicPrivacyRecovery();
    void cancelMicPrivacyRecovery();
    bool completeMicPrivacyRecovery(QString &error);
    bool micRecoveryPending() const;

    // Device check and inventory application, default-microphone following and the discovery report
    // (devices/DeviceCheck.cpp, devices/DeviceInventoryApply.cpp, devices/DefaultMicrophoneFollow.cpp).
    void scheduleDeviceCheck();
    void checkDevices();
    DeviceCheckAuthority deviceCheckAuthority() const;
    void applyDeviceInventory(const QJsonObject &inventory);
    void followMacDefaultMicrophone();
    QJsonObject deviceDiscoverySnapshot() const;
    int deviceChannels(const QString &endpointId, bool input) const;
    QJsonObject devicesCommand(const QString &op, const QJsonObject &args);

    // Leased audio device work (devices/): a start opened off the main thread, its completion on the 100 ms
    // native poll, the leased stop and the safety commands under a lease, and the device-work report.
    bool beginAudioDeviceStart(const StartupRoutingPlan &plan, const QString &mode, QString &error,
                               std::optional<std::uint32_t> faultEpoch);
    void pollAudioDeviceWork();
    void pollAudioCleanup();
    bool stopLeasedAudio();
    QJsonObject leasedAudioSafetyCommand(bool emergency);
    QJsonObject audioDeviceWorkSnapshot() const;
    bool armDeviceRecovery(const AudioDeviceRequest *request, bool controlRecovery, bool nativeRecovery);
    void cancelAudioDeviceWork();
    bool leasedAudioActive() const;         // a session runs under an audio-session lease
    EndpointTransport *leasedTransport() const; // the running lease's transport; null without one
    bool deviceStartRoutingPending() const; // a device start is in flight and its routing not yet committed
    AudioDeviceState &deviceState() { return *deviceState_; }
    const AudioDeviceState &deviceState() const { return *deviceState_; }

    // Captured sources (devices/ApplicationSources.cpp, devices/SystemCapture.cpp, control/SourceOperations.cpp):
    // application sources with their preparations, selections and recovery, the automatic system capture,
    // and the source operations.
    struct ApplicationPreparation; // devices/CaptureSources.h
    bool attachApplication(const QString &sourceId, quint32 pid, QString &error, const QString &expectedInstance);
    bool retireApplicationSource(const QString &sourceId, QString &error, std::shared_ptr<AudioSessionLease> lease,
                                 bool detach);
    void cancelPendingApplications();
    void pollApplicationPreparations();
    void recoverApplicationSource(const QString &sourceId);
    void recoverApplicationSources();
    void queueApplicationRecoveries(); // every selection, visited by the 10 ms recovery tick
    void pollApplicationFailures();    // the native poll's fast recovery of ended or failed captures
    void retireChangedApplications(const SessionModel &before, const SessionModel &after);
    // Moves every remaining application capture into the lease's free source slots (null: destroys them).
    void handApplicationsTo(AudioSessionLease *lease);
    void saveApplicationSelections();
    QStringList outputDeviceIds() const;
    static bool applicationHasChannel(const SessionModel &model, const QString &sourceId);
    void ensureMacSystemCapture();
    void stopBuiltInCaptures();
    QJsonObject sourceCommand(const QString &op, const QJsonObject &args);
    QJsonObject externalSourcesCommand(const QString &op, const QJsonObject &args);
    // The stored capturable-application list as the state and "externalSources" send it (devices/ExternalSourceBound.h).
    QJsonObject externalSourcesSnapshot() const;
    // "externalStart", "externalStop", "systemStart", "systemStop" (control/CaptureOperations.cpp).
    QJsonObject captureCommand(const QString &op, const QJsonObject &args);
    // The state object's "external" and "system": the built-in captures' snapshots, read once per look at the
    // state (beginStateLook), which every block showing them shares.
    void insertBuiltInCaptures(QJsonObject &state) const;
    void beginStateLook() const;
    void endStateLook() const;
    const QJsonObject &builtInCaptureSnapshot(bool system) const;
    // What a built-in capture's snapshot follows from: the snapshot itself while the source runs.
    void builtInCaptureInputs(bool system, BlockInputs &inputs) const;

    // Routing plans (devices/): the start-up admission, the workspace routing and its import transaction.
    struct WorkspaceImport; // devices/WorkspaceImport.h
    bool workspaceCommandAllowed(const QString &op, const QJsonObject &args);
    QJsonObject startupPluginAdmission(const QJsonObject &args);
    bool workspacePreparingPlugins() const;
    QJsonObject workspaceRouting() const;
    QMap<QString, QVariant> workspaceSettings() const;
    QJsonObject sessionCaptureCommand(const QString &op, const QJsonObject &args);
    QJsonObject workspaceImportCommand(const QString &op, const QJsonObject &args);
    QJsonObject beginWorkspaceImport(const QJsonObject &args);
    void pollWorkspaceImport();
    void finishWorkspaceImport(bool ok, const QString &message);
    bool stageWorkspaceCommit(QString &error);
    void rollbackWorkspaceCommit();
    void completeWorkspaceCommit();
    bool deferWorkspaceReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id);

    // The start-up routing report of the state, from the saved routing (runtime/).
    StartupRoutingState startupRoutingState() const;
    QJsonObject startupRouting() const;
    quint64 startupRoutingChanges() const; // advances when an input of startupRouting changes

    // Plug-ins, plug-in capture and smart tuning (plugins/, tuning/).
    QJsonObject pluginCommand(const QString &op, const QJsonObject &args);
    QJsonObject tuningCommand(const QString &op, const QJsonObject &args);
    // Smart tuning in the running engine, handed to its owner (runtime/TuningHost.h): the take's end, the
    // comparison's end, the native poll's step, the "tuning" block and the hooks of stop, settings, sessions
    // and device work.
    bool clearTuningComparison(QString &error);
    void cancelTuningAnalysis();
    void pollTuning();
    void pollTuningComparison();
    bool publishTuningProposal(const TuningProposalResult &result, std::uint64_t generation, std::uint64_t drops,
                               QString &error);
    bool beginTuningBaseline(QString &error);
    bool startTuningComparison(const QString &mode, QString &error);
    bool tuningPluginIdentityMatches(const std::shared_ptr<TuningGraphJob> &job) const;
    QJsonObject tuningSnapshot() const;
    quint64 tuningSnapshotChanges() const;
    void stopTuning(bool leased);               // audio stopped (leased: its retirement completes the stop)
    bool tuningWorkPending() const;             // a take records or its proposal is being computed
    // The topic's owner, for what others ask of it (runtime/TuningHost.h).
    TuningHost &tuningHost() { return *tuningHost_; }
    const TuningHost &tuningHost() const { return *tuningHost_; }
    // The plug-in state capture before "sessionCapture", "sceneSave", "scene" and "shutdown", and the
    // background scene store it waits for (runtime/PluginCapture.cpp, runtime/PluginSceneStore.cpp).
    QJsonObject capturePlugins(const QString &op, const QJsonObject &args);
    void pollPluginCapture();
    void finishPluginCapture(bool ok, const QString &message);
    bool startPluginSceneStore(const std::shared_ptr<PluginCapture> &capture);
    bool deferPluginCaptureReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id);
    QJsonObject beginSourceMutation(const SessionModel &model, const QJsonObject &args, const QString &kind);
    // "sourceTransfer": the request checked and the move proposed, then the two-phase change
    // (runtime/SourceTransferRequest.cpp).
    QJsonObject sourceTransferCommand(const QString &op, const QJsonObject &args);
    QJsonObject beginSourceTransfer(const QJsonObject &args);
    bool sourceTransferPending() const; // a two-phase change waits for its plug-ins
    bool deferPluginReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id);
    // The "plugins" block of the state, and a finished plug-in scan taken over (plugins/).
    QJsonObject pluginSnapshot() const;
    void pluginSnapshotInputs(BlockInputs &inputs) const; // what pluginSnapshot is built from
    void adoptPluginScanResult(const QJsonObject &result);
    // Keeps the worker's close receipt; false only when all 64 slots hold other, busy receipts.
    bool rememberPluginWorker(const std::shared_ptr<plugins::ControlWorker> &worker);
    // Plug-in control workers may still be retiring: the clean-up after a stop waits for false.
    bool pluginRetirementPending() const;
    // Plug-in instances and their jobs (runtime/PluginPreparation.cpp, runtime/PluginJobLifecycle.cpp,
    // runtime/PluginPoll.cpp): the new instance table of a configuration, a job's admission, launch and
    // completion, the queued job's launch, the wholesale cancellations and the 100 ms poll.
    bool preparePlugins(const SessionModel &model, session::Config &config,
                        std::map<QString, PluginInstance> &prepared, QString &error);
    bool startPluginJob(PluginInstance &instance, const QString &kind, const QJsonObject &args);
    bool launchPluginJob(PluginInstance &instance, const std::shared_ptr<PluginJob> &job);
    void finishPluginJob(const std::shared_ptr<PluginJob> &job, bool ok, const QString &message);
    bool deferPluginJobReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id);
    void dispatchPluginCleanup(PluginInstance &instance);
    void replacePluginSession();
    void stopPlugins();
    void pollPlugins();
    // Records a commit released whose instance the new graph may still be fading out (runtime/PluginRetirement.cpp).
    void holdReleasedPlugins(std::map<QString, PluginInstance> &released);
    void releaseRetiringPlugins(bool all);
    // The two-phase session change (runtime/SourceMutation.cpp, runtime/SourceTransferSetup.cpp,
    // runtime/SourceTransferPoll.cpp): its transfer set-up, the poll that captures, prepares and commits, and
    // its end.
    struct SourceTransfer; // runtime/SourceTransfer.h
    QJsonObject openSourceTransfer(const SessionImpact &impact, const SessionModel &model, const QJsonObject &args,
                                   const QString &kind);
    QJsonObject installSourceTransfer(std::unique_ptr<SourceTransfer> transfer,
                                      const std::shared_ptr<PluginCapture> &capture);
    // A transfer holding what its polls compare against, and a capture of the command with a fresh id.
    std::unique_ptr<SourceTransfer> newSourceTransfer() const;
    std::shared_ptr<PluginCapture> newPluginCapture(const QString &command, const QJsonObject &args,
                                                    const SessionModel &document);
    void pollSourceTransfer();
    void finishSourceTransfer(bool ok, const QString &message);

    // Engine self tests (selftest/), run in the isolated environment without a runtime.
    static bool selfTest();
    static bool sceneSettingsSelfTest();
    static bool tuningSelfTest();
    static bool routingSafetySelfTest();
    static bool voiceParametersSelfTest(); // run by selfTest only
    static bool controlSocketContract(Runtime &runtime); // run by selfTest only, last
    static bool stateBroadcastSelfTest(); // run by selfTest only

    // The OBS link and the trusted resource store (services/, runtime/RuntimeServices.cpp).
    struct Services; // runtime/RuntimeServices.h
    QJsonObject obsCommand(const QString &op, const QJsonObject &args);
    QJsonObject resourceCommand(const QString &op, const QJsonObject &args);
    ObsConnection &obs();
    ResourceService &resources();
    const Services &services() const;

    ControlState &controlState() { return *control_; }
    const ControlState &controlState() const { return *control_; }
    CoreState &coreState() { return *core_; }
    // The plug-in topic's owner (runtime/PluginHost.h): the methods above forward to it.
    PluginHost &pluginHost() { return *plugins_; }
    const PluginHost &pluginHost() const { return *plugins_; }
    SessionState &sessionState() { return *session_; }
    const CoreState &coreState() const { return *core_; }
    const SessionState &sessionState() const { return *session_; }

public slots:
    void accept();

private:
    void serveConnection(QLocalSocket *socket, quint64 generation);
    void pauseServing(QLocalSocket *socket, quint64 generation);
    void admitConnection(QLocalSocket *socket);
    void installDeviceCheck();
    void deviceCheckTimerStep();
    void deviceCheckResultStep();
    void restorePersistedState();
    struct SceneSnapshot;
    QJsonObject changeScene(const QString &op, const QJsonObject &args, bool reset);
    void restoreScene(const SceneSnapshot &before, const QString &message);
    void restoreSessionState(bool firstRun);
    void restoreOutputRouting();
    void restoreSceneRouting();
    void invalidateRouting(const QString &message);
    void storeEffectMigration();
    void storeNativeLiveMigration();
    void finishSessionRestore(bool firstRun);
    bool carryBusSettings(const Settings &next, QString &error);
    bool flushRunningEndpoint(bool micChanged, bool outputMuteRising, bool liveFlush, QString &error);
    bool flushLiveEndpoint(const QString &failure, QString &error);
    void storeSceneDocument(const QString &scene);
    void startServices();

    std::unique_ptr<CoreState> core_;
    std::unique_ptr<PluginHost> plugins_; // destroyed before the core state
    std::unique_ptr<ControlState> control_;
    std::unique_ptr<SessionState> session_;
    std::unique_ptr<AudioDeviceState> deviceState_; // leased audio device work
    std::unique_ptr<Services> services_;
    std::unique_ptr<TuningHost> tuningHost_;
};

} // namespace parv::engine
