// The tuning baseline from the runtime's side: which running plug-in instances it reads, the control
// thread it runs on, and whether the instances are still exactly those it read. Main thread.

#include "runtime/TuningHost.h"

#include "plugins/ControlWorker.h"
#include "runtime/CoreState.h"
#include "runtime/PluginHost.h"
#include "tuning/TuningGraphJob.h"
#include "tuning/TuningState.h"

namespace parv::engine {

// Reports trouble through the job, not the return value: each early exit finishes the job with its
// own message and returns true, so the caller's analysis goes on without a baseline.
bool TuningHost::beginTuningBaseline(QString &error)
{
    TuningState &tuning = state_;
    auto job = std::make_shared<TuningGraphJob>();
    job->tuningGeneration = tuning.generation;
    job->audioGeneration = runtime_.coreState().audioGeneration;
    tuning.baselineJob = job;
    for (const auto &[key, instance] : runtime_.pluginHost().instances()) {
        const std::shared_ptr<plugins::IsolatedPlugin> &plugin = instance.plugin;
        if (!plugin || !plugin->supportsActiveStateSnapshot() || !plugin->controlAvailable()) {
            job->finish(false,
                        QStringLiteral("插件尚不支持健康音频中的完整状态快照；分析和应用仍可用，整链比较暂不可用"));
            return true;
        }
        // The state part starts empty here; tuningPluginIdentityMatches later compares the running
        // instance's revisions with it.
        job->targets.emplace(key, TuningGraphJob::Target{instance.effect, plugin, {}});
    }
    // A session without plug-ins has a complete, empty baseline.
    if (job->targets.empty()) {
        job->finish(true);
        return true;
    }
    job->worker = plugins::ControlWorker::create();
    if (!job->worker || !runtime_.rememberPluginWorker(job->worker)) {
        job->finish(false, QStringLiteral("插件控制资源不足；分析和应用仍可用，整链比较暂不可用"));
        return true;
    }
    error.clear();
    // The lambda holds its own shared pointer, so the job outlives a later replacement of
    // tuning.baselineJob.
    if (!job->worker->submit([job] { runTuningBaseline(*job); }))
        job->finish(false, QStringLiteral("插件快照控制繁忙；原分析和应用仍可用"));
    return true;
}

bool TuningHost::tuningPluginIdentityMatches(const std::shared_ptr<TuningGraphJob> &job) const
{
    // The targets count only once the job has finished with success; a null or cancelled job
    // matches nothing.
    if (!job || !job->finished() || !job->ok || job->cancelled.load(std::memory_order_relaxed))
        return false;
    // Equal sizes plus finding every target by key prove the same set: with 2 targets and 3
    // instances, the added plug-in already fails here.
    const auto &instances = runtime_.pluginHost().instances();
    if (instances.size() != job->targets.size())
        return false;
    for (const auto &[key, target] : job->targets) {
        const auto found = instances.find(key);
        if (found == instances.end() || found->second.plugin != target.plugin
            || found->second.effect != target.parameters)
            return false;
        // The same object may still have moved on, so its parameter revision and stream generation
        // must equal the recorded ones, with no restart pending and rendering in order.
        const plugins::PluginSnapshot now = target.plugin->snapshot();
        if (!now.controlAvailable || now.parameterRevision != target.state.parameterRevision
            || now.streamGeneration != target.state.streamGeneration || now.restartFlags != 0
            || target.plugin->renderState(-1) != plugins::kRenderOk)
            return false;
    }
    return true;
}

} // namespace parv::engine
