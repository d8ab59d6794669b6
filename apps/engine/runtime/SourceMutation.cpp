// Changes of the session document that may remove or re-wire audio while VST3 effects run. Main thread; never
// waits for a plug-in. A change no live plug-in state can feel commits at once; re-enabling a plug-in that needs
// recovery first prepares it on its control thread; anything else opens a two-phase transaction, in which the
// affected plug-ins' states are captured and fresh instances prepared from them before the change is heard.

#include "runtime/PluginHost.h"

#include "base/Reply.h"
#include "control/ControlState.h"
#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginDescription.h"
#include "plugins/PluginHealth.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginJobRules.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/PluginCopies.h"
#include "runtime/SessionImpact.h"
#include "runtime/SessionState.h"
#include "runtime/SourceTransfer.h"
#include "session/SessionConfig.h"

#include <QStringList>

#include <set>

namespace parv::engine {

namespace {

using plugins::PluginStatus;

// True only for an effect.update whose patch holds nothing but a boolean enabled.
// QJsonObject::keys() is sorted, so the list must stay alphabetical, and one extra argument makes
// the request an ordinary change.
bool enableToggle(const QString &kind, const QJsonObject &plain, const QJsonObject &patch)
{
    static const QStringList keys{QStringLiteral("action"), QStringLiteral("id"), QStringLiteral("ownerId"),
                                  QStringLiteral("ownerType"), QStringLiteral("patch")};
    return kind == u"sessionRemoval" && plain.value(QLatin1String("action")) == QLatin1String("effect.update")
           && plain.keys() == keys && patch.keys() == QStringList{QStringLiteral("enabled")}
           && patch.value(QLatin1String("enabled")).isBool();
}

// Soft recovery keeps what the old instance can still hand over; a hard fault starts from the document.
bool softRecovery(const Runtime::PluginInstance &instance, const plugins::PluginSnapshot &s)
{
    // The earlier fault and the current status are tested separately: either one being hard rules
    // out soft recovery.
    if (!instance.plugin || instance.disabled || runSafetyFaulted(instance.runSafety.get())
        || hardFaultStatus(s.faultStatus))
        return false;
    return !hardFaultStatus(s.status);
}

// Revisions travel as text because a JSON number is a double and is exact for whole numbers only
// up to 2^53.
QString decimal(quint64 value)
{
    return QString::number(value);
}

} // namespace

bool PluginHost::sourceTransferPending() const
{
    return transfer_ != nullptr;
}

// Both conditions are needed: a host may still exist while the engine is not marked as running.
bool PluginHost::audioIdle() const
{
    return !runtime_.coreState().audioHost && !runtime_.coreState().running;
}

// Chooses between three ways: enableByRecovery for a disabled plug-in that needs it, an immediate
// commit, or openSourceTransfer. The first and last answer before the change is committed here;
// only the immediate commit returns the new document and revision.
QJsonObject PluginHost::beginSourceMutation(const SessionModel &model, const QJsonObject &args, const QString &kind)
{
    CoreState &core = runtime_.coreState();
    // One transaction at a time: a capture reads the states of the session it started from.
    if (transfer_ || capture_ || sceneStorePending())
        return reply(false, QStringLiteral("配置或插件状态正在保存，请稍后重试"));
    const SessionModel next = model;
    // Taken before configureSession replaces the model: it becomes the undo entry and the base of
    // the impact analysis.
    const QJsonObject previous = runtime_.sessionState().model.document();

    QString error;
    if (!runtime_.validateEndpointFeedback(core.savedInputBindings, core.savedOutputBindings, next, error))
        return reply(false, error);
    const QString id = args.value(QLatin1String("id")).toString();
    const QJsonObject patch = args.value(QLatin1String("patch")).toObject();
    // Only a literal true counts. The flag is removed from the copy below because enableToggle
    // compares the exact set of keys.
    const bool preparedEnable = args.value(QLatin1String("preparedPluginEnable")) == QJsonValue(true);
    QJsonObject plain = args;
    plain.remove(QStringLiteral("preparedPluginEnable"));
    const bool toggle = enableToggle(kind, plain, patch);
    const bool enable = toggle && patch.value(QLatin1String("enabled")).toBool();
    const QJsonObject effect = plugins::pluginDescription(previous, id);
    const auto found = instances_.find(id);

    // A prepared enable skips this block; otherwise it could be sent back into enableByRecovery
    // instead of being committed.
    if (toggle && !preparedEnable) {
        // A disable cancels a re-enable that is still preparing.
        if (found != instances_.end() && found->second.control && found->second.control->running
            && found->second.control->running->args.value(QLatin1String("enableIntent")).isObject() && !enable)
            found->second.control->running->cancelled.store(true, std::memory_order_relaxed); // read at its next check
        const PluginInstance *instance = found == instances_.end() ? nullptr : &found->second;
        // Recovery is chosen only when the document says explicitly that the VST3 effect is off
        // and its existing instance needs recovery. An effect without an instance goes on to the
        // checks below.
        if (enable && effect.value(QLatin1String("type")) == QLatin1String("vst3")
            && effect.value(QLatin1String("enabled")) == QJsonValue(false) && instance
            && needsRecovery(instance->plugin.get(), instance->runSafety.get(), instance->disabled, instance->error))
            return enableByRecovery(found->second, args);
    }
    // Effects that are not VST3 hold no plug-in instance to prepare, so their toggle is kept apart
    // from one that inPlaceToggle has to prove harmless.
    bool otherToggle = false;
    bool inPlace = false;
    if (toggle && !effect.isEmpty()) {
        if (effect.value(QLatin1String("type")) != QLatin1String("vst3"))
            otherToggle = true;
        else
            inPlace = inPlaceToggle(next, plain, id);
    }

    // With audio idle, any session removal that is not a prepared enable commits here. With audio
    // running, only a toggle of another effect kind or an in-place one does. A prepared enable
    // must be in place in both cases.
    if (kind == u"sessionRemoval" && (!preparedEnable || inPlace) && !runtime_.audioMutationBusy()
        && (otherToggle || inPlace || audioIdle())) {
        // The undo entry, save timer and broadcast follow only when both calls succeed, so a
        // failure in either adds no undo entry.
        if (!runtime_.configureSession(next, error, false, true, false, {}, false, false)
            || !runtime_.mirrorSessionSettings(error))
            return reply(false, error);
        runtime_.rememberSession(previous);
        runtime_.startSceneSaveTimer();
        core.statusError.clear();
        runtime_.broadcast(true);
        return QJsonObject{{QStringLiteral("ok"), true},
                           {QStringLiteral("schemaVersion"), 5},
                           {QStringLiteral("sessionRevision"), double(runtime_.sessionState().revision)},
                           {QStringLiteral("document"), runtime_.sessionState().model.document()}};
    }
    // The original arguments are passed on, with the prepared flag still in them.
    return openSourceTransfer(analyseSessionImpact(previous, next.document(), args, kind), next, args, kind);
}

// Starts a prepare job and answers with its id in pendingPluginJob; the effect stays disabled in
// the document meanwhile. It is refused while any plug-in job exists, a recovery is in flight or
// this instance's control is busy.
QJsonObject PluginHost::enableByRecovery(PluginInstance &instance, const QJsonObject &args)
{
    CoreState &core = runtime_.coreState();
    PluginAutomaticRecovery &recovery = instance.automaticRecovery;
    if (!jobs_.empty() || recovery.inFlight
        || (instance.control && instance.control->busy()))
        return reply(false, QStringLiteral("插件控制正在准备，请稍后重新开启"));
    // Set before the job starts; inPlaceToggle also refuses an instance while this is set.
    recovery.inFlight = true;
    recovery.nextAttemptMs = 0;
    // The job gets a control record of its own; the old one waits in case the job is refused.
    instance.suspendedControl = std::move(instance.control);
    instance.control.reset();
    const plugins::PluginSnapshot s = instance.plugin ? instance.plugin->snapshot() : plugins::PluginSnapshot{};
    // State is captured only from an instance whose history was invalidated but whose control
    // still answers. Without a plug-in the default snapshot is used and nothing is captured.
    const bool capture = instance.plugin && s.status == PluginStatus::HistoryInvalidated && s.controlAvailable;
    // enableIntent keeps the user's request; beginSourceMutation looks for it in the running job
    // when a later disable has to cancel the preparation. The owner, routing and revision numbers
    // record the state in which the request was made.
    const QJsonObject jobArgs{{"automatic", true},
                              {"retry", true},
                              {"softRecovery", softRecovery(instance, s)},
                              {"startupRecovery", !core.running},
                              {"enableIntent", args},
                              {"recoveryOwner", decimal(runtime_.controlState().ownerGeneration)},
                              {"recoveryRouting", decimal(core.routingRevision)},
                              {"recoveryRevision", decimal(runtime_.sessionState().revision)},
                              {"automaticCapture", capture}};
    if (startPluginJob(instance, QStringLiteral("prepare"), jobArgs)) {
        runtime_.broadcast(true);
        // The accepted job may have started or may still be waiting, so its id is taken from
        // whichever slot holds it.
        const std::shared_ptr<PluginJob> job =
            instance.control->running ? instance.control->running : instance.control->queued;
        return {{"ok", true}, {"pendingPluginJob", double(job->id)}};
    }
    // The refused job's control record is dropped and the suspended one returns, which leaves the
    // instance controlled as before.
    instance.control = std::move(instance.suspendedControl);
    instance.suspendedControl.reset();
    recovery.inFlight = false;
    recovery.attempts = 2; // exhausted: the user recovers it explicitly
    return reply(false, QStringLiteral("插件隔离验证未提交，保持关闭"));
}

// The toggle needs no fresh instance when every instance of the effect is healthy, idle and already prepared
// as the effect now is: an ordinary rebuild switches it.
bool PluginHost::inPlaceToggle(const SessionModel &model, const QJsonObject &plain, const QString &id)
{
    CoreState &core = runtime_.coreState();
    // Replays the toggle on a copy of the session. Unless the result equals the requested
    // document, the request contains something besides this toggle and cannot be done in place.
    SessionModel applied = runtime_.sessionState().model;
    QJsonObject update = plain;
    update.remove(QStringLiteral("action"));
    QString error;
    if (!applied.apply(QStringLiteral("effect.update"), update, error) || applied.document() != model.document())
        return false;

    // Gathers every instance the effect runs in: its own id, entries that name it as their
    // instanceId, and its copies in the graph. The set keeps an instance found in two ways from
    // being checked twice.
    std::set<QString> keys{id};
    for (const auto &[key, instance] : instances_)
        if (instance.instanceId == id)
            keys.insert(key);
    session::Config config;
    // A copy, so this trial leaves the core's own effect routes alone.
    Runtime::EffectRoutes routes = core.effectRoutes;
    session::Config plainConfig;
    if (!Runtime::materializeEffects(model, routes, config, error) || !model.toGraphConfig(plainConfig, error))
        return false;
    const std::uint64_t graphId = SessionModel::graphId(id);
    // Copies are computed from the requested document. One that has no instance yet fails the
    // lookup below, so the toggle then needs a fresh instance.
    for (const PluginCopy &copy : pluginCopies(model.document(), config))
        if (copy.source == graphId)
            keys.insert(runtimeCopyKey(copy.copy));

    // Taken from the current document; each instance must have been prepared with these
    // parameters, or switching it on would play older values.
    const QJsonObject previousParameters =
        plugins::pluginDescription(runtime_.sessionState().model.document(), id)
            .value(QLatin1String("parameters"))
            .toObject();
    for (const QString &key : keys) {
        const auto found = instances_.find(key);
        if (found == instances_.end())
            return false;
        const PluginInstance &instance = found->second;
        // The control must have a worker and still belong to this very plug-in, not to one that
        // was replaced.
        if (!instance.plugin || !instance.control || !instance.control->worker
            || instance.control->plugin.lock() != instance.plugin)
            return false;
        const PluginControl &control = *instance.control;
        // The one running job tolerated is a parameter refresh of this session generation, for
        // this control and not cancelled. Any other job could change the instance during the
        // switch.
        if (const std::shared_ptr<PluginJob> &job = control.running;
            job
            && (job->kind != QLatin1String("parameterRefresh") || job->sessionGeneration != sessionGeneration_
                || job->control.lock() != instance.control || job->cancelled.load(std::memory_order_relaxed)))
            return false;
        // The editor must be reported as closed: a missing editorOpen value also fails the
        // comparison, so an unknown state counts as open.
        if (control.queued || control.scanReadinessOwed || instance.suspendedControl
            || instance.automaticRecovery.inFlight
            || instance.metadata.value(QLatin1String("editorOpen")) != QJsonValue(false) || !instance.error.isEmpty()
            || instance.disabled || instance.replayRequired || runSafetyFaulted(instance.runSafety.get())
            || !plugins::samePluginConfiguration(instance.effect, previousParameters))
            return false;
        // A single snapshot serves all the status tests, so they judge the same moment.
        const plugins::PluginSnapshot s = instance.plugin->snapshot();
        if (s.status != PluginStatus::Ready || hardFaultStatus(s.faultStatus) || !s.controlAvailable
            || s.terminationRequested || !instance.plugin->dryFallbackAllowed())
            return false;
    }
    // Reached only when every gathered instance passed; a single failure sends the whole toggle
    // down the other routes of beginSourceMutation.
    return true;
}

} // namespace parv::engine
