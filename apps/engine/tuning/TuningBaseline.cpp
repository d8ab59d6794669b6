// The baseline job on its plug-in control thread: every running instance's full state read while it keeps
// processing, bounded in total, then checked once more against the instance so a state that moved during
// the capture is never used.

#include "tuning/TuningGraphJob.h"

#include "graph/SessionGraph.h"

#include <exception>

namespace parv::engine {

TuningGraphJob::TuningGraphJob() = default;
TuningGraphJob::~TuningGraphJob() = default;

void runTuningBaseline(TuningGraphJob &job)
{
    std::uint64_t total = 0;
    for (auto &[key, target] : job.targets) {
        if (job.cancelled.load(std::memory_order_relaxed)) // only the flag itself is shared
            return job.finish(false);
        std::string message;
        bool taken = false;
        try {
            taken = target.plugin->snapshotActiveState(target.state, message);
        } catch (...) {
            return job.finish(false, QStringLiteral("插件快照准备失败；原分析和应用仍可用，整链比较暂不可用"));
        }
        if (!taken) {
            job.detail = QString::fromStdString(message);
            return job.finish(false,
                              QStringLiteral("无法取得插件完整且一致的状态快照；原分析和应用仍可用，整链比较暂不可用"));
        }
        total += target.state.state.size();
        if (total > kTuningBaselineBytes)
            return job.finish(false, QStringLiteral("插件完整状态超过比较内存限额；原分析和应用仍可用"));
    }
    for (const auto &[key, target] : job.targets) {
        const plugins::PluginSnapshot now = target.plugin->snapshot();
        if (now.parameterRevision != target.state.parameterRevision
            || now.streamGeneration != target.state.streamGeneration || now.restartFlags != 0)
            return job.finish(false, QStringLiteral("捕获期间插件参数已改变；原分析和应用仍可用，请重新准备比较"));
    }
    job.finish(true);
}

} // namespace parv::engine
