// The first half of a leased start of audio: the plan becomes one device request, the prepare operation
// begins and the request goes to the device-work service, which opens the devices on its own thread. Main
// thread; returns as soon as the request is queued.

#include "runtime/Runtime.h"

#include "audio/EndpointTransport.h"
#include "control/ControlState.h"
#include "devices/AudioDeviceRequest.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "devices/LeasedAudio.h"
#include "devices/StartupRouting.h"
#include "plugins/IsolatedPlugin.h"
#include "runtime/CoreState.h"
#include "runtime/InputBindings.h"
#include "runtime/PluginInstance.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/SessionState.h"
#include "runtime/PluginHost.h"

#include <QJsonDocument>
#include <QLocalSocket>
#include <QSettings>

#include <algorithm>

namespace parv::engine {

// Keeps every instance the compiled effects point to alive until the prepared session is released.
struct AudioDeviceDependencies {
    // This copy travels as `request.dependencies` into `keepAlive[0]` of the session's lease, so
    // the references last until the retire thread deletes that lease.
    NativeInstanceMap natives;
};

namespace {

// A missing or non-string value becomes an empty string before it is mapped, so both callers check
// the outcome with hasMix before they bind anything to it.
std::uint64_t graphId(const QJsonValue &id)
{
    return SessionModel::graphId(id.toString());
}

// The output loop uses this to skip a binding whose mix is absent from the compiled document,
// instead of refusing the whole start.
bool hasMix(const session::Config &config, std::uint64_t id)
{
    return std::any_of(config.mixes.begin(), config.mixes.end(),
                       [id](const session::Mix &mix) { return mix.nodeId == id; });
}

// Visits channels, then sends, then mixes, and hands over each effect by reference so that `link`
// can change it in place. A new kind of chain has to be added here, or its effects would stay
// without their instances.
template <class Link>
void forEachEffect(session::Config &config, const Link &link)
{
    for (session::Channel &channel : config.channels)
        for (session::Effect &effect : channel.effects)
            link(effect);
    for (session::Send &send : config.sends)
        for (session::Effect &effect : send.effects)
            link(effect);
    for (session::Mix &mix : config.mixes)
        for (session::Effect &effect : mix.effects)
            link(effect);
}

// Every effect of every chain gets the plug-in and the native instance whose key names the same graph id; a
// prepared plug-in brings its measured latency and tail. The compiled effects share the handles, so the
// prepared session keeps them alive.
void linkInstances(session::Config &config, const std::map<QString, Runtime::PluginInstance> &plugins,
                   const NativeInstanceMap &natives)
{
    forEachEffect(config, [&](session::Effect &effect) {
        // The search doesn't stop at a match: if two keys map to the same graph id, the later key
        // in map order wins.
        for (const auto &[key, instance] : plugins) {
            if (SessionModel::graphId(key) != effect.id)
                continue;
            effect.plugin = instance.plugin;
            if (effect.plugin) {
                // The limit is applied before the cast because the frame fields are signed:
                // 3000000000 frames become 2147483647 instead of a negative number. An effect
                // whose plug-in handle is null keeps the figures it was compiled with.
                effect.latencyFrames = std::int32_t(std::min<std::uint32_t>(effect.plugin->latencyFrames(), 2147483647u));
                effect.tailFrames = std::int32_t(std::min<std::uint32_t>(effect.plugin->tailFrames(), 2147483647u));
            }
        }
        for (const auto &[key, instance] : natives)
            if (SessionModel::graphId(key) == effect.id)
                effect.native = instance.module;
    });
}

QByteArray compact(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

SettingsValues routingStartValues(const AudioDeviceRequest &request, const QString &scene,
                                  const SettingsValues &workspace)
{
    SettingsValues values;
    // The stored values come from the preferred lists, while the device bindings are built from
    // the plan's `inputs`, `outputs` and `preview`. What is opened for this start can therefore
    // differ from what is saved.
    const QByteArray inputs = compact(request.preferredInputs);
    values.insert(QStringLiteral("devices/inputBindingsV1"), inputs);
    values.insert(QStringLiteral("devices/inputBindingsSceneV1"), scene);
    // The same bindings are stored twice, as the current ones and under their scene; scene
    // "workspace" gives the key "panelScenes/inputBindingsV1/workspace".
    values.insert(QStringLiteral("panelScenes/inputBindingsV1/") + scene, inputs);
    values.insert(QStringLiteral("devices/routingInitializedV1"), true);
    values.insert(QStringLiteral("devices/bindingsV1"), compact(request.preferredOutputs));
    values.insert(QStringLiteral("devices/previewOutputV1"), compact(request.preferredPreview));
    values.insert(QStringLiteral("devices/audioMode"), request.audioMode);
    values.insert(QStringLiteral("devices/previewMixV1"), request.previewMix);
    // Workspace entries go in last, so one that shares a key with a routing value above replaces
    // it.
    for (auto it = workspace.begin(); it != workspace.end(); ++it)
        values.insert(it.key(), it.value());
    return values;
}

// On false, `error` holds the reason. Every check of the plan runs before the pending record is
// set and the lifecycle operation begins, so those early returns have only the local request to
// drop; the later failures have to undo state.
bool Runtime::beginAudioDeviceStart(const StartupRoutingPlan &plan, const QString &mode, QString &error,
                                    std::optional<std::uint32_t> faultEpoch)
{
    AudioDeviceState &work = *deviceState_;
    CoreState &core = *core_;
    SessionState &session = *session_;
    const audio::AudioLifecycle &lifecycle = *core.lifecycle;

    // 1. Anything in flight or running refuses the start and changes nothing.
    if (work.pendingDeviceStart || lifecycle.pending().live() || lifecycle.cleanupPending()
        || AudioDeviceState::outstanding(work.safetyReceipt)
        || (work.routingWriteInFlight && !work.routingWriteInFlight->finished.load(std::memory_order_acquire))
        || (work.deviceWork && work.deviceWork->retirementPending()) || audioDeclarationWorkPending(false)
        || core.running || core.audioHost) {
        // A routing write blocks the start only until its `finished` flag is set; the pointer may
        // stay behind after that without refusing anything.
        error = QStringLiteral("音频正在处理其他操作，请等待停止完成后再启动");
        return false;
    }
    // 2.
    if (!validateEndpointFeedback(plan.inputs, plan.outputs, session.model, error, &plan.preview))
        return false;

    // 3.
    AudioDeviceRequest request;
    request.settings = core.settings;
    // Muting is sent as a gain of zero and leaves the chosen gain alone: with 0.8 set and the
    // preview muted, the request carries 0.0.
    request.previewGain = core.previewMuted ? 0.0f : core.previewGain;
    // The prepare thread loads its own SessionModel from this document, so it never reads the live
    // `session.model`.
    request.document = session.model.document();
    request.nativeInstances = session.nativeInstances;
    request.preferredInputs = plan.preferredInputs;
    request.preferredOutputs = plan.preferredOutputs;
    request.preferredPreview = plan.preferredPreview;
    request.previewMix = core.savedPreviewMix;
    request.inputs = plan.inputs;
    request.outputs = plan.outputs;
    request.preview = plan.preview;
    request.autoResolved = plan.autoResolved;
    request.input = plan.input;
    request.monitor = plan.monitor;
    request.output = plan.output;
    request.audioMode = mode;

    // 4, 5, 6: the compiled document with the instances its effects use, kept alive with the session.
    // Sound-effect slots playing now enter the session with their private paths.
    EffectRoutes routes = core.effectRoutes;
    // Works on the local copy of the routes and fills `request.config`, which linkInstances and
    // the hasMix checks below depend on.
    if (!materializeEffects(session.model, routes, request.config, error))
        return false;
    linkInstances(request.config, pluginHost().instances(), session.nativeInstances);
    request.dependencies = std::make_shared<AudioDeviceDependencies>(AudioDeviceDependencies{session.nativeInstances});

    // 7.
    request.ports = {SessionModel::graphId(QStringLiteral("source-mic")),
                     SessionModel::graphId(QStringLiteral("source-music")),
                     SessionModel::graphId(QStringLiteral("source-system")),
                     SessionModel::graphId(QStringLiteral("source-effects")),
                     SessionModel::graphId(QStringLiteral("mix-monitor")),
                     SessionModel::graphId(QStringLiteral("mix-live"))};
    // Only the exact text selects exclusive mode; an empty or unknown mode opens shared, though
    // `audioMode` still carries the text as it was given.
    request.mode = mode == QLatin1String("exclusive-low-latency") ? WasapiAudio::ExclusiveLowLatency
                                                                   : WasapiAudio::Shared;

    // 8.
    InputRecords inputRecords;
    if (!prepareInputBindings(plan.inputs, session.model, inputRecords, error))
        return false;
    request.inputBindings = std::move(inputRecords.bindings);

    // 9. Output bindings: virtual slots become slot declarations, physical outputs host bindings.
    bool monitorBound = false;
    for (const QJsonValue &value : plan.outputs) {
        const QJsonObject output = value.toObject();
        const QString endpoint = output.value(QLatin1String("endpointId")).toString();
        // Two different facts: `bindingMonitor` says that this is the monitor binding by its id,
        // `monitor` further down says that this output carries the preview mix.
        const bool bindingMonitor = output.value(QLatin1String("id")).toString() == QLatin1String("binding-monitor");
        const int left = output.value(QLatin1String("left")).toInt();
        const int right = output.value(QLatin1String("right")).toInt();
        if (endpoint.startsWith(QLatin1String(routing::VirtualPrefix))) {
            int slot = -1;
            for (std::uint32_t n = 0; n < AudioDeviceRequest::VirtualSlotCount; ++n)
                if (EndpointTransport::slotId(EndpointTransport::SlotId(n)) == endpoint)
                    slot = int(n);
            // A virtual slot takes exactly the channel pair 0 and 1. Missing channels read as 0
            // and 0 and are refused here, as is an endpoint that matches no slot and leaves -1.
            if (slot < 0 || left != 0 || right != 1 || bindingMonitor) {
                error = QStringLiteral("所选虚拟输出槽或声道无效，请检查输出绑定");
                return false;
            }
            const std::uint64_t mix = graphId(output.value(QLatin1String("mixId")));
            // Comes before the occupancy test, so a binding to a missing mix doesn't use up the
            // slot for a later valid one.
            if (!hasMix(request.config, mix))
                continue;
            if (request.virtualSlots & (1u << slot)) {
                error = QStringLiteral("同一虚拟输出槽不能绑定多个混音组，请检查输出绑定");
                return false;
            }
            // One bit per slot: slots 0 and 2 give 1 + 4 = 5. The bit and the mix must be set
            // together, because submit refuses a request where one is present without the other.
            request.virtualSlots |= 1u << slot;
            request.slotMixes[std::size_t(slot)] = mix;
            continue;
        }
        // Without a preview device the binding's id decides. With one, the output must have the
        // preview's endpoint and left channel: for a preview on left 2, an output of the same
        // device on left 0 isn't the monitor.
        const bool monitor = plan.preview.isEmpty()
                                 ? bindingMonitor
                                 : plan.preview.value(QLatin1String("endpointId")) == QJsonValue(endpoint)
                                       && plan.preview.value(QLatin1String("left")) == output.value(QLatin1String("left"));
        const std::uint64_t mix =
            monitor ? SessionModel::graphId(request.previewMix) : graphId(output.value(QLatin1String("mixId")));
        if (!hasMix(request.config, mix))
            continue;
        // Channel indexes start at zero, so on a device with 2 channels right 1 passes and right 2
        // is refused.
        const int channels = deviceChannels(endpoint, false);
        if (channels == 0 || right >= channels) {
            error = QStringLiteral("所选输出设备或声道当前不可用，请检查连接并重新选择");
            return false;
        }
        request.outputBindings.push_back({endpoint, mix, left, right, monitor, bindingMonitor});
        // Set only after the binding is added, so a monitor output skipped for its missing mix
        // doesn't count as covering the preview.
        monitorBound = monitorBound || monitor;
    }
    // 10. An independent monitor device no output binding covers.
    if (!plan.preview.isEmpty() && !monitorBound && !request.previewMix.isEmpty()) {
        const QString endpoint = plan.preview.value(QLatin1String("endpointId")).toString();
        const int left = plan.preview.value(QLatin1String("left")).toInt();
        const int right = plan.preview.value(QLatin1String("right")).toInt();
        // This also refuses a device reported with 0 channels, since even right 0 reaches that
        // count.
        if (right >= deviceChannels(endpoint, false)) {
            error = QStringLiteral("独立监听设备声道当前不可用");
            return false;
        }
        request.outputBindings.push_back(
            {endpoint, SessionModel::graphId(request.previewMix), left, right, true, true});
    }

    // 12. One service per process, made by the first start.
    if (!work.deviceWork)
        work.deviceWork = AudioDeviceWork::create();
    // create returns null when the process-wide claim is already taken, or when its state or
    // threads can't be made.
    if (!work.deviceWork) {
        error = QStringLiteral("音频设备准备通道不可用，请检查系统资源后重试");
        return false;
    }

    // 13. The routing a committed start keeps; a cancelled or failed one puts the old values back.
    const QString scene = core.workspaceImport ? QStringLiteral("workspace") : core.activeScene;
    // Built only now because it reads the preferred bindings, mode and preview mix from the
    // request. The prepare thread stages it as its last step, after the devices and plans have
    // succeeded.
    request.routingWrite =
        std::make_shared<RoutingSettingsWrite>(*core.store, routingStartValues(request, scene, workspaceSettings()));

    // 14, 15.
    request.ownerGeneration = control_->ownerGeneration;
    request.sessionRevision = session.revision;
    request.routingRevision = core.routingRevision;
    request.runSafety = core.runSafety;
    // Made before the copy into `pendingDeviceStart`, so the pending record and the submitted
    // request share one flag and one stop context. submit refuses a request that lacks either.
    request.stopFlag = std::make_shared<std::atomic<bool>>(false);
    request.stopContext = std::make_shared<AudioStopContext>();
    work.pendingDeviceStart = request;

    // 16, 17.
    const bool controllerPresent = control_->controller && control_->ownerGeneration != 0;
    request.operation = core.lifecycle->beginPrepare(faultEpoch, controllerPresent);
    if (!request.operation.live()) {
        // A record left here would make step 1 refuse every later start.
        work.pendingDeviceStart.reset();
        error = QStringLiteral("当前音频状态无法启动，请等待正在处理的操作完成");
        return false;
    }
    // The pending copy was taken before the operation existed, so it has to be filled in
    // separately.
    work.pendingDeviceStart->operation = request.operation;
    // Taken before the submission, so time spent waiting for the prepare thread counts too.
    work.deviceStartSubmittedAt = AudioDeadlineClock::now();

    // 18 to 20. A refused submission is stopped at once; the clean-up of the completion pass ends it.
    const std::shared_ptr<RoutingSettingsWrite> write = request.routingWrite;
    // The request is moved away even if submit refuses it, which is why `write` was copied out
    // first and the code below uses only the pending record.
    if (!work.deviceWork->submit(std::move(request), error)) {
        // The pending record and the live operation already exist at this point; a bare return
        // would leave both behind and block the next start.
        cancelAudioDeviceWork();
        pollAudioDeviceWork();
        return false;
    }
    // Recorded only for an accepted request, so a refused one doesn't hold up the next start
    // through step 1.
    work.routingWriteInFlight = write;
    AudioDeviceRequest &pending = *work.pendingDeviceStart;
    // The submitted request has its own config and instance references. Dropping the duplicates
    // keeps the pending record from holding instances alive after the session has let them go.
    pending.config = {};
    pending.dependencies.reset();
    pending.nativeInstances.clear();
    // Clears what an earlier preparation reported, so it can't be taken for the outcome of this
    // one.
    work.lastPrepareDiagnostic = {};
    work.lastPrepareDiagnosticOperation = 0;
    core.statusError.clear();
    // True means queued, not running: a device that fails to open is reported later in the
    // service's result, not through `error`.
    return true;
}

} // namespace parv::engine
