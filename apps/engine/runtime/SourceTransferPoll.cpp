// A two-phase session change driven to its end: the affected plug-ins' states are read into the proposed
// document, fresh instances are prepared from them and must report exactly the captured values, and only then
// are document and instances (and, for the guarded unmute, the microphone) made current together; any failure
// leaves all of them as they were. Main thread; one step per call, never waits for a control thread.

#include "runtime/PluginHost.h"

#include "audio/RunSafety.h"
#include "base/Reply.h"
#include "control/ControlFraming.h"
#include "control/ControlState.h"
#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginHealth.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginMetadata.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/SessionState.h"
#include "runtime/SourceTransfer.h"

#include <QTimer>

#include <chrono>

namespace parv::engine {

namespace {

using plugins::PluginStatus;

const QString kPrivacyRecover = QStringLiteral("micPrivacyRecover");

// The reply binding of a transfer: its one waiting request, once the start's reply was deferred.
const PluginCapture::Waiter *waiter(const PluginCapture &capture)
{
    return capture.waiting.empty() ? nullptr : &capture.waiting.front();
}

// The controller the change was asked by is still the one connected.
bool sameController(const PluginCapture &capture, const ControlState &control)
{
    const PluginCapture::Waiter *w = waiter(capture);
    return !w || w->ownerGeneration == 0
           || (w->ownerGeneration == control.ownerGeneration && w->client.data() == control.controller.data());
}

bool ready(const Runtime::PluginInstance &record)
{
    return record.plugin && record.control && !record.control->busy()
           && record.plugin->controlAvailable() && record.error.isEmpty() && !record.disabled
           && !runSafetyFaulted(record.runSafety.get()) && playingStatus(record.plugin->status());
}

// A job of the transfer is still on this control record.
bool runsTransferJob(const std::map<QString, std::shared_ptr<PluginJob>> &jobs,
                     const std::shared_ptr<PluginControl> &control)
{
    if (!control)
        return false;
    for (const auto &[key, job] : jobs)
        if (job->control.lock() == control)
            return true;
    return false;
}

} // namespace

bool sourceTransferKind(const QString &command)
{
    return command == u"sourceTransfer" || command == u"sessionRemoval" || command == kPrivacyRecover;
}

void PluginHost::pollSourceTransfer()
{
    CoreState &core = runtime_.coreState();
    const std::shared_ptr<PluginCapture> capture = capture_;
    if (!capture || !transfer_ || !sourceTransferKind(capture->command))
        return;
    SourceTransfer &transfer = *transfer_;
    if (std::chrono::steady_clock::now() >= transfer.deadline) {
        finishSourceTransfer(false, QStringLiteral("音源转移准备超时，原配置保持不变"));
        return;
    }
    if (runtime_.audioMutationBusy())
        return;
    const ControlState &control = runtime_.controlState();
    if (capture->pluginGeneration != sessionGeneration_ || capture->sessionRevision != runtime_.sessionState().revision
        || transfer.routingRevision != core.routingRevision || transfer.audioGeneration != core.audioGeneration
        || transfer.gateToken != core.runSafety->state().gateToken || !sameController(*capture, control)) {
        finishSourceTransfer(false, QStringLiteral("转移期间连接、配置或安全状态已更改，未应用旧结果"));
        return;
    }
    for (std::size_t i = 0; i < transfer.routes.size(); ++i)
        if (!(transfer.routes[i] == SourceTransfer::route(core.effectRoutes[i]))) {
            finishSourceTransfer(false, QStringLiteral("音效播放路径在转移准备期间改变，请重新转移；当前播放保持不变"));
            return;
        }
    const bool privacyCommand = capture->command == kPrivacyRecover;
    if (privacyCommand
        && (transfer.ownerGeneration != control.ownerGeneration || !control.controller || !core.settings.micMuted
            || core.settings.emergency)) {
        finishSourceTransfer(false, QStringLiteral("麦克风隐私状态已改变，旧解除静音准备已取消"));
        return;
    }
    for (const auto &[key, plugin] : transfer.plugins) {
        const auto found = instances_.find(key);
        const PluginInstance *record = found == instances_.end() ? nullptr : &found->second;
        const bool privacy = privacyCommand || transfer.privacyCaptures.contains(key);
        const plugins::PluginSnapshot s = plugin->snapshot();
        const bool acceptable = privacy ? s.status == PluginStatus::HistoryInvalidated : playingStatus(s.status);
        if (!record || record->plugin != plugin || plugin->streamGeneration() != transfer.streamGenerations[key]
            || s.parameterRevision != transfer.parameterRevisions[key] || !acceptable || !plugin->controlAvailable()
            || (!transfer.privacyCaptures.contains(key) && !record->error.isEmpty())
            || hardFaultStatus(s.faultStatus) || record->disabled || runSafetyFaulted(record->runSafety.get())) {
            finishSourceTransfer(false, QStringLiteral("准备期间插件实例、参数或安全状态已改变，原配置保持不变：") + key);
            return;
        }
    }
    if (!sourceTransferStep(transfer, capture))
        return;
    if (!transfer.jobs.empty() && !transferTimer_->isActive())
        transferTimer_->start();
}

// Takes the finished jobs in key order, switches phase, commits at the end and starts the next jobs. False
// when the transfer ended.
bool PluginHost::sourceTransferStep(SourceTransfer &transfer, const std::shared_ptr<PluginCapture> &capture)
{
    const std::map<QString, std::shared_ptr<PluginJob>> jobs = transfer.jobs;
    for (const auto &[key, job] : jobs) {
        if (!job->finished())
            continue;
        if (!takeTransferJob(transfer, capture, key, job))
            return false;
        transfer.jobs.erase(key);
        finishPluginJob(job, true, QString());
        if (capture_ != capture)
            return false;
    }
    capture->currentJob = transfer.jobs.empty() ? nullptr : transfer.jobs.begin()->second;
    if (!transfer.preparing && capture->started == capture->targets.size() && transfer.jobs.empty()) {
        transfer.preparing = true;
        capture->started = 0;
    }
    if (transfer.preparing && capture->started == std::size_t(transfer.prepareOrder.size()) && transfer.jobs.empty()) {
        finishSourceTransfer(true, QString());
        return false;
    }
    const bool privacyCommand = capture->command == kPrivacyRecover;
    // Every instance has a control thread of its own: the phase's jobs all run side by side, and the commit
    // still waits for the last of them.
    const std::size_t limit = transfer.preparing ? std::size_t(transfer.prepareOrder.size()) : capture->targets.size();
    while (capture->started < limit) {
        QString key;
        PluginInstance *record = nullptr;
        bool started = false;
        if (!transfer.preparing) {
            PluginCapture::Target &target = capture->targets[capture->started];
            key = target.id;
            record = &instances_.at(key);
            if (runsTransferJob(transfer.jobs, record->control))
                break; // a record sharing a control thread waits for its turn
            const bool privacy = privacyCommand || transfer.privacyCaptures.contains(key);
            started = startPluginJob(*record, privacy ? QStringLiteral("privacyState") : QStringLiteral("transferState"),
                                     {});
            if (!started) {
                finishSourceTransfer(false, QStringLiteral("受影响插件状态捕获繁忙，原配置保持不变：") + key);
                return false;
            }
            target.control = record->control;
        } else {
            key = transfer.prepareOrder.at(qsizetype(capture->started));
            record = &transfer.preparedInstances.at(key);
            if (runsTransferJob(transfer.jobs, record->control))
                break;
            auto captured = capture->captured.find(key);
            if (captured == capture->captured.end())
                captured = capture->captured.find(record->instanceId);
            if (captured != capture->captured.end())
                record->effect = captured->second;
            started = startPluginJob(*record, QStringLiteral("prepare"), {{"sourceTransfer", true}});
            if (!started) {
                finishSourceTransfer(false, QStringLiteral("独立插件准备容量不足，原配置保持不变：") + key);
                return false;
            }
        }
        const std::shared_ptr<PluginJob> job = record->control->queued ? record->control->queued : record->control->running;
        transfer.jobs[key] = job;
        if (!capture->currentJob)
            capture->currentJob = job;
        ++capture->started;
    }
    return true;
}

// One finished job of the transfer: a captured state goes into the proposed document, a prepared instance is
// taken when it reports exactly the captured values. False when it ended the transfer.
bool PluginHost::takeTransferJob(SourceTransfer &transfer, const std::shared_ptr<PluginCapture> &capture,
                              const QString &key, const std::shared_ptr<PluginJob> &job)
{
    if (!job->ok || job->cancelled.load(std::memory_order_relaxed)) {
        finishSourceTransfer(false, !job->error.isEmpty()
                                        ? job->error
                                        : QStringLiteral("音源转移插件准备失败，原配置保持不变：") + key);
        return false;
    }
    QJsonObject values;
    QString message;
    if (!transfer.preparing) {
        if (!parameterObservations(job->metadata, values, message, QJsonValue(QJsonValue::Undefined))) {
            finishSourceTransfer(false, message);
            return false;
        }
        const PluginInstance &record = instances_.at(key);
        QJsonObject effect = record.effect;
        effect.insert(QStringLiteral("state"), job->state);
        effect.insert(QStringLiteral("values"), values);
        effect.insert(QStringLiteral("latencyFrames"), double(job->latencyFrames));
        effect.insert(QStringLiteral("tailFrames"), double(job->tailFrames));
        const bool copy = !record.instanceId.isEmpty() && record.instanceId != key;
        if (!(capture->command == kPrivacyRecover && copy)
            && !capture->document.apply(QStringLiteral("effect.update"),
                                        updateArguments(capture->document.document(), key, effect), message)) {
            finishSourceTransfer(false, message);
            return false;
        }
        capture->captured[key] = effect;
        capture->capturedMetadata[key] = job->metadata;
        return true;
    }
    PluginInstance &record = transfer.preparedInstances.at(key);
    const bool observed = parameterObservations(job->metadata, values, message, QJsonValue(QJsonValue::Undefined));
    if (!job->prepared || !observed || values != record.effect.value(QLatin1String("values")).toObject()
        || !playingStatus(job->prepared->status())) {
        finishSourceTransfer(false, !observed && !message.isEmpty()
                                        ? message
                                        : QStringLiteral("独立插件未恢复相同参数，原配置保持不变：") + key);
        return false;
    }
    record.plugin = job->prepared;
    record.editorSessionPinned = false;
    record.metadata = job->metadata;
    record.runSafety = job->runSafety;
    record.disabled = job->runSafetyRefused;
    record.control->plugin = job->prepared;
    if (record.runSafety && !record.runSafety->acceptRecovery(message)) {
        finishSourceTransfer(false, message);
        return false;
    }
    return true;
}

void PluginHost::finishSourceTransfer(bool ok, const QString &message)
{
    CoreState &core = runtime_.coreState();
    ControlState &control = runtime_.controlState();
    const std::shared_ptr<PluginCapture> capture = capture_;
    if (!capture || !sourceTransferKind(capture->command))
        return;
    transferTimer_->stop();
    QString text = message;
    const bool withdrawn = !sameController(*capture, control);
    if (withdrawn) {
        text = QStringLiteral("音源转移期间控制连接已失效，未应用结果");
        ok = false;
    }
    capture->currentJob.reset();
    if (transfer_) {
        const std::map<QString, std::shared_ptr<PluginJob>> jobs = std::move(transfer_->jobs);
        transfer_->jobs.clear();
        for (const auto &[key, job] : jobs)
            job->cancelled.store(true, std::memory_order_relaxed); // the bodies read it at their next check
        for (const auto &[key, job] : jobs) {
            finishPluginJob(job, false, text);
            if (capture_ != capture)
                return;
        }
    }

    bool committed = false;
    if (ok && !transfer_) {
        committed = true; // nothing to apply
    } else if (ok && !(committed = commitSourceTransfer(*transfer_, capture, text))) {
        if (capture_ != capture)
            return;
    }
    transfer_.reset();
    capture_.reset();
    for (auto &[key, instance] : instances_)
        dispatchPluginCleanup(instance);

    QJsonObject answer = reply(committed, committed ? QString() : text);
    if (committed) {
        answer.insert(QStringLiteral("schemaVersion"), 5);
        answer.insert(QStringLiteral("sessionRevision"), double(runtime_.sessionState().revision));
        answer.insert(QStringLiteral("document"), runtime_.sessionState().model.document());
        core.statusError.clear();
    } else {
        core.statusError = text;
    }
    runtime_.broadcast(true);
    answer.insert(QStringLiteral("committedRevision"), double(control.stateRevision));
    capture->reply = answer;
    if (withdrawn)
        return;
    for (const PluginCapture::Waiter &w : capture->waiting)
        if (w.client && w.client == control.controller && w.ownerGeneration == control.ownerGeneration)
            runtime_.writeControlPacket(
                w.client, control::packet(runtime_.controlAck(answer, w.requestId, w.ownerGeneration, w.faultEpoch)));
}

// Document and prepared instances become current together, or not at all. False with the message when the
// change is not committed; the caller checks whether the capture is still the pending one.
bool PluginHost::commitSourceTransfer(SourceTransfer &transfer, const std::shared_ptr<PluginCapture> &capture,
                                   QString &message)
{
    for (const auto &[key, record] : transfer.preparedInstances)
        if (!ready(record)) {
            message = QStringLiteral("准备完成的插件在提交前失去就绪状态，原配置与麦克风静音保持不变：") + key;
            return false;
        }
    std::map<QString, PluginInstance> instances = instances_;
    const QJsonObject previous = runtime_.sessionState().model.document();
    for (const auto &[key, record] : transfer.preparedInstances)
        instances_[key] = record;
    const QString &command = capture->command;
    const bool configured =
        runtime_.configureSession(capture->document, message, false, true, command == u"sourceTransfer",
                                  transfer.affectedMixGraphIds, false, transfer.plainRemoval);
    const bool mirrored = !configured || command != u"sessionRemoval" || runtime_.mirrorSessionSettings(message);
    const bool completed = !configured || command != kPrivacyRecover || runtime_.completeMicPrivacyRecovery(message);
    if (capture_ != capture)
        return false;
    if (!configured) {
        instances_ = instances;
        return false;
    }
    // The records the prepared ones replaced were out of the table before the swap: the new graph still fades
    // their instances over to the prepared ones.
    holdReleasedPlugins(instances);
    // The new graph plays the new instances: they stay in the table, supervised, whatever else failed.
    if (!mirrored)
        return false;
    runtime_.rememberSession(previous);
    runtime_.startSceneSaveTimer();
    return completed;
}

} // namespace parv::engine
