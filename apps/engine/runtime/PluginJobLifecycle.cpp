// The main-thread side of plug-in jobs: admission onto an instance's control record, launch on its control
// thread, completion with the deferred reply, the queued job's launch, and the wholesale cancellations of a
// session reload and an audio stop. Never blocks: all waiting happens on the control threads.

#include "runtime/PluginHost.h"

#include "audio/RunSafety.h"
#include "base/Reply.h"
#include "base/StorageLocation.h"
#include "control/ControlFraming.h"
#include "control/ControlState.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginJobBody.h"
#include "plugins/PluginJobRules.h"
#include "plugins/PluginStateStore.h"
#include "plugins/WorkerLocation.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QLocalSocket>

namespace parv::engine {

namespace {

// Only an explicit JSON false counts as a close; a missing "open" is undefined and compares
// unequal.
bool editorClose(const QString &kind, const QJsonObject &args)
{
    return kind == QLatin1String("pluginEditor") && args.value(QLatin1String("open")) == QJsonValue(false);
}

bool capturePending(const PluginHost &host)
{
    return !host.captureKind().isEmpty();
}

// The empty string for an idle record matches none of the job kinds it is compared with.
QString runningKind(const PluginControl &control)
{
    return control.running ? control.running->kind : QString();
}

} // namespace

// Returns true once the job is in the job table, either launched or waiting in the record's single
// queue slot. On false no job was admitted, though a control record made on the way may stay with
// the instance for the next attempt.
bool PluginHost::startPluginJob(PluginInstance &instance, const QString &kind, const QJsonObject &args)
{
    CoreState &core = runtime_.coreState();
    if (runtime_.audioMutationBusy())
        return false;
    if (kind != QLatin1String("prepare") && instance.plugin && !instance.plugin->controlAvailable()) {
        instance.error = QStringLiteral("插件快照控制未完成；健康音频继续，控制暂不可用，请明确恢复插件");
        return false;
    }
    const bool close = editorClose(kind, args);
    bool queueNow = false;
    // A close that arrives during a state capture is queued even if the control thread is idle,
    // and dispatchPluginCleanup launches it later. With the slot already taken it is refused,
    // because a second queued job would overwrite the first.
    if (close && capturePending(*this)) {
        if (instance.control && instance.control->queued)
            return false;
        queueNow = true;
    }
    if (!instance.control) {
        // The worker must have its receipt before the instance gets a record for it. If no receipt
        // can be had, the instance stays without control and the job is refused.
        std::shared_ptr<plugins::ControlWorker> worker = plugins::ControlWorker::create();
        if (!worker || !rememberPluginWorker(worker))
            return false;
        auto control = std::make_shared<PluginControl>();
        control->worker = std::move(worker);
        if (args.value(QLatin1String("automatic")) != QJsonValue(true))
            control->plugin = instance.plugin;
        instance.control = std::move(control);
    } else {
        PluginControl &control = *instance.control;
        if (control.queued || control.draining())
            return false;
        const QString running = runningKind(control);
        const bool saveOverRestart = kind == QLatin1String("pluginStateSave")
                                     && (running == QLatin1String("reconfigure") || running == QLatin1String("resume"));
        // Behind a running job only three things may wait: an editor close, a state save behind
        // "reconfigure" or "resume", and the pairs queueAfterParameterRefresh accepts. A save
        // during "reconfigure" is queued, for example, while a save during "prepare" is left to
        // that last test.
        if (control.running && !close && !saveOverRestart && !queueAfterParameterRefresh(kind, args, running))
            return false;
    }
    auto job = std::make_shared<PluginJob>();
    job->kind = kind;
    job->args = args;
    // This is the mark workspaceImportJobs() searches for, so it must be set before the job enters
    // the table.
    if (kind == QLatin1String("prepare") && runtime_.workspacePreparingPlugins())
        job->args.insert(QStringLiteral("workspaceImport"), true);
    // Ids rise with each admission, so the table, ordered by id, is also in order of admission.
    job->id = ++core.jobSequence;
    job->sessionGeneration = sessionGeneration_;
    job->control = instance.control;
    if (instance.control->running || queueNow) {
        instance.control->queued = job;
        // A queued job enters the table at once, so that its reply can be deferred and a
        // cancellation reaches it before it was ever launched.
        jobs_.emplace(job->id, job);
        return true;
    }
    // Registration follows acceptance, so a refused launch leaves nothing to undo. The body may
    // already be running by then, but its completion is handled on this thread through the event
    // loop, after the job is in the table.
    if (!launchPluginJob(instance, job))
        return false;
    instance.control->running = job;
    instance.error.clear();
    jobs_.emplace(job->id, job);
    return true;
}

// Gathers the job's inputs on the main thread and submits the body to the instance's worker. The
// instance must have a control record. Neither the record's slots nor the job table change here:
// both callers set "running" themselves, and only after a true result.
bool PluginHost::launchPluginJob(PluginInstance &instance, const std::shared_ptr<PluginJob> &job)
{
    const QString appLocal = storage::writableLocation(QStandardPaths::AppLocalDataLocation);
    PluginJobInputs inputs{job,
                           instance.effect,
                           instance.plugin,
                           instance.runSafety,
                           instance.control->worker,
                           plugins::workerPath(QCoreApplication::applicationDirPath()),
                           instance.instanceId,
                           appLocal + QStringLiteral("/plugin-run-safety"),
                           appLocal + QStringLiteral("/plugin-quarantine"),
                           plugins::PluginStateStore::defaultRoot(),
                           {}};
    // Only the two parameter kinds get a future that announces their end; the other kinds are
    // collected by polling.
    const bool promised = job->kind == QLatin1String("pluginParameter") || job->kind == QLatin1String("parameterRefresh");
    if (promised) {
        inputs.promise = std::make_shared<QPromise<void>>();
        inputs.promise->start();
    }
    // Kept in a local because the next statement moves the inputs into the task, which leaves
    // inputs.promise empty.
    const std::shared_ptr<QPromise<void>> promise = inputs.promise;
    const bool accepted =
        instance.control->worker->submit([inputs = std::move(inputs)]() mutable { runPluginJob(inputs); });
    if (accepted && promise) {
        auto *watcher = new QFutureWatcher<void>(&runtime_);
        // The callback holds the id instead of the job, so it does not prolong the job's life. If
        // the job was cancelled meanwhile, the id is no longer in the table and no poll is made.
        QObject::connect(watcher, &QFutureWatcherBase::finished, &runtime_, [this, watcher, id = job->id] {
            watcher->deleteLater();
            // A finished parameter change is answered at once, not at the next 100 ms poll.
            if (jobs_.count(id) != 0)
                pollPlugins();
        });
        // The future is set after the connection is made, so the finished signal is not missed
        // even if the body has already ended.
        watcher->setFuture(promise->future());
    }
    return accepted;
}

// Ends a job once: presence in the table is the guard, so a second call for the same job returns
// without a second reply. It frees the record's slot, broadcasts the state, answers the deferred
// request if there is one, and removes the job last.
void PluginHost::finishPluginJob(const std::shared_ptr<PluginJob> &job, bool ok, const QString &message)
{
    ControlState &control = runtime_.controlState();
    if (!job || jobs_.count(job->id) == 0)
        return;
    // The job refers to its record weakly. If the instance and its record are already gone, as can
    // happen after a session reload or an audio stop, this part is skipped and the reply is still
    // sent.
    if (const std::shared_ptr<PluginControl> record = job->control.lock()) {
        if (record->running == job) {
            // Given up before its body ended: the body goes on and the thread's one mailbox slot may still
            // hold it, so the record stays taken until it ends. A record the job holds itself (no instance's)
            // takes no more jobs and would only keep the job, and so itself, alive.
            if (!job->finished() && !job->heldControl)
                record->abandoned = job;
            record->running.reset();
        }
        if (record->queued == job)
            record->queued.reset();
    }
    runtime_.broadcast(true);
    QLocalSocket *socket = job->replyConnection;
    // The answer goes only to the connection that asked, and only while it is still the controller
    // under the same ownership. A request deferred at owner generation 3 gets no reply once the
    // generation is 4.
    if (socket && socket == control.controller && job->replyOwnerGeneration == control.ownerGeneration) {
        QJsonObject ack =
            runtime_.controlAck(reply(ok, message), job->replyId, job->replyOwnerGeneration, job->replyFaultEpoch);
        ack.insert(QStringLiteral("committedRevision"), double(control.stateRevision));
        // The kind's extras travel only with a success.
        if (ok)
            addPluginJobExtras(*job, ack);
        runtime_.writeControlPacket(socket, control::packet(ack));
    }
    jobs_.erase(job->id);
}

void PluginHost::addPluginJobExtras(const PluginJob &job, QJsonObject &ack) const
{
    if (job.kind == QLatin1String("duplicateState") || job.kind == QLatin1String("duplicateStored")) {
        ack.insert(QStringLiteral("sessionRevision"), double(runtime_.sessionState().revision));
    } else if (job.kind == QLatin1String("pluginEditor")) {
        const auto found = instances_.find(job.args.value(QLatin1String("id")).toString());
        // If the instance was removed or has been given another control record since, the job's
        // editor data no longer describes it, and the ack goes out without an editor state.
        if (found == instances_.end() || found->second.control != job.control.lock())
            return;
        const PluginInstance &instance = found->second;
        const quint64 session =
            instance.editorSessionPinned ? instance.pinnedEditorSession : sessionGeneration_;
        ack.insert(QStringLiteral("nativeEditorState"),
                   QJsonObject{{"instance", QString::number(instance.serial)},
                               {"session", QString::number(session)},
                               {"generation", job.metadata.value(QLatin1String("editorGeneration"))},
                               {"open", job.metadata.value(QLatin1String("editorOpen"))}});
        // Tells the client that the closed editor belonged to an earlier session: pinned at 4 with
        // the current generation at 5 sets the flag, pinned at 5 does not.
        if (editorClose(job.kind, job.args) && instance.editorSessionPinned
            && instance.pinnedEditorSession != sessionGeneration_)
            ack.insert(QStringLiteral("editorSessionRetired"), true);
    } else if (job.kind == QLatin1String("pluginParameter")) {
        const QJsonValue parameter = job.args.value(QLatin1String("parameter"));
        // Looks up the changed parameter in the values read back with the job, so the ack carries
        // both the requested value and the one reported. If the id is not in the list, none of
        // these keys is added.
        for (const QJsonValue &item : job.metadata.value(QLatin1String("parameters")).toArray()) {
            const QJsonObject entry = item.toObject();
            if (entry.value(QLatin1String("id")) != parameter)
                continue;
            ack.insert(QStringLiteral("parameter"), entry.value(QLatin1String("id")));
            ack.insert(QStringLiteral("requestedValue"), job.args.value(QLatin1String("value")));
            ack.insert(QStringLiteral("value"), entry.value(QLatin1String("value")));
            ack.insert(QStringLiteral("valueSource"), QStringLiteral("controller"));
            ack.insert(QStringLiteral("parameterPending"), entry.value(QLatin1String("pending")));
            break;
        }
    }
}

bool PluginHost::deferPluginJobReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id)
{
    CoreState &core = runtime_.coreState();
    if (!reply.contains(QLatin1String("pendingPluginJob")))
        return false;
    // The id travels as a JSON double, which is exact up to 2^53. A job no longer in the table
    // returns false, and nothing is deferred.
    const auto found = jobs_.find(quint64(reply.value(QLatin1String("pendingPluginJob")).toDouble()));
    if (found == jobs_.end())
        return false;
    PluginJob &job = *found->second;
    job.replyConnection = socket;
    job.replyId = id;
    // Ownership is recorded as it stands at the request; finishPluginJob compares it with the
    // value at completion.
    job.replyOwnerGeneration = runtime_.controlState().ownerGeneration;
    job.replyFaultEpoch = core.runSafety->state().faultEpoch;
    return true;
}

// Launches the waiting job once nothing runs on the record and it is not draining. The job is
// taken out of the queue slot first, so every path from there must either make it the running job
// or finish it; otherwise it would stay in the table with no record pointing to it.
void PluginHost::dispatchPluginCleanup(PluginInstance &instance)
{
    if (runtime_.audioMutationBusy() || !instance.control || instance.control->running || !instance.control->queued
        || instance.control->draining())
        return;
    const std::shared_ptr<PluginJob> job = std::move(instance.control->queued);
    instance.control->queued.reset();
    // The editor may have changed while the job waited, so its identity is checked again right
    // before launch. A close of a pinned editor is compared with the pinned generation, any other
    // job with the current one.
    if (job->args.contains(QLatin1String("expectedEditor"))) {
        const quint64 session = editorClose(job->kind, job->args) && instance.editorSessionPinned
                                    ? instance.pinnedEditorSession
                                    : sessionGeneration_;
        if (!editorMatches(job->args.value(QLatin1String("expectedEditor")), instance.serial, session,
                           instance.metadata)) {
            finishPluginJob(job, false, QStringLiteral("插件编辑器实例已更改，旧关闭或保存操作已取消"));
            return;
        }
    }
    if (launchPluginJob(instance, job)) {
        instance.control->running = job;
        return;
    }
    instance.error = QStringLiteral("排队的插件控制操作未能提交，请稍后重试");
    if (instance.plugin && pluginErrorRequiresCancel(job->kind, instance.plugin->status(), false))
        instance.plugin->requestCancel();
    finishPluginJob(job, false, instance.error);
}

// Takes the first entry anew on each round, since finishing a job erases it from the table and
// would invalidate a held iterator. The local pointer keeps the job alive through that erasure.
void PluginHost::cancelPluginJobs(const QString &message)
{
    while (!jobs_.empty()) {
        const std::shared_ptr<PluginJob> job = jobs_.begin()->second;
        job->cancelled.store(true, std::memory_order_relaxed); // the body reads it at its next check
        finishPluginJob(job, false, message);
        jobs_.erase(job->id); // a job whose finish found it gone still leaves
    }
}

// Drops the instances whose control thread is occupied and keeps the idle ones in the table. A job
// still queued on a kept record is cleared by cancelPluginJobs, which empties the slot. The
// generation advances first, so the old jobs carry an outdated number before anything is torn
// down.
void PluginHost::replacePluginSession()
{
    ++sessionGeneration_;
    releaseRetiringPlugins(true);
    for (auto it = instances_.begin(); it != instances_.end();) {
        if (it->second.control && it->second.control->running) {
            if (it->second.plugin)
                it->second.plugin->requestCancel();
            it = instances_.erase(it);
        } else {
            ++it;
        }
    }
    cancelPluginJobs(QStringLiteral("会话已重新加载，旧插件操作已取消"));
    finishPluginCapture(false, QStringLiteral("会话已重新加载，状态保存已取消"));
}

void PluginHost::stopPlugins()
{
    CoreState &core = runtime_.coreState();
    releaseRetiringPlugins(true);
    // Each worker needs a receipt before the table is cleared, because the instance records that
    // lead to the workers go away with it. A worker without a free slot sets the overflow flag and
    // raises the fault with the exhausted epoch.
    for (const auto &[key, instance] : instances_) {
        if (!instance.control || rememberPluginWorker(instance.control->worker))
            continue;
        retirementOverflow_ = true;
        core.runSafety->modify([](audio::RunSafety::State &s) {
            s.flags |= audio::RunSafety::Fault;
            s.faultEpoch = audio::RunSafety::ExhaustedEpoch;
            return true;
        });
    }
    plugins::closeWorkerReceipts(closeReceipts_);
    ++sessionGeneration_;
    // Cancellation is requested while the table still holds the plug-ins; after clear() they can
    // no longer be reached through it.
    for (const auto &[key, instance] : instances_)
        if (instance.plugin)
            instance.plugin->requestCancel();
    instances_.clear();
    // Deferred replies still go out after the table is cleared, because the connection and reply
    // id are stored in the job.
    cancelPluginJobs(QStringLiteral("音频已停止，插件操作已取消"));
    finishPluginCapture(false, QStringLiteral("音频已停止，状态保存已取消；保留上次成功状态"));
}

} // namespace parv::engine
