// The plug-in state capture: before a workspace save, a scene save, a scene switch or a shutdown, the state of
// every hosted VST3 effect is read, each on its instance's control thread and all side by side, into a copy of
// the document, which becomes the running session once every read succeeded; then the command runs again
// through the dispatcher. Main thread; polled, never waited for.

#include "runtime/PluginCapture.h"

#include "audio/RunSafety.h"
#include "base/Reply.h"
#include "control/ControlFraming.h"
#include "control/ControlState.h"
#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginJobRules.h"
#include "plugins/PluginMetadata.h"
#include "runtime/CoreState.h"
#include "runtime/PluginHost.h"
#include "runtime/SessionState.h"
#include "runtime/SourceTransfer.h"

#include <QJsonArray>
#include <QStringList>
#include <QTimer>

#include <algorithm>

namespace parv::engine {

namespace {

// A capture of 65 or more hosted effects is refused before any read starts; a shutdown goes on
// instead with the last confirmed state.
constexpr std::size_t kMaxTargets = 64;
// Spent once 3000 ms have passed: the poll tests with >=, and finishPluginCapture starts no
// further write after 2999 ms, so the two agree on the boundary.
constexpr qint64 kShutdownBudgetMs = 3000;
// Counted from the creation of the capture and not restarted, so the reads, the scene write and a
// scene's second write share it.
constexpr qint64 kCaptureDeadlineMs = 60000;

const QString kShutdown = QStringLiteral("shutdown");

// capture_ can also hold kinds of work that belong elsewhere; the poll and the finish use this
// test to leave those untouched.
bool ownsCommand(const QString &command)
{
    static const QStringList commands{QStringLiteral("sessionCapture"), QStringLiteral("sceneSave"),
                                      QStringLiteral("scene"), kShutdown};
    return commands.contains(command);
}

// The arguments must be exactly one string "name" from the list, compared with case; a further key
// makes them invalid.
bool validScene(const QJsonObject &args)
{
    static const QStringList scenes{QStringLiteral("workspace"), QStringLiteral("singing"), QStringLiteral("chat"),
                                    QStringLiteral("gaming"),    QStringLiteral("sales"),   QStringLiteral("radio")};
    return args.size() == 1 && args.value(QLatin1String("name")).isString()
           && scenes.contains(args.value(QLatin1String("name")).toString());
}

// A record without a control has had no job yet, so it counts as idle.
bool instanceBusy(const Runtime::PluginInstance &instance)
{
    return instance.control && instance.control->busyForChange();
}

// The hosted VST3 effects of the document: channels, then sends, then mixes, each chain in order.
std::vector<PluginCapture::Target> captureTargets(const QJsonObject &document,
                                                  const std::map<QString, Runtime::PluginInstance> &instances)
{
    std::vector<PluginCapture::Target> targets;
    for (const char *owners : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : document.value(QLatin1String(owners)).toArray()) {
            for (const QJsonValue &value : owner.toObject().value(QLatin1String("effects")).toArray()) {
                const QJsonObject effect = value.toObject();
                if (effect.value(QLatin1String("type")) != QLatin1String("vst3"))
                    continue;
                const QString id = effect.value(QLatin1String("id")).toString();
                const auto found = instances.find(id);
                // An effect without a live plug-in has nothing to read and keeps the state its
                // document entry already holds. The serial is noted so that a record replaced
                // under the same id is recognised later.
                if (found != instances.end() && found->second.plugin)
                    targets.push_back({id, found->second.control, found->second.serial});
            }
        }
    }
    return targets;
}

} // namespace

QString joinCaptureWarning(const QString &warning, const QString &message)
{
    if (warning.isEmpty())
        return message.isEmpty() ? QStringLiteral("未捕获新的插件状态；保留最近确认状态") : message;
    // The test is for a substring: "A" joined with "B" gives "A；B", and joining "A" again changes
    // nothing.
    if (message.isEmpty() || warning.contains(message))
        return warning;
    return warning + QStringLiteral("；") + message;
}

// Returns either the final reply, when everything ended within the call, or a
// "pendingPluginCapture" id, which deferPluginCaptureReply uses to park the request until
// finishPluginCapture answers it.
QJsonObject PluginHost::capturePlugins(const QString &op, const QJsonObject &args)
{
    CoreState &core = runtime_.coreState();
    const bool shutdown = op == kShutdown;
    // Just a shutdown gets past a pending capture or scene write; it joins or cancels the capture
    // below.
    if (!shutdown && (capture_ || sceneStorePending()))
        return reply(false, QStringLiteral("插件状态保存尚未完成，请勿重复保存"));
    if (op == QLatin1String("scene")) {
        if (!validScene(args))
            return reply(false, QStringLiteral("场景保存目标无效"));
        // Choosing the scene that is already active succeeds at once, with no read and no write.
        if (args.value(QLatin1String("name")).toString() == core.activeScene)
            return reply(true, QString());
    } else if (!args.isEmpty()) {
        return reply(false, QStringLiteral("保存状态不接受额外参数"));
    }
    if (capture_) {
        // A second shutdown gets the first one's id, so both requests wait on the same capture.
        if (capture_->command == kShutdown)
            return {{"ok", true}, {"pendingPluginCapture", double(capture_->id)}};
        // Ending the old capture as failed answers its waiters before the shutdown takes its
        // place.
        finishPluginCapture(false, QStringLiteral("退出已取消未完成的保存；保留最近确认状态"));
        capture_.reset(); // a kind this capture does not own leaves with it
    }
    const bool storeBusy = sceneStorePending();
    bool busy = false;
    for (const auto &[key, instance] : instances_) {
        if (!instanceBusy(instance))
            continue;
        // A state read beside an unfinished control operation could be outdated, so a save is
        // refused. A shutdown notes it and falls back to the last confirmed state further down.
        if (!shutdown)
            return reply(false, QStringLiteral("插件控制操作尚未结束，未保存过期状态；请稍后重试"));
        busy = true;
        break;
    }

    // The capture works on its own copy of the session model; the reads are merged there and the
    // running session stays as it is until all of them succeeded.
    const std::shared_ptr<PluginCapture> capture = newPluginCapture(op, args, runtime_.sessionState().model);
    capture->workspaceRouting = runtime_.workspaceRouting();
    capture->targets = captureTargets(capture->document.document(), instances_);

    // With nothing to read, the command runs at once, and captureDone_ is raised just around that
    // nested call. A shutdown takes the long way even with no targets, because finishPluginCapture
    // also starts its scene write.
    if (capture->targets.empty() && !shutdown) {
        captureDone_ = true;
        QJsonObject answer = runtime_.command(op, args);
        captureDone_ = false;
        if (op == QLatin1String("sessionCapture")) {
            runtime_.broadcast(true);
            // Read after the broadcast, so the answer carries the revision that stands once the
            // broadcast is done.
            answer.insert(QStringLiteral("committedRevision"), double(runtime_.controlState().stateRevision));
        }
        return answer;
    }
    if (capture->targets.size() > kMaxTargets && !shutdown)
        return reply(false, QStringLiteral("插件状态捕获超过实例上限"));

    // Must be set before either call below, since both find their work through capture_.
    capture_ = capture;
    // Keeps the delayed scene save from firing in the middle of the capture; finishPluginCapture
    // starts the timer again when it commits or fails.
    core.sceneSaveTimer->stop();
    if (shutdown && (storeBusy || busy || capture->targets.size() > kMaxTargets))
        finishPluginCapture(false, QStringLiteral("插件控制或保存仍忙；已保留最近确认状态"));
    else
        pollPluginCapture();
    // The capture ended inside the call above. The local pointer still holds the record, and its
    // reply is the final answer.
    if (capture_ != capture)
        return capture->reply;
    runtime_.broadcast(true);
    return {{"ok", true}, {"pendingPluginCapture", double(capture->id)}};
}

// Stamps the capture with the session generation, session revision and routing revision of this
// moment; the poll compares them to notice that the reads no longer fit the session.
std::shared_ptr<PluginCapture> PluginHost::newPluginCapture(const QString &command, const QJsonObject &args,
                                                         const SessionModel &document)
{
    CoreState &core = runtime_.coreState();
    auto capture = std::make_shared<PluginCapture>();
    capture->id = ++core.jobSequence;
    capture->pluginGeneration = sessionGeneration_;
    capture->sessionRevision = runtime_.sessionState().revision;
    capture->command = command;
    capture->arguments = args;
    capture->document = document;
    capture->routingRevision = core.routingRevision;
    return capture;
}

// Does one step per call and returns without waiting: it checks that the capture still fits,
// collects finished reads, or starts them. The guards come in a fixed order, and the ones that
// fail end the capture through finishPluginCapture.
void PluginHost::pollPluginCapture()
{
    CoreState &core = runtime_.coreState();
    // A local share keeps the record alive when finishPluginCapture clears capture_ during this
    // call.
    const std::shared_ptr<PluginCapture> capture = capture_;
    if (capture && sourceTransferKind(capture->command)) {
        pollSourceTransfer();
        return;
    }
    if (!capture || !ownsCommand(capture->command))
        return;
    // Tested before the wait for an audio change, so such a change cannot hold a shutdown beyond
    // its budget.
    if (capture->command == kShutdown && capture->elapsedMs() >= kShutdownBudgetMs) {
        finishPluginCapture(false, QStringLiteral("退出保存已达到 3 秒预算；保留最近确认状态"));
        return;
    }
    if (runtime_.audioMutationBusy())
        return;
    // An edit that moves the revision from 12 to 13 leaves reads that belong to a document no
    // longer current. The rerun after a scene switch has no reads left and waits just for its
    // write, so later edits do not end it.
    if (capture->pluginGeneration != sessionGeneration_
        || (!capture->rerun && capture->sessionRevision != runtime_.sessionState().revision)) {
        finishPluginCapture(false, QStringLiteral("会话在捕获期间已更改，未保存旧插件状态"));
        return;
    }
    // Only a workspace save exports the routing beside the document, so only there would a routing
    // change mix two moments in one export.
    if (capture->command == QLatin1String("sessionCapture")
        && (capture->routingRevision != core.routingRevision
            || capture->workspaceRouting != runtime_.workspaceRouting())) {
        finishPluginCapture(false, QStringLiteral("设备或监听配置在捕获期间已更改，未导出不一致的工作区"));
        return;
    }
    if (capture->elapsedMs() > kCaptureDeadlineMs) {
        finishPluginCapture(false, QStringLiteral("插件状态捕获超时，保留上次成功状态"));
        return;
    }
    // Once a write is attached, the reads are committed or given up, and the remaining steps no
    // longer apply.
    if (capture->store) {
        if (capture->store->done.load(std::memory_order_acquire)) { // ok and message are final after it
            ++core.storeWrites; // the pool wrote the store: the scenes block reads it again
            finishPluginCapture(capture->store->ok, capture->store->message);
        }
        return;
    }
    // Each target must still be the same record on the same control. The control is compared only
    // when one is known. The instances_.at calls below rely on every id having been found here.
    for (const PluginCapture::Target &target : capture->targets) {
        const auto found = instances_.find(target.id);
        if (found == instances_.end() || found->second.serial != target.serial
            || (target.control && found->second.control != target.control)) {
            finishPluginCapture(false, QStringLiteral("插件实例已替换，旧状态未提交"));
            return;
        }
    }
    // Finished reads are taken in target order; the first that failed ends the capture with nothing applied.
    for (std::size_t i = 0; i < capture->started; ++i) {
        const QString id = capture->targets[i].id;
        // A collected job is erased from the map, so a missing entry means already taken. An
        // unfinished one is skipped and does not hold back the targets after it.
        const auto running = capture->jobs.find(id);
        if (running == capture->jobs.end() || !running->second->finished())
            continue;
        const std::shared_ptr<PluginJob> job = running->second;
        PluginInstance &instance = instances_.at(id);
        const bool cancelled = job->cancelled.load(std::memory_order_relaxed);
        // A cancelled job counts as failed even if its body reported success.
        if (!job->ok || cancelled) {
            instance.error = cancelled ? QStringLiteral("插件操作已取消，保留上次成功状态") : job->error;
            if (instance.plugin && instance.plugin->status() != plugins::PluginStatus::Ready
                && pluginErrorRequiresCancel(QStringLiteral("captureState"), instance.plugin->status(), false))
                instance.plugin->requestCancel();
            finishPluginCapture(false, instance.error.isEmpty() ? QStringLiteral("插件状态捕获失败，保留上次成功状态")
                                                                : instance.error);
            return;
        }
        // The new state goes into a copy of the effect; the instance's own record changes only
        // when the whole capture is committed.
        QJsonObject effect = instance.effect;
        effect.insert(QStringLiteral("state"), job->state);
        effect.insert(QStringLiteral("latencyFrames"), double(job->latencyFrames));
        effect.insert(QStringLiteral("tailFrames"), double(job->tailFrames));
        effect.insert(QStringLiteral("values"), storedValues(job->metadata));
        QString message;
        // The update is built from the capture's document, so each target adds to what the targets
        // before it wrote. A refusal drops the copy and leaves the session alone.
        if (!capture->document.apply(QStringLiteral("effect.update"),
                                     updateArguments(capture->document.document(), id, effect), message)) {
            finishPluginCapture(false, message);
            return;
        }
        capture->captured[id] = effect;
        capture->capturedMetadata[id] = job->metadata;
        // Erased before the job is finished, so that a capture ended from within finishPluginJob
        // does not finish the same job twice.
        capture->jobs.erase(running);
        capture->currentJob = capture->jobs.empty() ? nullptr : capture->jobs.begin()->second;
        finishPluginJob(job, true, QString());
        // Finishing a job can end or replace the capture; going on would then work on a record
        // that is no longer current.
        if (capture_ != capture)
            return;
    }
    // All reads were started. The capture succeeds when the last job has left the map; until then
    // the next poll looks again.
    if (capture->started >= capture->targets.size()) {
        if (capture->jobs.empty())
            finishPluginCapture(true, QString());
        return;
    }
    // Each instance reads on its own control thread, so every read starts now.
    for (; capture->started < capture->targets.size(); ++capture->started) {
        PluginCapture::Target &next = capture->targets[capture->started];
        PluginInstance &instance = instances_.at(next.id);
        // If the third of five reads cannot start, the first two are already in the map, and
        // finishPluginCapture cancels them.
        if (!startPluginJob(instance, QStringLiteral("captureState"), {})) {
            finishPluginCapture(false, QStringLiteral("插件状态捕获繁忙，保留上次成功状态"));
            return;
        }
        // The job just started is the queued one if there is one, since an earlier job may still
        // hold the running place.
        capture->jobs[next.id] = instance.control->queued ? instance.control->queued : instance.control->running;
        // The record may have got its control from this very job; noting it lets later polls
        // detect a replaced one.
        next.control = instance.control;
    }
    capture->currentJob = capture->jobs.empty() ? nullptr : capture->jobs.begin()->second;
}

// Can run more than once for one capture. The first success commits the reads and starts the scene
// write, then returns with the capture still pending; the poll calls again with the result of the
// write, and only then is the command run and answered. A failure goes straight to the answer,
// except for a shutdown, which carries on with a warning.
void PluginHost::finishPluginCapture(bool ok, const QString &message)
{
    CoreState &core = runtime_.coreState();
    ControlState &control = runtime_.controlState();
    const std::shared_ptr<PluginCapture> capture = capture_;
    if (capture && sourceTransferKind(capture->command)) {
        finishSourceTransfer(ok, message);
        return;
    }
    if (!capture || !ownsCommand(capture->command))
        return;
    if (ok && runtime_.audioMutationBusy())
        return; // the poll comes back once the change is done
    QString text = message;
    // A waiter counts only while its socket exists, is still the controller and the ownership has
    // not changed since the request.
    const auto alive = [&control](const PluginCapture::Waiter &waiter) {
        return waiter.client && waiter.client == control.controller && waiter.ownerGeneration == control.ownerGeneration;
    };
    // The empty test matters because none_of is true for an empty list: a capture that ends before
    // any request was parked is not withdrawn. With two waiters, one live one is enough to go on.
    const bool withdrawn =
        !capture->waiting.empty() && std::none_of(capture->waiting.begin(), capture->waiting.end(), alive);
    if (withdrawn) {
        text = QStringLiteral("插件状态保存期间控制连接已失效，未继续执行后续操作");
        ok = false;
    }
    capture->currentJob.reset();
    // Moved out first, so that a nested finish finds no jobs to end again. All are then marked
    // cancelled before the first is finished, which lets the reads wind down side by side.
    const std::map<QString, std::shared_ptr<PluginJob>> jobs = std::exchange(capture->jobs, {});
    for (const auto &[id, job] : jobs)
        job->cancelled.store(true, std::memory_order_relaxed); // the bodies read it at their next check
    for (const auto &[id, job] : jobs) {
        finishPluginJob(job, false, text);
        if (capture_ != capture)
            return;
    }

    bool storeCommand = capture->command != QLatin1String("sessionCapture");
    // Skipped on the later call that brings the result of the write, since the reads were
    // committed by then.
    if (ok && !capture->applied) {
        // Kept to put the whole table back if the session refuses the new document, because the
        // records are changed before it is configured.
        const std::map<QString, PluginInstance> instances = instances_;
        const QJsonObject previous = runtime_.sessionState().model.document();
        for (const auto &[id, effect] : capture->captured) {
            const auto found = instances_.find(id);
            if (found == instances_.end())
                continue;
            found->second.effect = effect;
            found->second.metadata = capture->capturedMetadata[id];
        }
        QString error;
        const bool configured = capture->captured.empty()
                                || runtime_.configureSession(capture->document, error, false, true, false, {}, false, false);
        // Configuring the session can replace the capture or the session itself; the result then
        // belongs to neither.
        if (capture_ != capture || sessionGeneration_ != capture->pluginGeneration)
            return;
        if (!configured) {
            instances_ = instances;
            text = error;
            ok = false;
        } else {
            if (!capture->captured.empty())
                runtime_.rememberSession(previous);
            capture->applied = true;
            // Taken anew, or the poll would mistake the capture's own commit for an edit from
            // outside and end it.
            capture->sessionRevision = runtime_.sessionState().revision;
            runtime_.startSceneSaveTimer();
            if (storeCommand) {
                if (startPluginSceneStore(capture))
                    return;
                text = QStringLiteral("场景后台保存繁忙，未确认保存成功");
                ok = false;
            }
        }
    }
    if (!ok) {
        // A shutdown whose save failed turns into a success with a warning. The partial reads are
        // dropped, and the document and stamps are taken from the running session, so the poll
        // accepts the capture while a last write is under way.
        if (capture->command == kShutdown && !withdrawn && !core.audioStopping) {
            capture->stateUnsaved = true;
            capture->warning = joinCaptureWarning(capture->warning, text);
            capture->applied = true;
            capture->captured.clear();
            capture->capturedMetadata.clear();
            capture->targets.clear();
            capture->document = runtime_.sessionState().model;
            capture->pluginGeneration = sessionGeneration_;
            capture->sessionRevision = runtime_.sessionState().revision;
            ok = true;
            text.clear();
            // One last write is tried if none was attached yet and time is left. A scene write
            // already under way is joined instead of starting a second. Whatever its result,
            // stateUnsaved stays set, so the answer still carries the warning.
            if (!capture->store && capture->elapsedMs() <= kShutdownBudgetMs - 1 && !runtime_.audioMutationBusy()) {
                if (sceneStorePending()) {
                    capture->store = sceneStore_;
                    return;
                }
                if (startPluginSceneStore(capture))
                    return;
            }
        } else if (!capture->rerun) {
            runtime_.startSceneSaveTimer();
        }
    }

    // Release and reply.
    capture_.reset();
    QJsonObject answer = reply(ok, text);
    // The capture is released before the command runs again, since a command that met it as
    // pending would be refused.
    if (ok && !capture->rerun && !withdrawn) {
        captureDone_ = true;
        sceneAlreadyStored_ = capture->store || capture->stateUnsaved;
        answer = runtime_.command(capture->command, capture->arguments);
        captureDone_ = false;
        sceneAlreadyStored_ = false;
        if (answer.value(QLatin1String("ok")).toBool() && capture->command == QLatin1String("scene")) {
            // The new active scene is stored too before the switch is answered.
            capture->rerun = true;
            // The switch changed the session, so the stamps are renewed. The old write is dropped
            // so that the poll waits for the new one, and the parked requests stay on the list
            // until it is done.
            capture->pluginGeneration = sessionGeneration_;
            capture->sessionRevision = runtime_.sessionState().revision;
            capture->targets.clear();
            capture->store.reset();
            capture_ = capture;
            if (startPluginSceneStore(capture))
                return;
            // The switch itself stays in force here; just the answer reports that its write did
            // not start.
            capture_.reset();
            answer = reply(false, QStringLiteral("新场景已应用，但后台保存未提交"));
        }
    }
    // A shutdown that ran out of time during the reads answers ok and accepted, with stateSaved
    // false and the collected failures as its warning.
    if (capture->command == kShutdown && answer.value(QLatin1String("ok")).toBool()) {
        answer.insert(QStringLiteral("accepted"), true);
        answer.insert(QStringLiteral("stateSaved"), !capture->stateUnsaved);
        if (capture->stateUnsaved)
            answer.insert(QStringLiteral("warning"), QStringLiteral("退出继续；未确认保存最新插件状态：") + capture->warning);
    }
    core.statusError = answer.value(QLatin1String("ok")).toBool() ? QString() : answer.value(QLatin1String("error")).toString();
    for (auto &[key, instance] : instances_)
        dispatchPluginCleanup(instance);
    runtime_.broadcast(true);
    answer.insert(QStringLiteral("committedRevision"), double(control.stateRevision));
    // Kept for capturePlugins, which returns it when the capture ended within its own call and no
    // request was parked yet.
    capture->reply = answer;
    // Every request that waits for this capture gets its own acknowledgement.
    for (const PluginCapture::Waiter &waiter : capture->waiting)
        if (alive(waiter))
            runtime_.writeControlPacket(waiter.client,
                               control::packet(runtime_.controlAck(answer, waiter.requestId, waiter.ownerGeneration,
                                                          waiter.faultEpoch)));
}

// Returns true when the request was parked and finishPluginCapture will answer it. The id must
// match the current capture, so a reply from an ended one is not put on another's list. The owner
// generation is noted now and compared at the end.
bool PluginHost::deferPluginCaptureReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id)
{
    CoreState &core = runtime_.coreState();
    if (!reply.contains(QLatin1String("pendingPluginCapture")) || !capture_
        || quint64(reply.value(QLatin1String("pendingPluginCapture")).toDouble()) != capture_->id)
        return false;
    capture_->waiting.push_back(
        {socket, id, runtime_.controlState().ownerGeneration, quint32(core.runSafety->state().faultEpoch)});
    return true;
}

} // namespace parv::engine
