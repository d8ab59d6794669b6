// The comparison chain's build, on the comparison's plug-in control thread.

#include "tuning/TuningComparison.h"

#include "graph/NativeModuleGraph.h"
#include "graph/SessionGraph.h"
#include "plugins/ControlWorker.h"
#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginRunSafety.h"
#include "tuning/TuningGraphJob.h"

#include <climits>
#include <vector>

namespace parv::engine {

// Builds a second, independent chain so it can be compared while the running one keeps playing.
// runTuningComparisonBuild drives it: the running plug-ins are checked against the baseline in
// job.targets, then each VST3 effect in build.config gets a new instance made from its captured
// state. Native modules follow, the baseline is checked again, and the session graph is prepared
// into job.graph. Failures leave their text in job.error, and the job is finished once, with or
// without a graph.
ComparisonPluginPrepare detail::comparisonPluginPrepare;

namespace {

// The same 256 frames are given to the plug-ins as their largest block; the two must agree.
constexpr std::size_t kComparisonFrames = 256;

// The independent instances of one comparison with their journals, at the same index. Dies on the
// comparison's control thread: every instance retires there, and its run is settled as clean.
struct ComparisonResources {
    std::vector<std::unique_ptr<plugins::IsolatedPlugin>> plugins;
    std::vector<std::shared_ptr<PluginRunSafety>> journals;
    ~ComparisonResources()
    {
        // An instance is destroyed before its journal is settled, so the clean mark also covers
        // its shutdown. The index test covers an instance whose journal was not added.
        for (std::size_t i = 0; i < plugins.size(); ++i) {
            plugins[i].reset();
            QString ignored;
            if (i < journals.size() && journals[i])
                journals[i]->finish(PluginRunSafety::Completion::Clean, ignored);
        }
    }
};

// Equal state bytes are not enough: a different revision, stream generation or latency also counts
// as a change.
bool sameState(const plugins::ActivePluginState &a, const plugins::ActivePluginState &b)
{
    return a.state == b.state && a.parameterRevision == b.parameterRevision
           && a.requestRevision == b.requestRevision && a.streamGeneration == b.streamGeneration
           && a.returnedRevision == b.returnedRevision && a.latencyFrames == b.latencyFrames;
}

bool cancelled(const TuningGraphJob &job)
{
    return job.cancelled.load(std::memory_order_relaxed); // a flag, nothing published with it
}

// The running plug-ins still hold exactly what the baseline read.
bool baselineHolds(TuningGraphJob &job)
{
    for (auto &[key, target] : job.targets) {
        // A cancel returns false without writing an error.
        if (cancelled(job))
            return false;
        plugins::ActivePluginState now;
        std::string message;
        // Reads the running instance again and compares it with the captured copy; a failed read
        // counts as a change.
        if (!target.plugin->snapshotActiveState(now, message) || !sameState(now, target.state)) {
            job.detail = QString::fromStdString(message);
            job.error = QStringLiteral("插件完整状态或处理水位已改变；比较已取消，正式链保持不变");
            return false;
        }
    }
    return true;
}

// Visits the effects of channels, then sends, then mixes, and stops at the first one the visitor
// refuses. Effects are passed by reference, so the visitor can fill them in.
template <typename Visit>
bool eachEffect(session::Config &config, Visit visit)
{
    for (session::Channel &channel : config.channels)
        for (session::Effect &effect : channel.effects)
            if (!visit(effect))
                return false;
    for (session::Send &send : config.sends)
        for (session::Effect &effect : send.effects)
            if (!visit(effect))
                return false;
    for (session::Mix &mix : config.mixes)
        for (session::Effect &effect : mix.effects)
            if (!visit(effect))
                return false;
    return true;
}

bool buildIndependentChain(TuningComparisonBuild &build)
{
    TuningGraphJob &job = *build.job;
    if (!baselineHolds(job))
        return false;
    // Handed to the worker before any instance exists, so whatever is created later already has an
    // owner, also when a step fails halfway.
    auto owned = std::make_unique<ComparisonResources>();
    std::shared_ptr<ComparisonResources> resources =
        build.worker->adopt(owned, [](ComparisonResources *r) { delete r; });
    if (!resources) {
        job.error = QStringLiteral("无法预留独立插件资源，正式链保持不变");
        return false;
    }
    // Reserved up front, so adding an instance and its journal needs no allocation while they
    // number no more than the targets.
    resources->plugins.reserve(job.targets.size());
    resources->journals.reserve(job.targets.size());

    // On failure the effects already filled in keep their handles, so build.config holds the
    // record and its instances until those handles are released.
    const bool prepared = eachEffect(build.config, [&](session::Effect &effect) {
        if (effect.type != session::EffectType::Vst3)
            return true;
        const TuningGraphJob::Target *target = nullptr;
        QString key;
        for (const auto &[candidate, found] : job.targets)
            if (comparisonTargetMatches(candidate, effect.id)) {
                target = &found;
                key = candidate;
                break;
            }
        // An effect without a captured target cannot be reproduced, so the whole build stops
        // instead of leaving a gap in the chain.
        if (!target || cancelled(job)) {
            job.error = QStringLiteral("插件实例或比较准备已失效，整链比较未安装");
            return false;
        }
        const QString module = target->parameters.value(QLatin1String("modulePath")).toString();
        const QString classId = target->parameters.value(QLatin1String("classId")).toString();
        const PluginRunSafety::Identity identity{key, module, classId, build.workerPath, build.quarantine};
        // Opened before the plug-in is prepared, because its fault flag goes into the options
        // below.
        std::shared_ptr<PluginRunSafety> journal = PluginRunSafety::begin(
            build.safetyRoot, identity, false, &job.cancelled, job.error, PluginRunSafety::Recovery::None);
        if (!journal)
            return false;
        plugins::PrepareOptions options;
        options.workerPath = build.workerPath.toStdString();
        options.modulePath = module.toStdString();
        options.classId = classId.toStdString();
        // The state comes from the baseline and not from the running instance, so both chains
        // start from the same bytes.
        options.state = target->state.state;
        options.sampleRate = 48000;
        options.maxBlockFrames = 256;
        options.quantumFrames = 64;
        options.timeoutMs = 15000;
        options.sidechain = !target->parameters.value(QLatin1String("sidechainChannelId")).toString().isEmpty();
        options.cancelFlag = &job.cancelled;
        options.faultFlag = journal->faulted;
        std::string message;
        std::unique_ptr<plugins::IsolatedPlugin> plugin = build.prepare(options, message);
        if (!plugin) {
            job.detail = QString::fromStdString(message);
            job.error = QStringLiteral("插件拒绝完整状态或独立比较实例，正式链保持不变");
            QString ignored;
            // This journal is not in the record yet, so the record's destructor would not settle
            // it; it is closed here as aborted.
            journal->finish(PluginRunSafety::Completion::Aborted, ignored);
            return false;
        }
        // The plug-in reports unsigned counts and the effect stores signed ones. Without the limit
        // 4294967295 would turn into -1; it becomes 2147483647.
        effect.latencyFrames = std::int32_t(std::min<std::uint32_t>(plugin->latencyFrames(), INT_MAX));
        effect.tailFrames = std::int32_t(std::min<std::uint32_t>(plugin->tailFrames(), INT_MAX));
        // The effect's handle shares the whole record: the instances live as long as any part of the graph.
        effect.plugin = std::shared_ptr<plugins::IsolatedPlugin>(resources, plugin.get());
        // Must come after the handle above, which reads the raw pointer: the move leaves plugin
        // null. The instance itself stays at its address, so the handle remains valid.
        resources->plugins.push_back(std::move(plugin));
        resources->journals.push_back(std::move(journal));
        return true;
    });
    if (!prepared)
        return false;

    const NativeModuleSources sources{SessionModel::effectCatalog(), buildNativeModule};
    NativeInstanceMap natives;
    if (!prepareNativeModuleGraph(build.model, sources, build.config, {}, natives, job.error,
                                  modules::Format{48000, 2, 1024}))
        return false;
    // Preparing instances takes time, with a timeout of 15 s for each, so the running plug-ins may
    // have changed since the first check.
    if (!baselineHolds(job))
        return false;
    session::Error code = session::Error::Ok;
    job.graph = session::SessionGraph::prepare(build.config, 48000, kComparisonFrames, &code);
    if (job.graph && !cancelled(job))
        return true;
    // A more precise message from an earlier step is kept.
    if (job.error.isEmpty())
        job.error = QStringLiteral("独立比较链准备失败，正式链保持不变");
    return false;
}

} // namespace

// A target key names an effect in either of two forms: an id that graphId maps to the effect's
// number, or that number written out, so effect 42 also matches "runtime:42".
bool comparisonTargetMatches(const QString &key, std::uint64_t effectId)
{
    return SessionModel::graphId(key) == effectId
           || key == QStringLiteral("runtime:") + QString::number(effectId);
}

void runTuningComparisonBuild(TuningComparisonBuild &build)
{
    TuningGraphJob &job = *build.job;
    bool ok = false;
    try {
        ok = buildIndependentChain(build);
    } catch (...) {
        // An exception can leave a graph behind; it is dropped before the job is reported as
        // failed.
        job.graph.reset();
        return job.finish(false, QStringLiteral("整链比较准备失败，正式链保持不变"));
    }
    job.finish(ok);
}

} // namespace parv::engine
