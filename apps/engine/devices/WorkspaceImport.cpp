// The workspace import: document, bus settings, application selections and routing replaced in one
// transaction that commits whole (persisted in one guarded routing write) or leaves everything as it was.
// The request checks and stops audio; the rest is a state machine advanced every 100 ms, answered by a
// deferred reply when it ends. Main thread.
//
// With audio running and the devices present, the import first prepares the plug-in instances its document
// needs (jobs marked "workspaceImport", which the plug-in poll leaves to it), then starts the devices with
// the imported workspace in place; the device-work completion stages and commits it.

#include "runtime/Runtime.h"

#include "control/ControlFraming.h"
#include "control/ControlState.h"
#include "audio/RunSafety.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioLifecycle.h"
#include "devices/StartupRouting.h"
#include "devices/WorkspaceImport.h"
#include "devices/WorkspaceRoutingValidation.h"
#include "effects/Mixer.h"
#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginMetadata.h"
#include "plugins/PluginRunSafety.h"
#include "privacy/MicrophonePermission.h"
#include "runtime/CoreState.h"
#include "runtime/PluginSessionSteps.h"
#include "runtime/SessionState.h"
#include "runtime/PluginHost.h"
#include "session/SessionConfig.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <vector>

namespace parv::engine {

namespace {

const QString kChanged = QStringLiteral("导入期间连接、配置或安全状态已改变，保留原工作区");
// 60000 ms times 1,000,000 gives 60,000,000,000 ns, or 60 seconds, converted once to the clock's
// own ticks so that pollWorkspaceImport can compare tick differences directly.
constexpr std::int64_t kImportLimitTicks = AudioDeadlineClock::fromNanoseconds(60000LL * 1000000);

// The answer for an import turned down before it was registered. beginWorkspaceImport uses it only
// ahead of its call to stop(), so the "documentPreserved" flag holds without any rollback.
QJsonObject refusal(const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false},
                       {QStringLiteral("error"), error},
                       {QStringLiteral("documentPreserved"), true}};
}

// QJsonObject keeps its keys sorted, so two documents that differ only in member order or
// whitespace give the same bytes, and therefore the same backup hash.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The first inventory device with the binding's endpoint takes the engine format on enough channels.
bool supported(const QJsonObject &binding, const QJsonArray &devices)
{
    for (const QJsonValue &value : devices) {
        const QJsonObject device = value.toObject();
        if (device.value(QLatin1String("id")) != binding.value(QLatin1String("endpointId")))
            continue;
        // Channel numbers count from zero, so the device needs more channels than the higher one.
        // A binding with left 2 and right 3 gives 3 and passes on 4 channels but not on 2. A
        // missing format reads as 0 channels and fails.
        const int highest = std::max(binding.value(QLatin1String("left")).toInt(), binding.value(QLatin1String("right")).toInt());
        return device.value(QLatin1String("supportsEngineFormat")) == QJsonValue(true)
            && device.value(QLatin1String("preferredFormat")).toObject().value(QLatin1String("channels")).toInt() > highest;
    }
    return false;
}

// Decides whether the import must commit without starting devices. One unusable binding is enough
// to take the whole workspace offline; no partial set of devices is started.
bool offline(const QJsonObject &routing, const QJsonObject &inventory)
{
    const QJsonArray inputs = routing.value(QLatin1String("inputs")).toArray();
    const QJsonArray outputs = routing.value(QLatin1String("outputs")).toArray();
    const QJsonObject preview = routing.value(QLatin1String("preview")).toObject();
    // With nothing bound there is no device to start, so the import commits directly.
    if (inputs.isEmpty() && outputs.isEmpty() && preview.isEmpty())
        return true;
    const QJsonArray inputDevices = inventory.value(QLatin1String("inputs")).toArray();
    const QJsonArray outputDevices = inventory.value(QLatin1String("outputs")).toArray();
    for (const QJsonValue &binding : inputs)
        if (!supported(binding.toObject(), inputDevices))
            return true;
    for (const QJsonValue &binding : outputs)
        if (!supported(binding.toObject(), outputDevices))
            return true;
    if (!preview.isEmpty() && !supported(preview, outputDevices))
        return true;
    // Exclusive mode commits offline even when the checks above found each device usable.
    if (routing.value(QLatin1String("audioMode")) == QJsonValue(QLatin1String("exclusive-low-latency")))
        return true;
    // The microphone permission matters only when inputs are bound; a routing with outputs alone
    // can start without it.
    return !inputs.isEmpty() && platform::microphonePermission() != platform::MicrophonePermission::Granted;
}

// VST3 effects the imported document needs ready: enabled, in an unmuted owner and an enabled send.
QStringList requiredPlugins(const QJsonObject &document)
{
    QStringList required;
    for (const char *array : {"channels", "sends", "mixes"})
        for (const QJsonValue &value : document.value(QLatin1String(array)).toArray()) {
            const QJsonObject owner = value.toObject();
            // A missing "muted" counts as unmuted and a missing "enabled" as enabled, so only an
            // explicit value leaves an owner out. The "enabled" test is for sends alone: a channel
            // or mix with "enabled" false still has its effects required.
            if (owner.value(QLatin1String("muted")) == QJsonValue(true)
                || (QByteArray(array) == "sends" && owner.value(QLatin1String("enabled")) == QJsonValue(false)))
                continue;
            for (const QJsonValue &effect : owner.value(QLatin1String("effects")).toArray())
                if (effect.toObject().value(QLatin1String("type")) == QJsonValue(QLatin1String("vst3"))
                    && effect.toObject().value(QLatin1String("enabled")) != QJsonValue(false))
                    required.append(effect.toObject().value(QLatin1String("id")).toString());
        }
    return required;
}

// A done preparation job applied to an entry it prepared.
void applyImportedJob(Runtime::PluginInstance &entry, const PluginJob &job, bool ok)
{
    // A failed job leaves the entry's plug-in and metadata untouched and records a non-empty
    // error. importedPluginsRefusal later turns that error into a refusal if the document requires
    // this effect.
    if (!ok) {
        entry.error = job.error.isEmpty() ? QStringLiteral("导入的插件准备失败") : job.error;
        entry.disabled = job.runSafetyRefused;
        return;
    }
    entry.plugin = job.prepared;
    entry.metadata = job.metadata;
    // Unconfirmed parameters do not stop the rest of this step: the instance is still recorded, so
    // that it can be cancelled with the others, but the error keeps a required effect from
    // passing.
    if (!parametersConfirmed(entry.effect.value(QLatin1String("values")).toObject(), job.metadata))
        entry.error = QStringLiteral("导入的插件参数未确认，未发布新图");
    entry.runSafety = job.runSafety;
    entry.disabled = job.runSafetyRefused;
    // The job holds its control weakly, so the control may be gone by now. While it exists it must
    // point at the same prepared instance as the entry.
    if (const std::shared_ptr<PluginControl> control = job.control.lock())
        control->plugin = job.prepared;
    QString refusal;
    // The recovery can be refused after an otherwise good preparation. The entry is then disabled,
    // and an earlier parameter error is kept because it came first.
    if (entry.runSafety && !entry.runSafety->acceptRecovery(refusal)) {
        entry.disabled = true;
        if (entry.error.isEmpty())
            entry.error = refusal;
    }
}

// Why the imported instances cannot carry the document yet; empty when every required one is ready.
QString importedPluginsRefusal(const std::map<QString, Runtime::PluginInstance> &plugins, const QStringList &required)
{
    // Missing instances are looked for first, since the loop below walks only the entries that
    // exist and would pass over a required id that has none.
    for (const QString &id : required)
        if (plugins.count(id) == 0)
            return QStringLiteral("导入的必需插件实例缺失，保留原工作区：") + id;
    for (const auto &[key, entry] : plugins) {
        // An entry counts as required through its map key or its instanceId. Others are skipped,
        // so a failed effect in a muted channel does not block the import.
        if (!required.contains(key) && !required.contains(entry.instanceId))
            continue;
        if (!entry.error.isEmpty() || entry.disabled || !entry.plugin
            || (entry.runSafety && entry.runSafety->faultFlagged()))
            return QStringLiteral("导入的效果链尚未安全准备，保留原工作区：") + key + QLatin1Char(' ') + entry.error;
        // Paused and Late are accepted beside Ready; an instance in another state stops the
        // import.
        const plugins::PluginStatus status = entry.plugin->status();
        if (status != plugins::PluginStatus::Ready && status != plugins::PluginStatus::Paused
            && status != plugins::PluginStatus::Late)
            return QStringLiteral("导入的插件未就绪，保留原工作区：") + key;
    }
    return {};
}

// The routing's bindings as a start plan, without the planner.
StartupRoutingPlan importedPlan(const QJsonObject &routing)
{
    // The preferred lists equal the actual ones, because the import asks for exactly its own
    // bindings and wants no substitutes.
    StartupRoutingPlan plan;
    plan.inputs = plan.preferredInputs = routing.value(QLatin1String("inputs")).toArray();
    plan.outputs = plan.preferredOutputs = routing.value(QLatin1String("outputs")).toArray();
    plan.preview = plan.preferredPreview = routing.value(QLatin1String("preview")).toObject();
    if (!plan.inputs.isEmpty())
        plan.input = plan.inputs.at(0).toObject().value(QLatin1String("endpointId")).toString();
    // The binding with the id "binding-monitor" gives the monitor endpoint, and the first other
    // binding gives the output. With outputs A, "binding-monitor" on B and C, output is A and
    // monitor is B; C stays only in plan.outputs.
    for (const QJsonValue &value : plan.outputs) {
        const QJsonObject binding = value.toObject();
        const QString endpoint = binding.value(QLatin1String("endpointId")).toString();
        if (binding.value(QLatin1String("id")) == QJsonValue(QLatin1String("binding-monitor")))
            plan.monitor = endpoint;
        else if (plan.output.isEmpty())
            plan.output = endpoint;
    }
    // A preview binding takes precedence over a monitor endpoint found among the outputs.
    if (!plan.preview.isEmpty())
        plan.monitor = plan.preview.value(QLatin1String("endpointId")).toString();
    return plan;
}

} // namespace

QJsonObject Runtime::workspaceImportCommand(const QString &, const QJsonObject &args)
{
    return beginWorkspaceImport(args);
}

// Validates everything on the import's own copies, then stops audio, registers the import and
// polls it once. The return value is a refusal, the final reply if that first poll settled the
// matter, or an "ok" with a pending id whose real answer follows later.
QJsonObject Runtime::beginWorkspaceImport(const QJsonObject &args)
{
    CoreState &core = *core_;
    // QJsonObject returns its keys in sorted order, so comparing against "routing", "session" in
    // that order accepts both members however they were sent, and rejects an unknown extra one.
    const QStringList keys = args.keys();
    if ((keys != QStringList{QStringLiteral("session")}
         && keys != QStringList{QStringLiteral("routing"), QStringLiteral("session")})
        || !args.value(QLatin1String("session")).isObject()
        || (args.contains(QLatin1String("routing")) && !args.value(QLatin1String("routing")).isObject()))
        return refusal(QStringLiteral("工作区导入参数无效"));
    // One import at a time, and none while other audio or routing work is under way, since that
    // work could change the state this import is about to record and compare against.
    if (!core.routingValid || audioMutationBusy() || audioDeclarationWorkPending(true) || core.workspaceImport)
        return refusal(QStringLiteral("配置无效或其它配置事务尚未完成，未开始导入"));

    // Shared ownership matters here: finishWorkspaceImport drops the runtime's reference, and this
    // local one still lets the final reply be read afterwards.
    auto import = std::make_shared<WorkspaceImport>();
    const QJsonObject session = args.value(QLatin1String("session")).toObject();
    QString error;
    bool upgraded = false;
    QJsonArray upgradeReport;
    if (!import->model.loadImported(session, error, false) || !import->model.upgradeOpenSource(upgraded, upgradeReport, error))
        return refusal(error);
    import->routing = args.contains(QLatin1String("routing")) ? args.value(QLatin1String("routing")).toObject()
                                                               : workspaceRouting();
    // Without a "routing" argument the current routing is used, and it goes through the same
    // checks against the new document, because bindings that suited the old document may not suit
    // this one.
    const QJsonObject &routing = import->routing;
    if (!plugins::validateWorkspaceRouting(routing, import->model.document(), error))
        return refusal(error);
    session::Config config;
    if (!import->model.toGraphConfig(config, error))
        return refusal(error);
    // The device list is refreshed before offline() reads it below, so the choice between starting
    // devices and committing offline rests on the present inventory.
    refreshDeviceCache();
    const QJsonObject preview = routing.value(QLatin1String("preview")).toObject();
    if (!validateEndpointFeedback(routing.value(QLatin1String("inputs")).toArray(),
                                  routing.value(QLatin1String("outputs")).toArray(), import->model, error, &preview))
        return refusal(error);
    import->settings = core.settings;
    import->settings.sidechainAudition = 0;
    import->settings.previewLive = routing.value(QLatin1String("previewLive")).toBool(false);
    // The bus values are applied to import->settings, a copy of the runtime's settings, so a bus
    // that is rejected halfway leaves the live settings alone.
    const QJsonObject legacy = import->model.legacySnapshot(sceneSettings());
    if (!applyBus(legacy.value(QLatin1String("monitor")).toObject(), QStringLiteral("monitor"), import->settings, error)
        || !applyBus(legacy.value(QLatin1String("live")).toObject(), QStringLiteral("live"), import->settings, error))
        return refusal(error);
    // The backup is written before the import can commit, so a later failure still leaves the sent
    // document stored. If the backup cannot be written, the import is refused while audio is still
    // untouched.
    if (upgraded) {
        // The document as sent is kept once per distinct content; these backups are never pruned.
        const QByteArray original = compact(session);
        const QString hash = QString::fromLatin1(QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex());
        const QMap<QString, QVariant> backup{
            {QStringLiteral("effects/openSourceMigrationV1/backups/") + hash, original},
            {QStringLiteral("effects/openSourceMigrationV1/reports/") + hash,
             QJsonDocument(upgradeReport).toJson(QJsonDocument::Compact)}};
        if (!writeRoutingSettings(backup, error))
            return refusal(error);
    }
    for (const QJsonValue &value : import->model.document().value(QLatin1String("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        if (source.value(QLatin1String("kind")) == QJsonValue(QLatin1String("application")))
            import->applicationSelections.insert(source.value(QLatin1String("id")).toString(),
                                                 source.value(QLatin1String("identity")));
    }
    import->offline = offline(routing, core.deviceCache);
    import->id = ++core.jobSequence;
    import->ownerGeneration = control_->ownerGeneration;
    import->sessionRevision = session_->revision;
    import->routingRevision = core.routingRevision;
    import->startedAt = AudioDeadlineClock::now();

    // From here on the import has effects. Automatic recovery and the delayed scene save are
    // halted first, so that neither acts on the old workspace during the import.
    cancelDeviceRecovery(QStringLiteral("工作区导入已取消自动设备恢复"), true);
    core.sceneSaveTimer->stop();
    import->audioWasRunning = core.running;
    // core.running has to be read before this call, which ends it. The fault epoch is read after
    // it, so a change made by the stop itself is not later taken for a new fault.
    stop();
    import->faultEpoch = core.runSafety->state().faultEpoch;

    core.workspaceImport = import;
    pollWorkspaceImport();
    // The poll already ended the import, and finishWorkspaceImport has left the outcome in
    // import->reply.
    if (core.workspaceImport != import)
        return import->reply;
    // An offline commit completes within that first poll. Finishing it here answers the request
    // directly, with no timer and no deferred reply.
    if (import->phase == 3) {
        finishWorkspaceImport(true, QString());
        return import->reply;
    }
    // The timer is made once and reused by later imports; connecting it again for each import
    // would run the poll several times per tick.
    if (!core.workspaceImportTimer) {
        core.workspaceImportTimer = new QTimer(this);
        core.workspaceImportTimer->setInterval(100);
        connect(core.workspaceImportTimer, &QTimer::timeout, this, &Runtime::pollWorkspaceImport);
    }
    core.workspaceImportTimer->start();
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pendingWorkspaceImport"), double(import->id)}};
}

// One step of the import. Phase 0 waits for earlier work to clear, 1 prepares plug-ins, 2 waits
// for the devices, and 3 means committed with only the reply outstanding. A step that cannot go on
// returns, and the next tick tries again.
void Runtime::pollWorkspaceImport()
{
    CoreState &core = *core_;
    const std::shared_ptr<WorkspaceImport> import = core.workspaceImport;
    if (!import)
        return;
    // This must come before the identity checks: the commit has itself advanced the session
    // revision, so the checks below would report a completed import as changed.
    if (import->phase == 3) {
        if (!audioMutationBusy())
            finishWorkspaceImport(true, QString());
        return;
    }
    QLocalSocket *controller = control_->controller;
    // A new owner, a lost controller connection, an edit to the session or routing, or a new fault
    // ends the import, because it was validated against the state recorded at the start.
    if (import->ownerGeneration != control_->ownerGeneration || !controller
        || controller->state() != QLocalSocket::ConnectedState || import->sessionRevision != session_->revision
        || import->routingRevision != core.routingRevision || import->faultEpoch != core.runSafety->state().faultEpoch) {
        finishWorkspaceImport(false, kChanged);
        return;
    }
    if (AudioDeadlineClock::now() - import->startedAt > kImportLimitTicks) {
        finishWorkspaceImport(false, QStringLiteral("工作区导入超过 60 秒，保留原配置并停止音频"));
        return;
    }
    if (import->phase == 2) {
        // Neither running nor starting means that the start ended without a commit. Its own status
        // error is passed on if it left one.
        if (core.running || deviceState_->pendingDeviceStart)
            return; // device-work completion commits
        finishWorkspaceImport(false, core.statusError.isEmpty()
                                         ? QStringLiteral("工作区设备准备未完成，保留原配置并停止音频")
                                         : core.statusError);
        return;
    }
    // Only phase 0 waits for old plug-in instances to retire; once preparation has begun, that
    // wait no longer applies.
    if (audioMutationBusy() || (import->phase == 0 && pluginRetirementPending()))
        return;

    // An import made while audio was stopped also takes this path, even with all devices present.
    // It prepares no plug-ins and starts nothing, and its reply then carries "offline" as false.
    if (import->offline || !import->audioWasRunning) {
        // Commit offline: the routing members are set now and restored unless the commit completes.
        const QJsonArray inputs = core.savedInputBindings;
        const QJsonArray outputs = core.savedOutputBindings;
        const QJsonObject preview = core.savedPreviewOutput;
        // stageWorkspaceCommit overwrites savedPreviewMix but rollbackWorkspaceCommit does not put
        // it back, so this copy is what restores it after a failed write.
        const QString previewMix = core.savedPreviewMix;
        const QString audioMode = core.audioMode;
        const float previewGain = core.previewGain;
        const bool previewMuted = core.previewMuted;
        const bool initialized = core.routingInitialized;
        core.savedInputBindings = import->routing.value(QLatin1String("inputs")).toArray();
        core.savedOutputBindings = import->routing.value(QLatin1String("outputs")).toArray();
        core.savedPreviewOutput = import->routing.value(QLatin1String("preview")).toObject();
        core.audioMode = import->routing.value(QLatin1String("audioMode")).toString();
        core.routingInitialized = true;
        QString error;
        // Staging comes first so that the write happens with the new workspace in place. If either
        // fails, the members are restored below.
        if (stageWorkspaceCommit(error) && persistInputBindings(QStringLiteral("workspace"), error)) {
            completeWorkspaceCommit();
            // The revision moves only after staging, which compares it with the recorded one.
            // Phase 3 is already set, so later polls no longer look at it.
            advanceRoutingRevision();
            return;
        }
        // This undoes the staged members, and the locals then restore the rest.
        // finishWorkspaceImport rolls back again, which does nothing because the staged flag is
        // already cleared.
        rollbackWorkspaceCommit();
        core.savedInputBindings = inputs;
        core.savedOutputBindings = outputs;
        core.savedPreviewOutput = preview;
        core.savedPreviewMix = previewMix;
        core.audioMode = audioMode;
        core.previewGain = previewGain;
        core.previewMuted = previewMuted;
        core.routingInitialized = initialized;
        finishWorkspaceImport(false, error);
        return;
    }

    // Audio was running: the plug-ins first, on jobs marked for this import.
    QString error;
    // The phase is advanced before the preparation is requested, so later polls collect its jobs
    // instead of preparing the same plug-ins again.
    if (import->phase == 0) {
        import->phase = 1;
        session::Config config;
        if (!import->model.toGraphConfig(config, error)
            || !preparePlugins(import->model, config, import->plugins, error)) {
            finishWorkspaceImport(false, error);
            return;
        }
    }
    const std::vector<std::shared_ptr<PluginJob>> marked = pluginHost().workspaceImportJobs();
    for (const std::shared_ptr<PluginJob> &job : marked) {
        // Jobs are taken in order, and the first unfinished one ends this step until the next
        // tick.
        if (!job->finished())
            return;
        // A job cancelled after it succeeded still counts as failed.
        const bool ok = job->ok && !job->cancelled.load(std::memory_order_relaxed);
        const std::shared_ptr<PluginControl> control = job->control.lock();
        // Entries are matched by control, not by key, and the loop does not stop at the first
        // match, so entries sharing a control all receive the result. A job whose control is gone
        // matches none.
        for (auto &[key, entry] : import->plugins)
            if (control && entry.control == control)
                applyImportedJob(entry, *job, ok);
        finishPluginJob(job, ok, job->error);
        // Finishing a job may have ended or replaced this import, so its state must not be used
        // further without this check.
        if (core.workspaceImport != import)
            return;
    }
    error = importedPluginsRefusal(import->plugins, requiredPlugins(import->model.document()));
    // The imported document takes the latency and tail its ready instances run with, as a rebuild writes them.
    if (!error.isEmpty() || !writePluginTiming(import->model, import->plugins, error)) {
        finishWorkspaceImport(false, error);
        return;
    }

    // Then the devices, with the imported workspace in the runtime's place only while the start reads it.
    std::swap(session_->model, import->model);
    std::swap(core.settings, import->settings);
    pluginHost().swapInstances(import->plugins);
    // The preview gain and mute are plain members outside the swapped settings, so they are saved
    // and restored by hand.
    const float previewGain = core.previewGain;
    const bool previewMuted = core.previewMuted;
    core.previewGain = float(import->routing.value(QLatin1String("previewGain")).toDouble(0));
    core.previewMuted = import->routing.value(QLatin1String("previewMuted")).toBool(false);
    import->phase = 2;
    const bool started = beginAudioDeviceStart(importedPlan(import->routing),
                                               import->routing.value(QLatin1String("audioMode")).toString(), error,
                                               std::nullopt);
    std::swap(session_->model, import->model);
    std::swap(core.settings, import->settings);
    pluginHost().swapInstances(import->plugins);
    core.previewGain = previewGain;
    core.previewMuted = previewMuted;
    // A failed start is reported only after the swaps are undone: finishWorkspaceImport cancels
    // the instances in import->plugins, which must by then be the imported ones and not the
    // runtime's own.
    if (!started)
        finishWorkspaceImport(false, error);
}

// Puts the imported workspace into the runtime, keeping the old values in the import for
// rollbackWorkspaceCommit. With no import pending it returns true and changes nothing, so the
// caller can proceed as usual.
bool Runtime::stageWorkspaceCommit(QString &error)
{
    CoreState &core = *core_;
    const std::shared_ptr<WorkspaceImport> import = core.workspaceImport;
    if (!import)
        return true;
    // Checked again because the device-work completion reaches this without passing through the
    // poll. This runs before the first change, so a refusal here needs no rollback.
    if (import->ownerGeneration != control_->ownerGeneration || import->sessionRevision != session_->revision
        || import->routingRevision != core.routingRevision || import->faultEpoch != core.runSafety->state().faultEpoch) {
        error = QStringLiteral("工作区导入身份或安全状态已改变");
        return false;
    }
    import->savedPreviewGain = core.previewGain;
    import->savedPreviewMuted = core.previewMuted;
    import->savedModel = session_->model;
    import->savedSettings = core.settings;
    import->savedSceneName = core.activeScene;
    import->savedApplicationSelections = core.applicationSelections;
    import->staged = true;
    // A copy, so the import keeps its own model. Session revision, undo history and plug-in
    // instances stay as they are until completeWorkspaceCommit, since this stage can still be
    // undone.
    session_->model = import->model;
    core.settings = import->settings;
    ++core.settingsChanges;
    core.activeScene = QStringLiteral("workspace");
    core.applicationSelections = import->applicationSelections;
    core.savedPreviewMix = import->routing.value(QLatin1String("previewMix")).toString();
    core.previewGain = float(import->routing.value(QLatin1String("previewGain")).toDouble(0));
    core.previewMuted = import->routing.value(QLatin1String("previewMuted")).toBool(false);
    return true;
}

// Acts only between staging and completion. The staged flag makes a repeated call, or one after
// the commit, harmless.
void Runtime::rollbackWorkspaceCommit()
{
    CoreState &core = *core_;
    const std::shared_ptr<WorkspaceImport> import = core.workspaceImport;
    if (!import || !import->staged)
        return;
    session_->model = import->savedModel;
    core.settings = import->savedSettings;
    // The counter moves forward on an undo too: 7 becomes 8 when staged and 9 when rolled back, so
    // whoever saw 8 can tell that the settings changed again.
    ++core.settingsChanges;
    core.activeScene = import->savedSceneName;
    core.applicationSelections = import->savedApplicationSelections;
    core.previewGain = import->savedPreviewGain;
    core.previewMuted = import->savedPreviewMuted;
    import->staged = false;
}

// The point of no return, to be called only after staging and the routing write have both
// succeeded. It cannot report failure, and clearing the staged flag puts the old workspace out of
// rollback's reach.
void Runtime::completeWorkspaceCommit()
{
    CoreState &core = *core_;
    const std::shared_ptr<WorkspaceImport> import = core.workspaceImport;
    if (!import)
        return;
    SessionState &session = *session_;
    // After the swap import->plugins holds the previous instances, and clearing it lets them go.
    // It also means that a later failure finds no instances to cancel there.
    pluginHost().swapInstances(import->plugins);
    import->plugins.clear();
    ++session.revision;
    // Undo, redo and comparison entries belong to the replaced document and could not be applied
    // to the new one.
    session.undoStack.clear();
    session.redoStack.clear();
    session.undoBytes.clear();
    session.comparisons.clear();
    core.mixer->configure(core.settings);
    // The settings are read back from the mixer, so the runtime holds what the mixer settled on
    // after configuring.
    core.settings = core.mixer->settings;
    ++core.settingsChanges;
    import->phase = 3;
    import->staged = false;
}

void Runtime::finishWorkspaceImport(bool ok, const QString &message)
{
    CoreState &core = *core_;
    const std::shared_ptr<WorkspaceImport> import = core.workspaceImport;
    if (!import)
        return;
    // The phase is read first because it later decides whether a failure is reported as preserved
    // or as already committed.
    const int phase = import->phase;
    if (!ok) {
        // The rollback finds its saved values through core.workspaceImport, so it must run before
        // the reset below.
        rollbackWorkspaceCommit();
        cancelAudioDeviceWork();
        const std::vector<std::shared_ptr<PluginJob>> marked = pluginHost().workspaceImportJobs();
        for (const std::shared_ptr<PluginJob> &job : marked) {
            // The cancel flag is raised before the job is finished, so work still in progress can
            // notice that its result is no longer wanted.
            job->cancelled.store(true, std::memory_order_relaxed);
            finishPluginJob(job, false, message);
        }
        for (auto &[key, entry] : import->plugins)
            if (entry.plugin)
                entry.plugin->requestCancel();
        core.statusError = message;
    } else {
        core.statusError.clear();
    }
    // The import is released before the broadcast, so the state sent out no longer shows one
    // pending and a new import is not refused on its account.
    core.workspaceImport.reset();
    if (core.workspaceImportTimer)
        core.workspaceImportTimer->stop();
    broadcast(true);

    QJsonObject reply{{QStringLiteral("ok"), ok}, {QStringLiteral("committedRevision"), double(control_->stateRevision)}};
    if (ok) {
        reply.insert(QStringLiteral("offline"), import->offline);
        if (import->offline)
            reply.insert(QStringLiteral("warning"),
                         QStringLiteral("工作区已完整导入；原设备或权限不可用，保留原标识并离线停止，未替换设备"));
    } else {
        reply.insert(QStringLiteral("error"), message);
        // Past phase 3 the new workspace is already stored and live, so a failure then cannot
        // claim that the old document was kept.
        reply.insert(phase == 3 ? QStringLiteral("committedButStopped") : QStringLiteral("documentPreserved"), true);
    }
    import->reply = reply;
    // Only the controller that asked, under the same owner, hears the outcome; the broadcast told everyone.
    QLocalSocket *socket = import->replySocket;
    // No socket has been recorded when the import ends inside beginWorkspaceImport; that call
    // returns import->reply itself, and nothing is sent here.
    if (socket && socket == control_->controller && import->ownerGeneration == control_->ownerGeneration)
        writeControlPacket(socket, control::packet(controlAck(reply, import->replyId, import->ownerGeneration,
                                                              import->faultEpoch)));
}

// Records where the final answer must go and returns true if this reply announces the pending
// import. Any other reply lacks the matching id, gives false and is left to the caller. The ids
// are compared as doubles because JSON carried them so.
bool Runtime::deferWorkspaceReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id)
{
    const std::shared_ptr<WorkspaceImport> import = core_->workspaceImport;
    if (!import || reply.value(QLatin1String("pendingWorkspaceImport")).toDouble(0) != double(import->id))
        return false;
    import->replySocket = socket;
    import->replyId = id;
    return true;
}

} // namespace parv::engine
