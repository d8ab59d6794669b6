// The plug-in host's construction and the small queries the rest of the runtime asks. Main thread.

#include "runtime/PluginHost.h"

#include "plugins/PluginJob.h"
#include "runtime/PluginCapture.h"
#include "runtime/PluginScanControl.h"
#include "runtime/PluginSessionSteps.h"
#include "runtime/SourceTransfer.h"

#include <QTimer>

namespace parv::engine {

PluginHost::PluginHost(Runtime &runtime) : runtime_(runtime)
{
    // A two-phase session change takes each finished plug-in job at once rather than at the next 100 ms poll.
    transferTimer_ = new QTimer(&runtime_);
    transferTimer_->setInterval(5);
    QObject::connect(transferTimer_, &QTimer::timeout, &runtime_, [this] {
        if (!transfer_ || !capture_)
            return;
        for (const auto &[key, job] : transfer_->jobs)
            if (job->finished()) {
                pollSourceTransfer();
                return;
            }
    });
}

PluginHost::~PluginHost() = default;

QString PluginHost::captureKind() const
{
    return capture_ ? capture_->command : QString();
}

bool PluginHost::sceneCommitPending() const
{
    return capture_ && capture_->applied && capture_->store
           && !capture_->store->done.load(std::memory_order_acquire); // pairs with the task's release
}

bool PluginHost::sceneStorePending() const
{
    return sceneStore_ && !sceneStore_->done.load(std::memory_order_acquire); // as above
}

bool PluginHost::captureWorkPending() const
{
    return capture_ || transfer_ || sceneStorePending();
}

bool PluginHost::workPending(bool strict) const
{
    if (strict && scan_
        && ((scan_->watcher && scan_->watcher->isRunning()) || scan_->state.value(QLatin1String("busy")).toBool()))
        return true;
    return pluginJobsPending(jobs_, instances_, strict);
}

std::vector<std::shared_ptr<PluginJob>> PluginHost::workspaceImportJobs() const
{
    std::vector<std::shared_ptr<PluginJob>> marked;
    for (const auto &[id, job] : jobs_)
        if (job->args.value(QLatin1String("workspaceImport")) == QJsonValue(true))
            marked.push_back(job);
    return marked;
}

} // namespace parv::engine
