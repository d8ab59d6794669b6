// The duplicate of a VST3 effect: its copy carries a state known to be good, taken from the live instance or
// read back from the stored one in a plug-in job; the document edit is applied only when that job succeeded
// and nothing it depended on changed meanwhile. Main thread.

#include "runtime/PluginHost.h"

#include "base/Reply.h"
#include "plugins/PluginDescription.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginJobRules.h"
#include "plugins/PluginMetadata.h"
#include "runtime/CoreState.h"
#include "runtime/PluginScanControl.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"

#include <QFileInfo>
#include <QJsonArray>

namespace parv::engine {

namespace {

// Compares resolved paths, so two spellings or a link to one file match. A file that does not
// exist resolves to an empty path and matches nothing.
bool sameFile(const QString &a, const QString &b)
{
    const QString left = QFileInfo(a).canonicalFilePath();
    return !left.isEmpty() && left == QFileInfo(b).canonicalFilePath();
}

// The scan forbids copying the module: a failed, disabled or quarantined result for the same file.
bool scanBlocksCopy(const QJsonObject &scan, const QString &modulePath)
{
    for (const QJsonValue &value : scan.value(QLatin1String("results")).toArray()) {
        const QJsonObject entry = value.toObject();
        // Only an explicit false or true counts: an entry without "ok" is not taken as failed, and
        // one without "disabled" is not taken as disabled.
        if ((entry.value(QLatin1String("ok")) == QJsonValue(false) || entry.value(QLatin1String("disabled")) == QJsonValue(true)
             || entry.value(QLatin1String("quarantined")) == QJsonValue(true))
            && sameFile(entry.value(QLatin1String("path")).toString(), modulePath))
            return true;
    }
    return false;
}

} // namespace

QJsonObject PluginHost::pluginScanState() const
{
    // Without a scan control the state is empty, has no results and therefore blocks no copy.
    return scan_ ? scan_->state : QJsonObject();
}

// Checks and starts a job, but does not edit the document. A live plug-in is read by
// "duplicateState", which commitStateDuplicate turns into the copy; otherwise "duplicateStored"
// tests the saved state and collectStoredDuplicate makes the copy. The returned id names the job
// to wait for.
QJsonObject PluginHost::beginPluginDuplicate(const QJsonObject &edit, bool enabled)
{
    CoreState &core = runtime_.coreState();
    const QString id = edit.value(QLatin1String("id")).toString();
    const QJsonObject effect = plugins::pluginDescription(runtime_.sessionState().model.document(), id);
    const QJsonObject params = effect.value(QLatin1String("parameters")).toObject();
    if (scanBlocksCopy(pluginScanState(), params.value(QLatin1String("modulePath")).toString()))
        return reply(false, QStringLiteral("此插件扫描失效，请重新验证后复制"));
    const auto found = instances_.find(id);
    if (found != instances_.end()) {
        PluginInstance &instance = found->second;
        if (needsRecovery(instance.plugin.get(), instance.runSafety.get(), instance.disabled, instance.error))
            return reply(false, QStringLiteral("此插件需要重新验证，暂时无法复制"));
        if (instance.plugin) {
            // "idle" is false only when the engine runs and the effect is enabled; a disabled
            // effect in a running engine still counts as idle.
            if (!startPluginJob(instance, QStringLiteral("duplicateState"),
                                {{"edit", edit}, {"idle", !(core.running && enabled)}}))
                return reply(false, QStringLiteral("插件正在处理其他操作，请稍后复制"));
            runtime_.broadcast(true);
            const PluginControl &control = *instance.control;
            // The new job is the queued one if there is one, because an earlier job may still be
            // running.
            return {{"ok", true}, {"pendingPluginJob", double((control.queued ? control.queued : control.running)->id)}};
        }
        // An enabled effect without a plug-in is still being prepared, and so is one whose control
        // has a job running. Only a disabled, quiet effect is copied from its stored state.
        if (enabled || (instance.control && instance.control->running))
            return reply(false, QStringLiteral("插件正在准备，请稍后复制"));
    } else if (enabled) {
        return reply(false, QStringLiteral("插件正在准备，请稍后复制"));
    }
    // The stored state is read back on a control thread of a record that never enters the table.
    PluginInstance temporary;
    temporary.effect = params;
    temporary.instanceId = id;
    // The whole description goes along as "source", so that the collecting step can tell whether
    // the effect was edited meanwhile.
    if (!startPluginJob(temporary, QStringLiteral("duplicateStored"), {{"edit", edit}, {"source", effect}}))
        return reply(false, QStringLiteral("无法检查插件存档，请稍后复制"));
    // The record is new and has no earlier job, so its job is in the running place and not in the
    // queue.
    const std::shared_ptr<PluginJob> job = temporary.control->running;
    // The record ends with this call; the job's share keeps the control alive until the job is
    // collected.
    job->heldControl = temporary.control;
    return {{"ok", true}, {"pendingPluginJob", double(job->id)}};
}

// "duplicateStored", once done: the copy is made when the stored state read back and the source is unchanged.
void PluginHost::collectStoredDuplicate(const std::shared_ptr<PluginJob> &job)
{
    CoreState &core = runtime_.coreState();
    SessionState &session = runtime_.sessionState();
    if (!job->finished())
        return;
    const QJsonObject edit = job->args.value(QLatin1String("edit")).toObject();
    const QString id = edit.value(QLatin1String("id")).toString();
    // Read again from the present document and compared below with the description the job was
    // started with.
    const QJsonObject source = plugins::pluginDescription(session.model.document(), id);
    const auto found = instances_.find(id);
    // The stored state may be copied only while no live plug-in, control, disabling or error
    // stands beside it, as it would no longer be the whole truth about the effect.
    const bool instanceFree = found == instances_.end()
                              || (!found->second.plugin && !found->second.control && !found->second.disabled
                                  && found->second.error.isEmpty());
    // If a parameter of the source changed while the job ran, the two descriptions differ and the
    // copy is refused, even though the stored state read back well.
    bool ok = job->ok && !job->cancelled.load(std::memory_order_relaxed)
              && job->sessionGeneration == sessionGeneration_ && captureKind().isEmpty()
              && !core.workspaceImport && job->args.value(QLatin1String("source")) == QJsonValue(source)
              && !scanBlocksCopy(pluginScanState(),
                                 source.value(QLatin1String("parameters")).toObject().value(QLatin1String("modulePath")).toString())
              && instanceFree;
    // The job's own error goes first; the general text stands for a job that went well but whose
    // surroundings changed.
    QString message = job->error.isEmpty() ? QStringLiteral("插件状态已改变，请重新复制") : job->error;
    if (ok) {
        SessionModel copy = session.model;
        const QJsonObject previous = session.model.document();
        // The edit is made on a copy of the model, so a refused edit never reaches
        // configureSession. The previous document is remembered only after both steps succeeded.
        ok = copy.apply(QStringLiteral("effect.duplicate"), edit, message)
             && runtime_.configureSession(copy, message, false, true, false, {}, false, false);
        if (ok) {
            runtime_.rememberSession(previous);
            runtime_.startSceneSaveTimer();
        }
    }
    finishPluginJob(job, ok, ok ? QString() : message);
}

// "duplicateState": the copy gets the live instance's state, values, latency and tail.
bool PluginHost::commitStateDuplicate(const QString &key, PluginJob &job, QString &message)
{
    CoreState &core = runtime_.coreState();
    SessionState &session = runtime_.sessionState();
    const PluginInstance &instance = instances_.at(key);
    const std::shared_ptr<plugins::IsolatedPlugin> plugin = instance.plugin;
    // The state just read must still describe the live plug-in: the same object, the same stream
    // and the same parameter revision. A revision of 8 at the read and 9 now means that a value
    // moved, so the copy is refused. The test of plugin stands before the calls made through it.
    const bool current =
        !runtime_.audioMutationBusy() && !core.workspaceImport && captureKind().isEmpty()
        && (instance.instanceId.isEmpty() || instance.instanceId == key)
        && !scanBlocksCopy(pluginScanState(), instance.effect.value(QLatin1String("modulePath")).toString())
        && !needsRecovery(plugin.get(), instance.runSafety.get(), instance.disabled, instance.error) && plugin
        && job.plugin.lock() == plugin && plugin->controlAvailable() && plugin->streamGeneration() == job.streamGeneration
        && plugin->snapshot().parameterRevision == job.parameterRevision
        && plugin->renderState(job.latencyFrames) == plugins::kRenderOk;
    if (!current) {
        message = QStringLiteral("插件状态已改变，请重新复制");
        return false;
    }
    const QJsonObject edit = job.args.value(QLatin1String("edit")).toObject();
    const QString newId = edit.value(QLatin1String("newId")).toString();
    SessionModel copy = session.model;
    QJsonObject values;
    // The effect is duplicated in the copied model first, so that its new id exists for the update
    // that follows.
    if (!copy.apply(QStringLiteral("effect.duplicate"), edit, message)
        || !parameterObservations(job.metadata, values, message, QJsonValue(QJsonValue::Undefined)))
        return false;
    // Starts from the duplicate's own parameters, so that everything but the four entries written
    // below, such as the module path, is kept.
    QJsonObject parameters = plugins::pluginDescription(copy.document(), newId).value(QLatin1String("parameters")).toObject();
    parameters.insert(QStringLiteral("state"), job.state);
    parameters.insert(QStringLiteral("values"), values);
    parameters.insert(QStringLiteral("latencyFrames"), double(job.latencyFrames));
    parameters.insert(QStringLiteral("tailFrames"), double(job.tailFrames));
    const QJsonObject previous = session.model.document();
    // Both edits are in the copied model before the session is configured once, so the session
    // does not get a duplicate without its state. On failure message holds the reason and nothing
    // is remembered for undoing.
    if (!copy.apply(QStringLiteral("effect.update"), updateArguments(copy.document(), newId, parameters), message)
        || !runtime_.configureSession(copy, message, false, true, false, {}, false, false))
        return false;
    runtime_.rememberSession(previous);
    runtime_.startSceneSaveTimer();
    return true;
}

} // namespace parv::engine
