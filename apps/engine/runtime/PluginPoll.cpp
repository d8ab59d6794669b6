// The main-thread plug-in poll: every change that follows from a plug-in job is made here, on copies that the
// document model accepted. It collects finished jobs and commits their results, restarts plug-ins that asked
// for it and mirrors parameter changes made in open editors. Never waits for a control thread.

#include "runtime/PluginHost.h"

#include "devices/DeviceRecovery.h"
#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginDescription.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginJobRules.h"
#include "plugins/PluginMetadata.h"
#include "plugins/PluginRunSafety.h"
#include "base/Reply.h"
#include "control/ControlFraming.h"
#include "control/ControlState.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <algorithm>
#include <vector>

namespace parv::engine {

namespace {

using plugins::PluginStatus;

// Milliseconds between two timed refreshes while an editor is open: at 149 none is due yet, at 150
// one is.
constexpr qint64 kEditorMirrorMs = 150;

bool running(PluginStatus status)
{
    return status == PluginStatus::Ready || status == PluginStatus::Paused || status == PluginStatus::Late;
}

// RestartRequired is not among these: it asks for a "reconfigure" job. A failed state copy or
// snapshot save may cancel a plug-in only after one of these faults.
bool hardFault(PluginStatus status)
{
    return status == PluginStatus::Crashed || status == PluginStatus::ProtocolError
           || status == PluginStatus::ProcessingError || status == PluginStatus::DeadlineOverload;
}

// Jobs recognised here, by kind or by a flag in their arguments, belong to a larger operation. The
// ordinary collection leaves them alone, so a new job of that sort must be recognisable here or it
// would be committed singly.
bool ownedByTransaction(const PluginJob &job)
{
    static const QStringList kinds{QStringLiteral("captureState"), QStringLiteral("privacyState"),
                                   QStringLiteral("transferState")};
    return kinds.contains(job.kind) || job.args.value(QLatin1String("sourceTransfer")) == QJsonValue(true)
           || job.args.value(QLatin1String("workspaceImport")) == QJsonValue(true);
}

// The instance key a job belongs to: its control record is the job's, and the job runs or waits there.
QString instanceOf(const std::map<QString, Runtime::PluginInstance> &instances, const PluginJob &job,
                   const std::shared_ptr<PluginJob> &shared)
{
    // The job holds its control record weakly. If the record is gone the key is empty, which the
    // caller treats as an instance that has changed.
    const std::shared_ptr<PluginControl> control = job.control.lock();
    if (!control)
        return {};
    // The record alone is not enough: a job that has left both slots no longer speaks for the
    // instance, even while its control record lives on.
    for (const auto &[key, instance] : instances)
        if (instance.control == control && (control->running == shared || control->queued == shared))
            return key;
    return {};
}

// Several entries may play one effect. Only the entry keyed by the effect's own id writes its
// values to the document; the others keep theirs in their metadata.
bool ownInstance(const QString &key, const Runtime::PluginInstance &instance)
{
    return instance.instanceId.isEmpty() || instance.instanceId == key;
}

} // namespace

// The order matters: finished jobs are committed before waiting ones are dispatched, the capture
// advances after that, and new restarts, refreshes and automatic recoveries come last. An audio
// change stops the pass near the top, a running capture stops it before the restarts.
void PluginHost::pollPlugins()
{
    // Stands before the audio check, so retiring plug-ins are attended to during an audio change
    // as well.
    releaseRetiringPlugins(false);
    // Nothing advances during an audio change: the capture waits for it too.
    if (runtime_.audioMutationBusy())
        return;

    for (auto &[key, instance] : instances_) {
        if (!instance.control || !instance.control->scanReadinessOwed)
            continue;
        // The instance was prepared, or got a run-safety record, by another way in the meantime,
        // so nothing is owed any more.
        if (instance.plugin || instance.runSafety) {
            instance.control->scanReadinessOwed = false;
            continue;
        }
        const QString effective = instance.instanceId.isEmpty() ? key : instance.instanceId;
        // The flag is cleared only once the job has started. While the effect is disabled or the
        // control is occupied it stays set, and the next poll tries again.
        if ((key == effective || plugins::pluginEnabled(runtime_.sessionState().model.document(), effective))
            && startPluginJob(instance, QStringLiteral("prepare"), {{"scanReadiness", true}}))
            instance.control->scanReadinessOwed = false;
    }

    // Collecting a job can change jobs_, so the loop walks a copy. The shared pointers in it also
    // keep each job alive until its turn is over.
    const std::map<quint64, std::shared_ptr<PluginJob>> jobs = jobs_;
    for (const auto &[id, job] : jobs)
        collectPluginJob(job);
    // A job that waited behind a given-up body starts once that body has ended.
    for (auto &[key, instance] : instances_) {
        if (!instance.control || !instance.control->abandoned || instance.control->draining())
            continue;
        instance.control->abandoned.reset();
        dispatchPluginCleanup(instance);
    }
    // The capture advances before captureKind() is read, so one that ends here does not hold the
    // restarts back until the next poll.
    pollPluginCapture();

    // Restart requests, then editor parameter mirroring; neither while a state capture runs.
    if (!captureKind().isEmpty())
        return;
    for (auto &[key, instance] : instances_) {
        if (!instance.plugin || instance.plugin->status() != PluginStatus::RestartRequired || !instance.control
            || instance.control->busy())
            continue;
        // If the restart cannot be started, the plug-in is cancelled and the reason kept as the
        // instance's error, so it is not left waiting in RestartRequired.
        if (!startPluginJob(instance, QStringLiteral("reconfigure"), {})) {
            instance.error = QStringLiteral("插件重配置控制繁忙；保持静音");
            instance.plugin->requestCancel();
        }
    }
    for (auto &[key, instance] : instances_) {
        if (!instance.plugin || !instance.plugin->controlAvailable() || !instance.control || instance.control->busy()
            || !running(instance.plugin->status()))
            continue;
        PluginControl &control = *instance.control;
        const std::uint64_t revision = instance.plugin->snapshot().parameterRevision;
        const bool editorOpen = instance.metadata.value(QLatin1String("editorOpen")) == QJsonValue(true);
        // A timer that was never started counts as due, so an open editor gets its first refresh
        // at once.
        const bool due = editorOpen && (!control.editorMirrorTimer.isValid()
                                        || control.editorMirrorTimer.elapsed() >= kEditorMirrorMs);
        // An open editor is read on the timer even at an unchanged revision; otherwise the
        // revision must exceed both the committed and the mirrored one. With 7 committed and 9
        // mirrored, revision 9 is skipped and 10 starts a refresh.
        if (!due && revision <= std::max(parameterRevision(instance.metadata), control.mirroredRevision))
            continue;
        // Restarted before the attempt, so a refused start also waits out the interval before the
        // timer asks again.
        control.editorMirrorTimer.restart();
        if (!startPluginJob(instance, QStringLiteral("parameterRefresh"),
                            {{"parameterRevision", QString::number(qulonglong(revision))}}))
            control.mirroredRevision = std::max(control.mirroredRevision, revision);
    }
    pollAutomaticPluginRecovery();
}

// Takes one job from its end to its effects: check the owner, validate the reported values,
// commit, record the outcome on the instance, finish the job, then start what follows. The table
// may change at several of these steps, so the entry is looked up again after each and recognised
// by its control record.
void PluginHost::collectPluginJob(const std::shared_ptr<PluginJob> &shared)
{
    PluginJob &job = *shared;
    if (ownedByTransaction(job))
        return;
    if (job.kind == QLatin1String("duplicateStored")) {
        collectStoredDuplicate(shared);
        return;
    }
    const QString key = instanceOf(instances_, job, shared);
    // Tested before finished(), so a job whose instance or session has gone is cancelled even
    // while its body still runs.
    if (key.isEmpty() || job.sessionGeneration != sessionGeneration_) {
        job.cancelled.store(true, std::memory_order_relaxed);
        finishPluginJob(shared, false, QStringLiteral("插件实例或会话已更改，旧操作已取消"));
        return;
    }
    if (!job.finished())
        return;
    const bool automatic = job.args.value(QLatin1String("automatic")) == QJsonValue(true);
    // A stale candidate is only flagged here. The flag is read just below, so it then takes the
    // same path as any cancelled job.
    if (automatic && automaticCandidateStale(key, job))
        job.cancelled.store(true, std::memory_order_relaxed);
    const std::shared_ptr<PluginControl> control = job.control.lock();
    const bool cancelled = job.cancelled.load(std::memory_order_relaxed);
    // Cancellation outweighs the body's own success: a job that ended well but was cancelled
    // commits nothing.
    bool ok = job.ok && !cancelled;
    QString message = cancelled ? QStringLiteral("插件操作已取消，保留上次成功状态") : job.error;
    const QString &kind = job.kind;

    QJsonObject values;
    if (ok && (kind == QLatin1String("prepare") || kind == QLatin1String("pluginParameter")
               || kind == QLatin1String("parameterRefresh"))) {
        // Only "pluginParameter" names a parameter for the check of the reported values; the other
        // two kinds pass an undefined value.
        const QJsonValue previous = kind == QLatin1String("pluginParameter") ? job.args.value(QLatin1String("parameter"))
                                                                             : QJsonValue(QJsonValue::Undefined);
        ok = parameterObservations(job.metadata, values, message, previous);
    }
    // The candidate is checked for health last, right before the commit that would put it in the
    // place of the existing instance.
    if (ok && automatic && kind == QLatin1String("prepare") && !automaticCandidateHealthy(job)) {
        ok = false;
        message = QStringLiteral("插件自动恢复候选已失效，保留原处理实例及故障记录");
    }
    if (ok)
        ok = commitPluginJob(key, job, values, message);
    // Kept apart from ok, which can still turn false below when the run-safety record rejects the
    // recovery. The choice between the new and the set-aside control record depends on the commit
    // alone.
    const bool committed = ok;

    // The commit may have rebuilt the table. An entry under the same key with another control
    // record is a different instance and must not receive this outcome.
    const auto found = instances_.find(key);
    PluginInstance *instance =
        found != instances_.end() && found->second.control == control ? &found->second : nullptr;
    if (!instance) {
        ok = false;
        message = QStringLiteral("插件实例已更改，旧操作未提交");
    } else {
        // A failed copy says nothing against the instance copied from, so its error stays
        // untouched. For the other kinds success clears the error.
        if (kind != QLatin1String("duplicateState"))
            instance->error = ok ? QString() : message;
        // The run-safety result is taken over even from a failed preparation, since a refusal is
        // what disables the instance. A cancelled one leaves these fields as they were.
        if (kind == QLatin1String("prepare") && !cancelled) {
            instance->disabled = job.runSafetyRefused;
            instance->runSafety = job.runSafety;
            instance->automaticRecovery.revalidationAllowed = job.runSafetyRefused && job.awaitingRevalidation;
            if (ok && job.runSafety && !job.runSafety->acceptRecovery(instance->error)) {
                ok = false;
                message = instance->error;
            }
            if (ok && job.args.value(QLatin1String("scanReadiness")) == QJsonValue(true))
                instance->automaticRecovery = {};
            if (ok && job.args.value(QLatin1String("retry")) == QJsonValue(true))
                markRecoveredPlayback(key, job.args.value(QLatin1String("recoveryTargets")).toObject());
        }
        if (automatic)
            settleAutomaticRecovery(*instance, job, ok, cancelled);
        // A failed refresh raises the mirrored revision to the highest one known, or each poll
        // would ask for it again. With 4 mirrored, 6 requested and 5 reported it becomes 6.
        if (!ok && kind == QLatin1String("parameterRefresh")) {
            std::uint64_t argument = 0;
            parameterRevision(job.args.value(QLatin1String("parameterRevision")), argument);
            control->mirroredRevision =
                std::max({control->mirroredRevision, argument, parameterRevision(job.metadata)});
        }
        // A failed copy or snapshot save cancels only a plug-in that already faulted.
        const bool snapshotKind = kind == QLatin1String("duplicateState") || job.activeSnapshot;
        const plugins::PluginSnapshot s = instance->plugin ? instance->plugin->snapshot() : plugins::PluginSnapshot{};
        const bool faulted = hardFault(s.status) || hardFault(s.faultStatus);
        if (!ok && instance->plugin && !automatic && (!snapshotKind || faulted)
            && pluginErrorRequiresCancel(kind, instance->plugin->status(), job.ok))
            instance->plugin->requestCancel();
    }
    // A prepared re-enable is answered by the change that enables it, not by the job.
    const QJsonValue intent = job.args.value(QLatin1String("enableIntent"));
    QPointer<QLocalSocket> parked;
    // The connection is taken off the job before it is finished, so finishPluginJob has no client
    // to answer. The QPointer turns null if the socket is destroyed meanwhile.
    if (ok && intent.isObject())
        parked = std::exchange(job.replyConnection, nullptr);
    finishPluginJob(shared, ok, message);

    auto again = instances_.find(key);
    if (automatic && again != instances_.end() && again->second.control == control) {
        // A new instance took over, or the set-aside control record is back in force.
        PluginInstance &current = again->second;
        // When an automatic candidate was not committed, the control record set aside for it
        // returns. It then differs from the job's record, so the function ends at the check below
        // without any follow-up.
        if (!committed && current.suspendedControl)
            current.control = std::move(current.suspendedControl);
        current.suspendedControl.reset();
    }
    if (ok && intent.isObject()) {
        enablePrepared(job, parked);
        // Enabling can change the table, so the iterator from before may no longer be valid.
        again = instances_.find(key);
    }
    if (again == instances_.end() || again->second.control != control)
        return;
    PluginInstance &current = again->second;
    // A restart takes two jobs: "reconfigure" first and, once it is committed, "resume". If the
    // second cannot start, the plug-in is cancelled.
    if (ok && kind == QLatin1String("reconfigure") && !startPluginJob(current, QStringLiteral("resume"), {})) {
        current.error = QStringLiteral("插件恢复控制繁忙；保持静音");
        if (current.plugin)
            current.plugin->requestCancel();
    }
    dispatchPluginCleanup(current);
    const bool parameterKind = kind == QLatin1String("pluginParameter") || kind == QLatin1String("parameterRefresh");
    // Refreshes recur about every 150 milliseconds while an editor is open, so a parameter job
    // sends no broadcast of its own unless another job waits behind it.
    if (!parameterKind || control->queued)
        runtime_.broadcast(true);
}

// Carries out the enabling change that waited for its plug-in. The change is tried on a copy of
// the model and then begun as a two-phase change; the client is answered here, or by the capture
// if one has to run first.
void PluginHost::enablePrepared(const PluginJob &job, QLocalSocket *connection)
{
    const QJsonObject intent = job.args.value(QLatin1String("enableIntent")).toObject();
    const PluginCapture::Waiter parked{connection, job.replyId, job.replyOwnerGeneration, job.replyFaultEpoch};
    QJsonObject update = intent;
    // The model gets the update without "action", while the full intent goes on to
    // beginSourceMutation with the mark that its plug-in is prepared.
    update.remove(QStringLiteral("action"));
    SessionModel copy = runtime_.sessionState().model;
    QString error;
    QJsonObject answer;
    if (copy.apply(QStringLiteral("effect.update"), update, error)) {
        QJsonObject args = intent;
        args.insert(QStringLiteral("preparedPluginEnable"), true);
        answer = beginSourceMutation(copy, args, QStringLiteral("sessionRemoval"));
    } else {
        answer = reply(false, error);
    }
    // The change now waits for a state capture, so the client joins the capture's waiting list and
    // gets no answer yet.
    if (answer.contains(QLatin1String("pendingPluginCapture")) && capture_) {
        capture_->waiting.push_back(parked);
        return;
    }
    const ControlState &control = runtime_.controlState();
    // Only the client that still is the controller, under the same owner generation, gets the
    // answer. If control has passed on or the socket is gone, the reply is dropped.
    if (parked.client && parked.client == control.controller && parked.ownerGeneration == control.ownerGeneration) {
        QJsonObject ack = runtime_.controlAck(answer, parked.requestId, parked.ownerGeneration, parked.faultEpoch);
        if (!ack.contains(QLatin1String("committedRevision")))
            ack.insert(QStringLiteral("committedRevision"), double(runtime_.controlState().stateRevision));
        runtime_.writeControlPacket(parked.client, control::packet(ack));
    }
}

// Requires that the key is in the table, since at() throws otherwise; the caller has just found
// it. On false, message holds the reason. A rebuild can invalidate the instance reference, so it
// is not used after configureSession.
bool PluginHost::commitPluginJob(const QString &key, PluginJob &job, const QJsonObject &values, QString &message)
{
    CoreState &core = runtime_.coreState();
    SessionState &session = runtime_.sessionState();
    PluginInstance &instance = instances_.at(key);
    const QString &kind = job.kind;
    const QString effectId = instance.instanceId.isEmpty() ? key : instance.instanceId;
    const std::shared_ptr<PluginControl> control = instance.control;

    if (kind == QLatin1String("pluginEditor")) {
        instance.metadata = job.metadata;
        if (job.args.value(QLatin1String("open")) == QJsonValue(true)) {
            // The pin lets a later close still be matched to this editor after the session
            // generation has moved on.
            instance.pinnedEditorSession = sessionGeneration_;
            instance.editorSessionPinned = true;
        }
        control->editorMirrorTimer.restart();
        return true;
    }
    if (kind == QLatin1String("reconfigure"))
        return runtime_.configureSession(session.model, message, false, true, false, {}, false, false);
    if (kind == QLatin1String("pluginParameter") || kind == QLatin1String("parameterRefresh")) {
        // A save or change that began while the engine read by itself reads the values again and decides;
        // committing now would change the session under it. Left unread, the revision is mirrored after it.
        if (kind == QLatin1String("parameterRefresh") && capture_)
            return true;
        // Another entry playing the same effect keeps the observed values in its metadata only;
        // the document follows the effect's own instance.
        if (!ownInstance(key, instance)) {
            instance.metadata = job.metadata;
            return true;
        }
        QJsonObject effect = instance.effect;
        effect.insert(QStringLiteral("values"), values);
        SessionModel copy = session.model;
        // The model is asked only if the values differ, and the instance is changed only after it
        // agreed, so a rejected update leaves both as they were.
        if (effect != instance.effect
            && !copy.apply(QStringLiteral("effect.update"), updateArguments(copy.document(), key, effect), message))
            return false;
        instance.effect = effect;
        instance.metadata = job.metadata;
        if (copy.document() != session.model.document()) {
            // The worker already plays the new values: no rebuild.
            const QJsonObject previous = session.model.document();
            session.model = copy;
            ++session.revision;
            // Only a value set by command remembers the previous document; changes mirrored from
            // the plug-in raise the revision without it.
            if (kind == QLatin1String("pluginParameter"))
                runtime_.rememberSession(previous);
            runtime_.startSceneSaveTimer();
        }
        return true;
    }
    if (kind == QLatin1String("pluginStateSave"))
        return commitPluginStateSave(key, job, message);
    if (kind == QLatin1String("duplicateState"))
        return commitStateDuplicate(key, job, message);
    if (kind == QLatin1String("prepare")) {
        // The whole table is copied because the rebuild works on all of it. The copy also keeps
        // the replaced plug-in alive, both for the fade and for going back after a failure.
        std::map<QString, PluginInstance> before = instances_;
        const quint64 generation = sessionGeneration_;
        QJsonObject effect = instance.effect;
        SessionModel copy = session.model;
        if (ownInstance(key, instance)) {
            // An automatic recovery that captured state itself stores that state with the effect;
            // other preparations leave the stored state alone.
            if (job.args.value(QLatin1String("automaticCapture")) == QJsonValue(true))
                effect.insert(QStringLiteral("state"), job.state);
            effect.insert(QStringLiteral("values"), values);
            if (!copy.apply(QStringLiteral("effect.update"), updateArguments(copy.document(), key, effect), message))
                return false;
        }
        // An automatic replacement gets a new serial, so editor requests that name the earlier
        // instance no longer match.
        if (job.args.value(QLatin1String("automatic")) == QJsonValue(true))
            instance.serial = ++core.jobSequence;
        // The prepared plug-in goes into the table before the rebuild, so that configureSession
        // finds it there. All of this is undone from the copy if the rebuild fails.
        instance.plugin = job.prepared;
        instance.editorSessionPinned = false;
        instance.metadata = job.metadata;
        instance.effect = effect;
        control->plugin = job.prepared;
        // Compared before the rebuild, because afterwards the session may already hold the new
        // document and the difference would be lost.
        const bool changed = copy.document() != session.model.document();
        if (runtime_.configureSession(copy, message, false, true, false, {}, false, false)) {
            // The record of the instance the prepared one replaced left the table before the commit: the new
            // graph still fades it over to the prepared one.
            holdReleasedPlugins(before);
            if (changed)
                runtime_.startSceneSaveTimer();
            // A device recovery that is active but not yet prepared records a session revision; it
            // is brought up to date, so this commit does not leave it behind.
            if (core.deviceRecovery && core.deviceRecovery->active && !core.deviceRecovery->prepared)
                core.deviceRecovery->sessionRevision = session.revision;
            return true;
        }
        const auto now = instances_.find(key);
        // The copy is put back only while the session and the control record are still the same
        // ones; otherwise it would overwrite a newer table.
        if (generation == sessionGeneration_ && now != instances_.end()
            && now->second.control == control) {
            instances_ = before;
            // The record's weak reference must point to the earlier plug-in again. For an
            // automatic candidate, collectPluginJob brings back the set-aside record instead.
            if (job.args.value(QLatin1String("automatic")) != QJsonValue(true))
                control->plugin = instances_.at(key).plugin;
        }
        return false;
    }
    return true; // "resume" and the rest: bookkeeping only
}

// Stores the captured state in the document. An active snapshot is committed without a rebuild and
// only if nothing has moved since it was taken; an ordinary save goes through configureSession and
// restores the instance if that fails.
bool PluginHost::commitPluginStateSave(const QString &key, PluginJob &job, QString &message)
{
    SessionState &session = runtime_.sessionState();
    PluginInstance &instance = instances_.at(key);
    const std::shared_ptr<plugins::IsolatedPlugin> plugin = instance.plugin;
    if (job.activeSnapshot) {
        // Each term compares the plug-in now with the moment of the snapshot. If a parameter moved
        // from revision 8 to 9 meanwhile, the state is out of date and the earlier saved one
        // stays.
        const bool current = plugin && job.plugin.lock() == plugin
                             && editorMatches(job.args.value(QLatin1String("expectedEditor")), instance.serial,
                                              sessionGeneration_, instance.metadata)
                             && job.metadata.value(QLatin1String("editorOpen")) == QJsonValue(false)
                             && plugin->streamGeneration() == job.streamGeneration
                             && plugin->snapshot().parameterRevision == job.parameterRevision
                             && plugin->tailFrames() == job.snapshotTailFrames
                             && plugin->renderState(job.latencyFrames) == plugins::kRenderOk
                             && plugin->controlAvailable();
        if (!current) {
            message = QStringLiteral("插件实例或状态已变化，本次保存未提交，保留上次保存状态");
            return false;
        }
    }
    QJsonObject effect = instance.effect;
    effect.insert(QStringLiteral("state"), job.state);
    if (plugin) {
        effect.insert(QStringLiteral("latencyFrames"), double(plugin->latencyFrames()));
        // Capped at the largest signed 32-bit number: a reported tail of 4294967295 is stored as
        // 2147483647.
        effect.insert(QStringLiteral("tailFrames"), double(std::min<std::uint32_t>(plugin->tailFrames(), 2147483647u)));
    }
    effect.insert(QStringLiteral("values"), storedValues(job.metadata));
    SessionModel copy = session.model;
    if (!copy.apply(QStringLiteral("effect.update"), updateArguments(copy.document(), key, effect), message))
        return false;
    // Taken before effect and metadata are overwritten, as the failure path needs the instance as
    // it was.
    const PluginInstance saved = instance;
    const std::shared_ptr<PluginControl> control = instance.control;
    instance.effect = effect;
    instance.metadata = job.metadata;
    const QJsonObject previous = session.model.document();
    if (job.activeSnapshot) {
        // The revision rises only if the saved state really changed the document.
        if (copy.document() != previous) {
            session.model = copy;
            ++session.revision;
        }
    } else if (!runtime_.configureSession(copy, message, false, true, false, {}, false, false)) {
        const auto now = instances_.find(key);
        // The record is written back only to the same instance; an entry the rebuild replaced
        // keeps its own content.
        if (now != instances_.end() && now->second.control == control)
            now->second = saved;
        return false;
    }
    // Reached by both ways of saving. The previous document was read before the session changed,
    // so it is the one from before the save.
    runtime_.rememberSession(previous);
    runtime_.startSceneSaveTimer();
    return true;
}

} // namespace parv::engine
