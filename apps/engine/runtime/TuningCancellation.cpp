// Ending what smart tuning has under way: the comparison on the monitor and the take with its proposal,
// and the hooks by which stopping audio, muting settings and device work reach them. Main thread.

#include "runtime/TuningHost.h"

#include "audio/RunSafety.h"
#include "audio/WasapiAudio.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "runtime/TuningRuntime.h"
#include "tuning/TuningGraphJob.h"
#include "tuning/TuningPoll.h"
#include "tuning/TuningState.h"

namespace parv::engine {

TuningWatch tuningWatch(const Runtime &runtime)
{
    const CoreState &core = runtime.coreState();
    TuningWatch watch;
    watch.sessionRevision = runtime.sessionState().revision;
    watch.bindings = core.savedInputBindings;
    watch.audioGeneration = core.audioGeneration;
    if (core.audioHost)
        watch.drops = core.audioHost->calibrationDrops();
    return watch;
}

bool tuningSafetyMuted(const Runtime &runtime)
{
    const CoreState &core = runtime.coreState();
    // The hold also stands while no audio runs at all: only a hold over running audio is a safety mute.
    return core.settings.micMuted || core.settings.emergency
           || (core.running && core.outputSafetyHold.load(std::memory_order_acquire))
           || (core.runSafety && core.runSafety->state().faultLatched());
}

bool TuningHost::clearTuningComparison(QString &error)
{
    TuningState &tuning = state_;
    const CoreState &core = runtime_.coreState();
    if (tuning.comparisonJob)
        tuning.comparisonJob->cancelled.store(true, std::memory_order_relaxed); // a flag, nothing published
    tuning.comparisonMode = QStringLiteral("off");
    ++tuning.changes;
    if (tuning.comparisonId != 0 && core.audioHost) {
        tuning.comparisonClearing = true;
        tuning.comparisonState = {{QStringLiteral("status"), QStringLiteral("clearing")},
                                  {QStringLiteral("mode"), QStringLiteral("off")},
                                  {QStringLiteral("ready"), false},
                                  {QStringLiteral("message"), QStringLiteral("正在安全退出比较；等待当前音频操作完成。")}};
        // The comparison poll finishes the clearing once the audio work is done.
        if (runtime_.audioMutationBusy())
            return true;
        if (!core.audioHost->clearComparison(error)) {
            tuning.comparisonState.insert(QStringLiteral("status"), QStringLiteral("failed"));
            tuning.comparisonState.insert(QStringLiteral("message"),
                                          QStringLiteral("比较清空未获确认；输出保持故障静音，等待安全清理。"));
            return false;
        }
    }
    tuning.comparisonId = 0;
    tuning.comparisonClearing = false;
    tuning.comparisonState = TuningState::offComparison();
    if (tuning.comparisonJob && tuning.comparisonJob->finished())
        tuning.comparisonJob.reset();
    error.clear();
    return true;
}

void TuningHost::cancelTuningAnalysis()
{
    const CoreState &core = runtime_.coreState();
    QString ignored;
    clearTuningComparison(ignored);
    if (cancelTuningTake(state_) && core.audioHost)
        core.audioHost->endCalibration(true);
}

void TuningHost::stopTuning(bool leased)
{
    TuningState &tuning = state_;
    // Read before the cancel, which leaves no take recording.
    const bool recording = tuning.capturing();
    cancelTuningAnalysis();
    if (!leased && recording)
        tuning.status = failedStatus(QStringLiteral("音频已停止，已释放分析缓冲。"));
}

bool TuningHost::tuningWorkPending() const
{
    return state_.jobRunning() || state_.capturing();
}

} // namespace parv::engine
