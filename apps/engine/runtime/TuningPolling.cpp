// The tuning step of the 100 ms native poll: a started take through its phases, the audio host's
// calibration drained into the analyser, the finished take judged and its proposal job adopted. Every
// step first checks that nothing the take rests on has changed. Main thread; no state packet of its own.

#include "runtime/TuningHost.h"

#include "audio/WasapiAudio.h"
#include "devices/AudioLifecycle.h"
#include "runtime/CoreState.h"
#include "runtime/SessionState.h"
#include "runtime/TuningRuntime.h"
#include "session/SessionModel.h"
#include "tuning/TuningGraphJob.h"
#include "tuning/TuningPoll.h"
#include "tuning/TuningState.h"

namespace parv::engine {

namespace {

// Carries a take from preparing through environment, voice and processing to a published proposal,
// choosing the branch for each poll from the status kept in the shared TuningState. pollTuning
// runs the comparison first and pollTake second, then counts a change if either moved something
// shown. Starting calibration records the time and drop count that later polls compare against;
// samples then pass from the host's blocks through the analyser to the proposal job. The
// generation number ties baseline, blocks and job to one take.
constexpr std::int64_t kCaptureLimitTicks =
    AudioDeadlineClock::fromNanoseconds(TuningState::kCaptureLimitMs * 1000000);

} // namespace

// Builds a fresh watch at publish time, so the result is checked against the runtime as it is now;
// the caller's drop count replaces the one in the watch.
bool TuningHost::publishTuningProposal(const TuningProposalResult &result, std::uint64_t generation,
                                    std::uint64_t drops, QString &error)
{
    TuningWatch now = tuningWatch(runtime_);
    now.drops = drops;
    return publishTuningResult(state_, result, generation, now, error);
}

namespace {

void pollTake(TuningHost &owner, Runtime &runtime, TuningState &tuning)
{
    const std::shared_ptr<WasapiAudio> host = runtime.coreState().audioHost;
    const TuningWatch now = tuningWatch(runtime);
    // The audio generation is left out here: the preparing and ready branches compare it
    // themselves, while capture relies on the host running and its drop count.
    const bool takeStands = now.sessionRevision == tuning.sessionRevision && now.bindings == tuning.bindings;
    // Writes the status last, so nothing the clean-up calls do to it can replace the failure
    // message.
    const auto failTake = [&](const QJsonObject &status) {
        owner.cancelTuningAnalysis();
        if (host)
            host->endCalibration(true);
        tuning.dropTake();
        tuning.status = status;
    };

    if (tuning.statusName() == QLatin1String("preparing")) {
        const std::shared_ptr<TuningGraphJob> baseline = tuning.baselineJob;
        if (!baseline || !baseline->finished())
            return;
        if (baseline->cancelled.load(std::memory_order_relaxed) || baseline->tuningGeneration != tuning.generation
            || !takeStands || now.audioGeneration != tuning.audioGeneration || !host || !host->running()
            || tuningSafetyMuted(runtime)) {
            owner.cancelTuningAnalysis();
            return;
        }
        // Only a successful baseline is checked, since a failed one already carries its own error.
        // Marking it failed here sends it to the unavailable comparison below.
        if (baseline->ok && !owner.tuningPluginIdentityMatches(baseline)) {
            baseline->ok = false;
            baseline->error = QStringLiteral("插件参数在准备期间已改变；分析仍可用，请重新准备比较");
        }
        // Only the comparison rests on the baseline: the take goes on without it.
        if (!baseline->ok)
            tuning.comparisonState = {{QStringLiteral("status"), QStringLiteral("unavailable")},
                                      {QStringLiteral("mode"), QStringLiteral("off")},
                                      {QStringLiteral("ready"), false},
                                      {QStringLiteral("message"), baseline->error}};
        QString error;
        if (!host->beginCalibration(SessionModel::graphId(tuning.sourceId), tuning.generation, error)) {
            owner.cancelTuningAnalysis();
            tuning.status = failedStatus(error);
            return;
        }
        // Taken only once calibration has begun, so time spent preparing does not count against
        // the capture limit.
        tuning.startedTicks = AudioDeadlineClock::now();
        tuning.dropsAtStart = host->calibrationDrops();
        tuning.setStatus(QStringLiteral("environment"),
                         QStringLiteral("请安静两秒，再按平时音量说话或唱歌六秒。直播保持原有路由和效果。"));
        return;
    }

    if (tuning.capturing()) {
        // These three checks also run during processing, so a change while the job works still
        // ends the take.
        if (!host || !runtime.coreState().running || !host->running() || !takeStands)
            return failTake(failedStatus(QStringLiteral("设备或效果设置已改变，已释放分析缓冲；原效果保持不变。")));
        // Any difference ends the take: a start count of 3 fails at 4, and equally at 0 if the
        // counter began again.
        if (host->calibrationDrops() != tuning.dropsAtStart)
            return failTake(failedStatus(
                QStringLiteral("分析输入出现丢帧或设备重缓冲，本次不生成参数；请待输入稳定后重试。")));
        if (tuningSafetyMuted(runtime))
            return failTake(failedStatus(QStringLiteral("安全静音已取消本地分析，原效果保持不变。")));

        if (tuning.status.value(QLatin1String("phase")).toString() == QLatin1String("processing")) {
            if (tuning.jobRunning())
                return;
            // A job without a result, or one from another generation, falls through to the failure
            // below; result() is read only once a result exists.
            if (tuning.job.resultCount() > 0 && tuning.proposalGeneration == tuning.generation) {
                QString error;
                if (!owner.publishTuningProposal(tuning.job.result(), tuning.proposalGeneration,
                                                 host->calibrationDrops(), error))
                    return failTake(failedStatus(error));
                tuning.job = {};
                tuning.jobCancel.reset();
                host->endCalibration(false);
                return;
            }
            return failTake(failedStatus(QStringLiteral("分析已失效，原效果保持不变。")));
        }

        if (AudioDeadlineClock::now() - tuning.startedTicks > kCaptureLimitTicks)
            return failTake(failedStatus(QStringLiteral("输入不足或设备未送达数据；请检查设备。")));
        SmartTuning &analyser = tuning.analyser;
        WasapiAudio::CalibrationBlock block;
        // Empties the queue on each poll. Blocks with another token are removed but not analysed,
        // so generation 5 never measures samples left from 4.
        while (host->pollCalibration(block))
            if (block.token == tuning.generation)
                analyser.process(block.samples.data(), block.frames);
        if (analyser.framesProcessed >= SmartTuning::kNoiseFrames) {
            tuning.status.insert(QStringLiteral("status"), QStringLiteral("voice"));
            tuning.status.insert(QStringLiteral("message"), QStringLiteral("请按平时音量说话或唱歌。"));
        }
        if (analyser.framesProcessed < SmartTuning::kTakeFrames)
            return;
        host->endCalibration(false);
        const SmartTuning::Result result = analyser.result();
        if (!result.ok)
            return failTake(unusableTakeStatus(result));
        startTuningProposalJob(tuning);
        return;
    }

    // The drop count is dereferenced only behind the host test. A changed session revision or
    // binding does not cancel a ready proposal here.
    if (tuning.statusName() == QLatin1String("ready")
        && (now.audioGeneration != tuning.audioGeneration || tuning.proposalGeneration != tuning.generation
            || tuningSafetyMuted(runtime) || (host && (!host->running() || *now.drops != tuning.dropsAtStart))))
        owner.cancelTuningAnalysis();
    if (host)
        host->endCalibration(!tuning.statusIn({"ready", "applied"}));
}

} // namespace

void TuningHost::pollTuning()
{
    // Skips the comparison too; a running take's time limit keeps counting meanwhile.
    if (runtime_.audioMutationBusy())
        return;
    // The state block is rebuilt only when the poll changed what it shows: the comparison's progress
    // (matching, ready, the side heard, its end) as much as the take's.
    TuningState &tuning = state_;
    const QJsonObject status = tuning.status;
    const QJsonObject comparison = tuning.comparisonState;
    const std::uint64_t frames = tuning.analyser.framesProcessed;
    pollTuningComparison();
    pollTake(*this, runtime_, tuning);
    // Adds one at most per poll, however much moved. Going from 3 to 4 takes tuningSnapshotChanges
    // from 6 to 8 while stale is clear.
    if (tuning.status != status || tuning.comparisonState != comparison || tuning.analyser.framesProcessed != frames)
        ++tuning.changes;
}

} // namespace parv::engine
