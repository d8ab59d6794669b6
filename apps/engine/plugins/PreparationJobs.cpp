// The jobs that need no live instance: "prepare" starts a new isolated instance under a new crash-safety run
// and hands it to the instance's control thread; "duplicateStored" proves that a stored state reads back.

#include "plugins/PluginJobBody.h"

#include "base/DiscoveryMode.h"
#include "plugins/ControlWorker.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginMetadata.h"
#include "plugins/PluginRunSafety.h"
#include "plugins/PluginStateStore.h"

#include <algorithm>

namespace parv::engine {

namespace {

using plugins::PluginStateStore;
using plugins::PluginStatus;

constexpr int kAdmissionWaitMs = 55000;

bool hardFault(PluginStatus status)
{
    return status == PluginStatus::Crashed || status == PluginStatus::ProtocolError
           || status == PluginStatus::ProcessingError || status == PluginStatus::DeadlineOverload;
}

PluginRunSafety::Identity identity(const PluginJobInputs &in)
{
    return {in.instanceId, in.effect.value(QLatin1String("modulePath")).toString(),
            in.effect.value(QLatin1String("classId")).toString(), in.workerPath, in.quarantineRoot};
}

PluginStateStore::Cancel cancelPredicate(const std::shared_ptr<PluginJob> &job)
{
    // The lambda holds its own shared_ptr, so the job lives as long as a copy of the predicate
    // does. A relaxed load is enough to poll a flag, but it orders no other memory: job fields
    // must not be read on the strength of it.
    return [job] { return job->cancelled.load(std::memory_order_relaxed); };
}

bool isCancelled(const PluginJob &job)
{
    return job.cancelled.load(std::memory_order_relaxed);
}

// Closes a run that gave no usable instance. The message from finish is dropped, so the error that
// led here stays the one reported.
void endRun(PluginRunSafety &journal, bool cancelled)
{
    QString ignored;
    journal.finish(cancelled ? PluginRunSafety::Completion::Aborted : PluginRunSafety::Completion::Faulted, ignored);
}

// "automaticCapture": the retiring instance's last state and values replace the effect's before it starts.
bool captureRetiringState(PluginJobInputs &in, QJsonObject &effect, PluginStateStore &store,
                          PluginStateStore::AdmissionToken *slot, std::string &operation)
{
    PluginJob &job = *in.job;
    std::string state;
    std::string information;
    // Cancellation is tested on both sides of the save, which may take a while. A wrong status or
    // a cancellation returns false without adding a message here, whereas a failed save reports
    // through operation and not through job.error.
    if (!in.plugin || isCancelled(job) || in.plugin->status() != PluginStatus::HistoryInvalidated
        || !in.plugin->saveRetiringState(state, information, operation) || isCancelled(job))
        return false;
    QJsonObject metadata;
    QJsonObject values;
    const QJsonValue none(QJsonValue::Undefined);
    if (!readParameterMetadata(information, metadata, job.error, none)
        || !parameterObservations(metadata, values, job.error, none)
        || !store.capture(QByteArray::fromStdString(state), effect.value(QLatin1String("classId")).toString(),
                          job.state, job.error, cancelPredicate(in.job), slot))
        return false;
    // Both keys are replaced after the last step that can fail, so the effect does not end up with
    // a new state beside old values. The caller passes its own copy; in.effect is left alone.
    effect.insert(QStringLiteral("state"), job.state);
    effect.insert(QStringLiteral("values"), values);
    return true;
}

} // namespace

// Translates the job's inputs into options without starting anything. The state bytes and the
// fault flag are left for runPrepareJob, which has them only after hydrating and opening a run.
plugins::PrepareOptions preparationOptions(const PluginJobInputs &in)
{
    plugins::PrepareOptions options;
    options.workerPath = in.workerPath.toStdString();
    options.modulePath = in.effect.value(QLatin1String("modulePath")).toString().toStdString();
    options.classId = in.effect.value(QLatin1String("classId")).toString().toStdString();
    const QJsonObject values = in.effect.value(QLatin1String("values")).toObject();
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        bool parsed = false;
        const qulonglong id = it.key().toULongLong(&parsed);
        // Keys are parameter ids in decimal text. "12" gives id 12, while "abc" or "4294967296"
        // (one past the 32-bit range) gives id 0; a value that is not a number becomes 0.0. The
        // entry is added in each case.
        options.initialValues.push_back(
            {parsed && id <= 4294967295ULL ? std::uint32_t(id) : 0u, it.value().isDouble() ? it.value().toDouble() : 0.0});
    }
    options.sampleRate = 48000;
    // At 48000 frames a second, 256 frames last about 5.3 ms and a quantum of 64 about 1.3 ms.
    options.maxBlockFrames = 256;
    options.quantumFrames = 64;
    options.timeoutMs = 15000;
    options.sidechain = !in.effect.value(QLatin1String("sidechainChannelId")).toString().isEmpty();
    // A plain pointer into the job, so the job has to outlive whoever uses these options.
    options.cancelFlag = &in.job->cancelled;
    return options;
}

// Returns false when the job has already been published here, and true when it has not, with the
// outcome left in job and operation. A caller must therefore not publish again after false.
bool runPrepareJob(PluginJobInputs &in, std::string &operation)
{
    PluginJob &job = *in.job;
    const auto early = [&job] {
        job.publish();
        return false;
    };
    const bool isolated = discovery::isolated();
    const bool automaticCapture = job.args.value(QLatin1String("automaticCapture")).toBool();
    const bool automatic = job.args.value(QLatin1String("automatic")).toBool();
    const bool retry = job.args.value(QLatin1String("retry")).toBool();
    const QString token = job.args.value(QLatin1String("startupDeadlineToken")).toString();
    QJsonObject effect = in.effect;

    PluginStateStore::Admission slot;
    // A slot is taken when there is a stored state to read or a retiring one to store. It is a
    // local of the whole function, so it stays held through capture, hydrate and the preparation
    // itself.
    if (effect.value(QLatin1String("state")).isObject() || automaticCapture) {
        slot = PluginStateStore::admit(job.error, cancelPredicate(in.job), kAdmissionWaitMs);
        if (!slot)
            return early();
    }
    PluginStateStore store(in.stateStoreRoot);
    // A failed capture ends the job instead of starting the new instance from an older state. The
    // retiring instance is contained as well, and operation fills in for job.error when the failed
    // step wrote its message there.
    if (automaticCapture && !captureRetiringState(in, effect, store, slot.get(), operation)) {
        job.ok = false;
        if (in.plugin)
            in.plugin->containControlFailure();
        if (job.error.isEmpty())
            job.error = QString::fromStdString(operation);
        return early();
    }
    QByteArray state;
    // Works on the local effect, so after a capture it reads back the state that was stored a
    // moment ago.
    if (!store.hydrate(effect.value(QLatin1String("state")), effect.value(QLatin1String("classId")).toString(), state,
                       job.error, cancelPredicate(in.job), slot.get()))
        return early();
    // Stops before a run is begun, so there is none to close. The state has been hydrated by now,
    // which means an unreadable one is reported ahead of this message.
    if (isolated) {
        operation = "当前平台尚不支持隔离的 VST3 处理";
        return true;
    }
    // The run being replaced keeps what it died of.
    if (automatic && in.plugin && in.runSafety) {
        const plugins::PluginSnapshot snapshot = in.plugin->snapshot();
        // Either field may carry the fault, so both are tested. The evidence goes to the old run's
        // journal before begin opens the new one.
        if (hardFault(snapshot.faultStatus) || hardFault(snapshot.status))
            in.runSafety->setRetirementEvidence(retirementEvidence(snapshot));
    }
    // A startup token outranks the other arguments. Without one, automatic alone selects
    // Automatic, while automatic together with retry counts as Ordinary.
    const PluginRunSafety::Recovery recovery = !token.isEmpty()       ? PluginRunSafety::Recovery::Startup
                                               : automatic && !retry ? PluginRunSafety::Recovery::Automatic
                                                                      : PluginRunSafety::Recovery::Ordinary;
    job.runSafety = PluginRunSafety::begin(in.runSafetyRoot, identity(in), retry, &job.cancelled, job.error, recovery,
                                           token, &job.awaitingRevalidation);
    if (!job.runSafety) {
        // begin also gives null when the job was cancelled, and that must not be shown as a
        // refusal.
        job.runSafetyRefused = !isCancelled(job);
        return early();
    }
    job.runSafetyRefused = false;

    // The options are built from a copy that carries the captured state and values, so in.effect
    // keeps what was asked for.
    PluginJobInputs prepareInputs = in;
    prepareInputs.effect = effect;
    plugins::PrepareOptions options = preparationOptions(prepareInputs);
    options.state = state.toStdString();
    options.faultFlag = job.runSafety->faulted;
    std::unique_ptr<plugins::IsolatedPlugin> handle = plugins::IsolatedPlugin::prepare(options, operation);
    // Cancellation is tested again after each slow step, since a request may arrive while the
    // worker starts or its metadata is read.
    if (handle && !isCancelled(job)) {
        std::string text;
        if (handle->metadataJson(text, operation, false)
            && readParameterMetadata(text, job.metadata, job.error, QJsonValue(QJsonValue::Undefined))
            && !isCancelled(job)) {
            // Released on any thread, the handle is torn down on this one, which then closes its run.
            job.prepared = in.worker->adopt(handle, [journal = job.runSafety](plugins::IsolatedPlugin *plugin) {
                journal->setRetirementEvidence(retirementEvidence(plugin->snapshot()));
                delete plugin;
                QString ignored;
                journal->finish(PluginRunSafety::Completion::Clean, ignored);
            });
        }
    }
    job.ok = job.prepared != nullptr;
    if (!job.prepared) {
        // The handle is still here if a step before adopt failed or adopt did not take it.
        // Evidence is read first, then the instance is destroyed, and after that endRun closes the
        // run.
        if (handle) {
            job.runSafety->setRetirementEvidence(retirementEvidence(handle->snapshot()));
            handle.reset();
        }
        endRun(*job.runSafety, isCancelled(job));
    }
    return true;
}

// Hydrates the stored state and discards the bytes; a complete read is the whole result. No
// instance is started, and the run is closed as Aborted whether the read succeeded or not.
void runDuplicateStoredJob(PluginJobInputs &in)
{
    PluginJob &job = *in.job;
    const std::shared_ptr<PluginRunSafety> journal = PluginRunSafety::begin(
        in.runSafetyRoot, identity(in), false, &job.cancelled, job.error, PluginRunSafety::Recovery::None);
    if (!journal)
        return;
    QByteArray bytes;
    const PluginStateStore store(in.stateStoreRoot);
    job.ok = store.hydrate(in.effect.value(QLatin1String("state")), in.effect.value(QLatin1String("classId")).toString(),
                           bytes, job.error, cancelPredicate(in.job));
    QString message;
    // A run that cannot be closed fails the job even after a good read, and its message replaces
    // an earlier one.
    if (!journal->finish(PluginRunSafety::Completion::Aborted, message)) {
        job.ok = false;
        job.error = message;
    }
}

} // namespace parv::engine
