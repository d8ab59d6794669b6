// The main-thread side of plug-in jobs: admission onto an instance's control record, launch on its control
// thread, completion with the deferred reply, the queued job's launch, and the wholesale cancellations of a
// session reload and an audio stop. Never blocks: all waiting happens on the control threads.

#include "runtime/Runtime.h"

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

bool editorClose(const QString &kind, const QJsonObject &args)
{
    return kind == QLatin1String("pluginEditor") && args.value(QLatin1String("open")) == QJsonValue(false);
}

bool capturePending(const CoreState &core)
{
    return !core.pluginCaptureKind().isEmpty();
}

QString runningKind(const PluginControl &control)
{
    return control.running ? control.running->kind : QString();
}

} // namespace

bool Runtime::startPluginJob(PluginInstance &instance, const QString &kind, const QJsonObject &args)
{
    CoreState &core = *core_;
    if (audioMutationBusy())
        return false;
    if (kind != QLatin1String("prepare") && instance.plugin && !instance.plugin->controlAvailable()) {
        instance.error = QStringLiteral("插件快照控制未完成；健康音频继续，控制暂不可用，请明确恢复插件");
        return false;
    }
    const bool close = editorClose(kind, args);
    bool queueNow = false;
    if (close && capturePending(core)) {
        if (instance.control && instance.control->queued)
            return false;
        queueNow = true;
    }
    if (!instance.control) {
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
        if (control.running && !close && !saveOverRestart && !queueAfterParameterRefresh(kind, args, running))
            return false;
    }
    auto job = std::make_shared<PluginJob>();
    job->kind = kind;
    job->args = args;
    if (kind == QLatin1String("prepare") && workspacePreparingPlugins())
        job->args.insert(QStringLiteral("workspaceImport"), true);
    job->id = ++core.jobSequence;
    job->sessionGeneration = core.pluginSessionGeneration;
    job->control = instance.control;
    if (instance.control->running || queueNow) {
        instance.control->queued = job;
        core.pluginJobs.emplace(job->id, job);
        return true;
    }
    if (!launchPluginJob(instance, job))
        return false;
    instance.control->running = job;
    instance.error.clear();
    core.pluginJobs.emplace(job->id, job);
    return true;
}

bool Runtime::launchPluginJob(PluginInstance &instance, const std::shared_ptr<PluginJob> &job)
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
    const bool promised = job->kind == QLatin1String("pluginParameter") || job->kind == QLatin1String("parameterRefresh");
    if (promised) {
        inputs.promise = std::make_shared<QPromise<void>>();
        inputs.promise->start();
    }
    const std::shared_ptr<QPromise<void>> promise = inputs.promise;
    const bool accepted =
        instance.control->worker->submit([inputs = std::move(inputs)]() mutable { runPluginJob(inputs); });
    if (accepted && promise) {
        auto *watcher = new QFutureWatcher<void>(this);
        connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, id = job->id] {
            watcher->deleteLater();
            // A finished parameter change is answered at once, not at the next 100 ms poll.
            if (core_->pluginJobs.count(id) != 0)
                pollPlugins();
        });
        watcher->setFuture(promise->future());
    }
    return accepted;
}

void Runtime::finishPluginJob(const std::shared_ptr<PluginJob> &job, bool ok, const QString &message)
{
    CoreState &core = *core_;
    ControlState &control = *control_;
    if (!job || core.pluginJobs.count(job->id) == 0)
        return;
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
    broadcast(true);
    QLocalSocket *socket = job->replyConnection;
    if (socket && socket == control.controller && job->replyOwnerGeneration == control.ownerGeneration) {
        QJsonObject ack = controlAck(reply(ok, message), job->replyId, job->replyOwnerGeneration, job->replyFaultEpoch);
        ack.insert(QStringLiteral("committedRevision"), double(control.stateRevision));
        // The kind's extras travel only with a success.
        if (ok)
            addPluginJobExtras(*job, ack);
        writeControlPacket(socket, control::packet(ack));
    }
    core.pluginJobs.erase(job->id);
}

void Runtime::addPluginJobExtras(const PluginJob &job, QJsonObject &ack) const
{
    const CoreState &core = *core_;
    if (job.kind == QLatin1String("duplicateState") || job.kind == QLatin1String("duplicateStored")) {
        ack.insert(QStringLiteral("sessionRevision"), double(session_->revision));
    } else if (job.kind == QLatin1String("pluginEditor")) {
        const auto found = core.pluginInstances.find(job.args.value(QLatin1String("id")).toString());
        if (found == core.pluginInstances.end() || found->second.control != job.control.lock())
            return;
        const PluginInstance &instance = found->second;
        const quint64 session =
            instance.editorSessionPinned ? instance.pinnedEditorSession : core.pluginSessionGeneration;
        ack.insert(QStringLiteral("nativeEditorState"),
                   QJsonObject{{"instance", QString::number(instance.serial)},
                               {"session", QString::number(session)},
                               {"generation", job.metadata.value(QLatin1String("editorGeneration"))},
                               {"open", job.metadata.value(QLatin1String("editorOpen"))}});
        if (editorClose(job.kind, job.args) && instance.editorSessionPinned
            && instance.pinnedEditorSession != core.pluginSessionGeneration)
            ack.insert(QStringLiteral("editorSessionRetired"), true);
    } else if (job.kind == QLatin1String("pluginParameter")) {
        const QJsonValue parameter = job.args.value(QLatin1String("parameter"));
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

bool Runtime::deferPluginJobReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id)
{
    CoreState &core = *core_;
    if (!reply.contains(QLatin1String("pendingPluginJob")))
        return false;
    const auto found = core.pluginJobs.find(quint64(reply.value(QLatin1String("pendingPluginJob")).toDouble()));
    if (found == core.pluginJobs.end())
        return false;
    PluginJob &job = *found->second;
    job.replyConnection = socket;
    job.replyId = id;
    job.replyOwnerGeneration = control_->ownerGeneration;
    job.replyFaultEpoch = core.runSafety->state().faultEpoch;
    return true;
}

void Runtime::dispatchPluginCleanup(PluginInstance &instance)
{
    CoreState &core = *core_;
    if (audioMutationBusy() || !instance.control || instance.control->running || !instance.control->queued
        || instance.control->draining())
        return;
    const std::shared_ptr<PluginJob> job = std::move(instance.control->queued);
    instance.control->queued.reset();
    if (job->args.contains(QLatin1String("expectedEditor"))) {
        const quint64 session = editorClose(job->kind, job->args) && instance.editorSessionPinned
                                    ? instance.pinnedEditorSession
                                    : core.pluginSessionGeneration;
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

void Runtime::cancelPluginJobs(const QString &message)
{
    CoreState &core = *core_;
    while (!core.pluginJobs.empty()) {
        const std::shared_ptr<PluginJob> job = core.pluginJobs.begin()->second;
        job->cancelled.store(true, std::memory_order_relaxed); // the body reads it at its next check
        finishPluginJob(job, false, message);
        core.pluginJobs.erase(job->id); // a job whose finish found it gone still leaves
    }
}

void Runtime::replacePluginSession()
{
    CoreState &core = *core_;
    ++core.pluginSessionGeneration;
    releaseRetiringPlugins(true);
    for (auto it = core.pluginInstances.begin(); it != core.pluginInstances.end();) {
        if (it->second.control && it->second.control->running) {
            if (it->second.plugin)
                it->second.plugin->requestCancel();
            it = core.pluginInstances.erase(it);
        } else {
            ++it;
        }
    }
    cancelPluginJobs(QStringLiteral("会话已重新加载，旧插件操作已取消"));
    finishPluginCapture(false, QStringLiteral("会话已重新加载，状态保存已取消"));
}

void Runtime::stopPlugins()
{
    CoreState &core = *core_;
    releaseRetiringPlugins(true);
    for (const auto &[key, instance] : core.pluginInstances) {
        if (!instance.control || rememberPluginWorker(instance.control->worker))
            continue;
        core.pluginRetirementOverflow = true;
        core.runSafety->modify([](audio::RunSafety::State &s) {
            s.flags |= audio::RunSafety::Fault;
            s.faultEpoch = audio::RunSafety::ExhaustedEpoch;
            return true;
        });
    }
    plugins::closeWorkerReceipts(core.pluginCloseReceipts);
    ++core.pluginSessionGeneration;
    for (const auto &[key, instance] : core.pluginInstances)
        if (instance.plugin)
            instance.plugin->requestCancel();
    core.pluginInstances.clear();
    cancelPluginJobs(QStringLiteral("音频已停止，插件操作已取消"));
    finishPluginCapture(false, QStringLiteral("音频已停止，状态保存已取消；保留上次成功状态"));
}

} // namespace parv::engine
