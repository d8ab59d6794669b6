// The tuning poll's host-free steps.

#include "tuning/TuningPoll.h"

#include "tuning/TuningGraphJob.h"
#include "tuning/TuningProposal.h"
#include "tuning/TuningSnapshot.h"
#include "tuning/TuningState.h"

#include <QtConcurrent/QtConcurrentRun>

namespace parv::engine {

namespace {

QString oneDecimal(float value)
{
    return QString::number(double(value), 'f', 1);
}

QString outcomeMessage(const SmartTuning::Result &result)
{
    switch (result.outcome) {
    case SmartTuning::InvalidSamples:
        return QStringLiteral("输入包含无效采样，请检查设备连接后重试。");
    case SmartTuning::Clipped:
        return QStringLiteral("检测到输入削波，请降低麦克风或声卡的真实输入增益；软件无法修复。");
    case SmartTuning::TooLittleVoice:
        return QStringLiteral("仅采到 %1 秒有效声音；请先安静 2 秒，再连续说话或唱歌，累计至少 2 秒。")
            .arg(oneDecimal(result.activeSeconds));
    case SmartTuning::LowSeparation:
        return QStringLiteral("人声与背景仅相差 %1 dB，需至少 10 dB；请靠近麦克风或降低环境噪声。")
            .arg(oneDecimal(result.voiceDb - result.noiseDb));
    case SmartTuning::TooQuiet:
        return QStringLiteral("人声输入为 %1 dBFS，低于可靠分析范围；请提高麦克风或声卡输入增益。")
            .arg(oneDecimal(result.voiceDb));
    default:
        return QStringLiteral("分析音频不完整，原效果保持不变，请重试。");
    }
}

// The builder's result made the take's proposal; a refusal leaves everything as it was.
bool adoptProposal(TuningState &tuning, const TuningProposalResult &result, QString &error)
{
    // Tested before anything is written, so a refusal changes only the error text and the take
    // stays available.
    if (!result.ok) {
        error = result.error;
        return false;
    }
    tuning.proposalGeneration = tuning.generation;
    tuning.proposal = result.document;
    tuning.status = result.status;
    // The proposal is already stored, so the state gives up its hold on the take's audio here.
    tuning.analyser.reset();
    ++tuning.changes;
    error.clear();
    return true;
}

} // namespace

QJsonObject unusableTakeStatus(const SmartTuning::Result &result)
{
    QJsonObject status = failedStatus(outcomeMessage(result));
    // The message shows these rounded to one decimal; the status carries them unrounded.
    status.insert(QStringLiteral("noiseDb"), double(result.noiseDb));
    status.insert(QStringLiteral("voiceDb"), double(result.voiceDb));
    status.insert(QStringLiteral("activeSeconds"), double(result.activeSeconds));
    return status;
}

void startTuningProposalJob(TuningState &tuning)
{
    // A new flag for each job, not the old one cleared: a cancelled job that is still running
    // holds its own flag, and clearing that would set it going again.
    tuning.jobCancel = std::make_shared<std::atomic<bool>>(false);
    tuning.proposalGeneration = tuning.generation;
    tuning.status.insert(QStringLiteral("phase"), QStringLiteral("processing"));
    tuning.status.insert(QStringLiteral("message"),
                         QStringLiteral("正在本地验证候选处理链与压缩检测器；可随时取消，音频仅短时保留在内存。"));
    ++tuning.changes;
    std::shared_ptr<const std::atomic<bool>> cancel = tuning.jobCancel;
    // Everything is captured by value, because the main thread may change or drop the take while
    // the job runs. The copied take pointer keeps the audio alive until the builder is done, and
    // the flag is passed as const, so the job can read it but not set it.
    tuning.job = QtConcurrent::run([document = tuning.baseDocument, channel = tuning.channelId,
                                    source = tuning.sourceId, generation = tuning.generation,
                                    take = tuning.analyser, cancel = std::move(cancel),
                                    reference = tuning.referenceFile]() {
        return buildTuningProposal(document, channel, source, generation, take, cancel, reference);
    });
}

bool publishTuningResult(TuningState &tuning, const TuningProposalResult &result, std::uint64_t generation,
                         const TuningWatch &now, QString &error)
{
    // Any difference since the take began makes the result stale. If a job started at generation 4
    // and a cancellation moved the state to 5, its result is refused here. The drop count is
    // checked for presence before it is read, and an absent one also refuses; an absent cancel
    // flag counts as not cancelled.
    const bool current = tuning.capturing() && generation == tuning.generation
                         && now.audioGeneration == tuning.audioGeneration && now.drops
                         && *now.drops == tuning.dropsAtStart && now.sessionRevision == tuning.sessionRevision
                         && now.bindings == tuning.bindings
                         && !(tuning.jobCancel && tuning.jobCancel->load(std::memory_order_relaxed));
    if (!current) {
        error = QStringLiteral("分析期间设备、绑定或参数已改变，保持原效果");
        return false;
    }
    return adoptProposal(tuning, result, error);
}

bool makeTuningProposal(TuningState &tuning, const SmartTuning::Result &summary, QString &error)
{
    if (!summary.ok) {
        error = QStringLiteral("分析无有效人声，保持原效果");
        return false;
    }
    // Runs to its end before returning, so no later comparison of generations is made; the result
    // goes straight to adoption.
    const TuningProposalResult result = buildTuningProposal(tuning.baseDocument, tuning.channelId, tuning.sourceId,
                                                            tuning.generation, tuning.analyser, nullptr, QString());
    return adoptProposal(tuning, result, error);
}

bool cancelTuningTake(TuningState &tuning)
{
    // An unfinished baseline job is only flagged and stays held, since it may still be writing its
    // fields; a finished one can be released at once.
    if (tuning.baselineJob) {
        tuning.baselineJob->cancelled.store(true, std::memory_order_relaxed); // a flag, nothing published
        if (tuning.baselineJob->finished())
            tuning.baselineJob.reset();
    }
    // Set whatever the status is. The job is not waited for.
    if (tuning.jobCancel)
        tuning.jobCancel->store(true, std::memory_order_relaxed);
    if (tuning.statusIn({"preparing", "environment", "voice", "ready"})) {
        // Moving the generation on is what makes publishTuningResult turn away a result that
        // arrives after the cancellation, even if the job never noticed its flag.
        ++tuning.generation;
        tuning.dropTake();
        tuning.status = failedStatus(QStringLiteral("分析已取消，原效果保持不变；本地分析内存正在释放。"));
        return true;
    }
    // An applied tuning keeps its status and message; only the counters move, and the caller is
    // still told to end calibration.
    if (tuning.statusName() == QLatin1String("applied")) {
        ++tuning.generation;
        ++tuning.changes;
        return true;
    }
    return false;
}

} // namespace parv::engine
