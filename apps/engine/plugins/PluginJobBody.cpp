/*
 * Carries one plug-in job from its start stamp to its published result. runPluginJob lets dispatch
 * choose the steps by the job's kind, settles the error text, closes the journal of a failed
 * preparation and publishes last, so a reader that saw `done` finds the other results complete.
 * Steps fail by leaving job.ok false with a text in job.error or in the shared operation string;
 * the operation text is used only when job.error is empty.
 */
#include "plugins/PluginJobBody.h"

#include "plugins/CaptureJobs.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginJobRules.h"
#include "plugins/PluginMetadata.h"
#include "plugins/PluginRunSafety.h"

#include <exception>

namespace parv::engine {

namespace {

bool cancelled(const PluginJob &job)
{
    return job.cancelled.load(std::memory_order_relaxed); // a hint: the main thread ignores late results anyway
}

// "pluginParameter" and "parameterRefresh": the change, then the metadata it left.
void parameterSteps(PluginJobInputs &in, std::string &operation)
{
    PluginJob &job = *in.job;
    plugins::IsolatedPlugin &plugin = *in.plugin;
    const bool change = job.kind == QLatin1String("pluginParameter");
    // A refresh has no change to send, so it starts as successful and goes straight to the
    // metadata read.
    job.ok = true;
    // The id arrives as a JSON double. Going through qint64 makes a small negative number wrap (-1
    // becomes 4294967295), where a direct conversion to 32 bits would be undefined.
    if (change)
        job.ok = plugin.parameter(std::uint32_t(qint64(job.args.value(QLatin1String("parameter")).toDouble())),
                                  job.args.value(QLatin1String("value")).toDouble(),
                                  job.args.value(QLatin1String("offset")).toInt(), operation);
    std::string text;
    if (job.ok)
        job.ok = plugin.metadataJson(text, operation, false);
    // After a change the snapshot must also list that parameter as writable, or the job fails
    // although the plug-in accepted the call. A refresh passes undefined, which asks for no
    // particular parameter.
    if (job.ok)
        job.ok = readParameterMetadata(text, job.metadata, job.error,
                                       change ? job.args.value(QLatin1String("parameter"))
                                              : QJsonValue(QJsonValue::Undefined));
    // A failed exchange gives up the control connection; the audio goes on.
    if (!job.ok)
        plugin.containControlFailure();
}

void editorSteps(PluginJobInputs &in, std::string &operation)
{
    PluginJob &job = *in.job;
    plugins::IsolatedPlugin &plugin = *in.plugin;
    if (job.args.value(QLatin1String("open")) == QJsonValue(true)) {
        bool parsed = false;
        // The owner is decimal text because a JSON number cannot hold every 64-bit value exactly;
        // text that does not parse opens the editor with owner 0.
        const qulonglong owner = job.args.value(QLatin1String("owner")).toString().toULongLong(&parsed);
        job.ok = plugin.openEditor(parsed ? owner : 0, operation);
    } else {
        job.ok = plugin.closeEditor(operation);
        if (!job.ok) {
            plugin.containControlFailure();
            // The rule is asked as for a state save, not as for an editor job: with "pluginEditor"
            // a Ready plug-in would be left running, with "pluginStateSave" it is cancelled.
            // TransportHeld, DeadlineOverload and ControlUnresponsive are still spared.
            if (pluginErrorRequiresCancel(QStringLiteral("pluginStateSave"), plugin.status(), false))
                plugin.cancel();
        }
    }
    std::string text;
    if (job.ok)
        job.ok = plugin.metadataJson(text, operation, false);
    if (job.ok)
        job.ok = readParameterMetadata(text, job.metadata, job.error, QJsonValue(QJsonValue::Undefined));
}

// False: the body already published its result and skips the common ending.
bool dispatch(PluginJobInputs &in, std::string &operation)
{
    PluginJob &job = *in.job;
    const QString &kind = job.kind;
    // Checked once, before any step; job.ok is still false here, so the common ending publishes a
    // failure with this text.
    if (cancelled(job)) {
        job.error = QStringLiteral("插件操作已取消");
        return true;
    }
    // This kind and "duplicateStored" come before the null test below because they work without a
    // live instance.
    if (kind == QLatin1String("prepare"))
        return runPrepareJob(in, operation);
    if (kind == QLatin1String("duplicateStored")) {
        runDuplicateStoredJob(in);
        return true;
    }
    if (!in.plugin) {
        operation = "插件实例已不可用，未执行该操作";
        return true;
    }
    if (kind == QLatin1String("pluginParameter") || kind == QLatin1String("parameterRefresh"))
        parameterSteps(in, operation);
    else if (kind == QLatin1String("pluginEditor"))
        editorSteps(in, operation);
    else if (captureKind(kind))
        runCaptureJob(in, operation);
    else if (kind == QLatin1String("reconfigure"))
        job.ok = in.plugin->reconfigure(operation);
    else if (kind == QLatin1String("resume"))
        job.ok = in.plugin->resume(operation);
    else
        operation = "未知插件控制操作，已拒绝执行";
    return true;
}

// A "prepare" that leaves without a new instance ends its new run, aborted or failed.
void finishFailedRun(PluginJob &job)
{
    // A run that succeeded or handed over a prepared instance keeps its journal open.
    if (job.kind != QLatin1String("prepare") || !job.runSafety || job.ok || job.prepared)
        return;
    QString ignored;
    job.runSafety->finish(cancelled(job) ? PluginRunSafety::Completion::Aborted : PluginRunSafety::Completion::Faulted,
                          ignored);
}

} // namespace

void runPluginJob(PluginJobInputs &in)
{
    PluginJob &job = *in.job;
    job.ranFrom = std::chrono::steady_clock::now();
    std::string operation;
    bool early = false;
    bool thrown = false;
    try {
        early = !dispatch(in, operation);
    } catch (const std::exception &e) {
        thrown = true;
        job.error = QString::fromUtf8(e.what());
    } catch (...) {
        thrown = true;
        job.error = QStringLiteral("插件控制线程发生异常");
    }
    if (early) {
        // Publishing twice would move ranUntil after the main thread may have read it.
        if (!job.finished()) // a body that left early may have published already
            job.publish();
        return;
    }
    // The exception may have come after a step set ok to true, as parameterSteps does at its
    // start.
    if (thrown)
        job.ok = false;
    else if (!job.ok && job.error.isEmpty())
        job.error = operation.empty() ? QStringLiteral("插件操作已取消或未完成") : QString::fromStdString(operation);
    // An exception from the journal must not skip publish(): the job would never count as
    // finished, and an abandoned one would keep its control record draining for good.
    try {
        finishFailedRun(job);
    } catch (...) {
    }
    job.publish();
    // Finished after publish(), so whoever the promise wakes already finds `done` set.
    if (in.promise)
        in.promise->finish();
}

} // namespace parv::engine
