// The tuning proposal builder: its entry, the built-in chain path and the parts both paths share. The
// proposal builder's thread (a pool thread, or the caller's); a pure function of its inputs.

#include "tuning/TuningProposal.h"

#include "session/SessionModel.h"
#include "tuning/TuningEq.h"
#include "tuning/DetectorEvidence.h"
#include "tuning/SafetySuffix.h"
#include "tuning/TuningDomain.h"
#include "tuning/TuningProposalSteps.h"

#include "graph/SessionGraph.h"

#include <cmath>
#include <exception>
#include <optional>

namespace parv::engine {

namespace tuning {

namespace {

constexpr float kTargetReductionDb = 3.0f;
constexpr float kLowestThresholdDb = -40.0f;
constexpr float kHighestThresholdDb = 0.0f;
constexpr int kSearchSteps = 12;
constexpr float kPredictionToleranceDb = 0.25f;

const QString kCancelled = QStringLiteral("分析已取消");

QString type(QJsonObject const &effect) { return effect.value(QLatin1String("type")).toString(); }

QJsonObject initialCalibration()
{
    return QJsonObject{{QStringLiteral("compressionTuned"), false},
                       {QStringLiteral("metric"), QStringLiteral("p90_of_256_frame_maximum_gr_seconds_3_to_8")},
                       {QStringLiteral("targetReductionDb"), double(kTargetReductionDb)},
                       {QStringLiteral("maximumReductionMetric"), QStringLiteral("maximum_256_frame_gr_seconds_2_to_8")},
                       {QStringLiteral("maximumAllowedReductionDb"), double(kMaximumReductionDb)},
                       {QStringLiteral("evidenceScope"), QStringLiteral("captured_interval_only")},
                       {QStringLiteral("retainedAudio"), false}};
}

QJsonObject safetyVerification(SafetySuffix const &s, std::uint64_t takeFrames)
{
    return QJsonObject{
        {QStringLiteral("metric"), QStringLiteral("maximum_256_frame_gr_voice_plus_bounded_zero_input_flush")},
        {QStringLiteral("scope"), QStringLiteral("captured_audio_plus_bounded_prefix_flush")},
        {QStringLiteral("fullTailVerified"), false},
        {QStringLiteral("sampleRate"), kRate},
        {QStringLiteral("firstFrame"), double(kPeakFrom)},
        {QStringLiteral("endFrameExclusive"), double(takeFrames + s.renderedFlush)},
        {QStringLiteral("captureFrames"), double(takeFrames)},
        {QStringLiteral("prefixLatencyFrames"), double(s.prefixLatency)},
        {QStringLiteral("declaredTailFrames"), double(s.declaredTail)},
        {QStringLiteral("requestedFlushFrames"), double(s.requestedFlush)},
        {QStringLiteral("renderedFlushFrames"), double(s.renderedFlush)},
        {QStringLiteral("maximumFlushFrames"), double(kMaximumFlushFrames)},
        {QStringLiteral("flushBlocks"), double(s.flushBlocks)},
        {QStringLiteral("lastBlockFrames"), double(s.lastBlock)},
        {QStringLiteral("flushMaximumReductionDb"), double(s.flushPeak)}};
}

// The note that keeps the threshold, or none when the compressor may be searched.
std::optional<QString> ineligible(QJsonObject const &compressor, bool found)
{
    if (!found)
        return QStringLiteral(" 当前没有独立压缩器，仅生成可调整的EQ提案。");
    const QJsonObject p = compressor.value(QLatin1String("parameters")).toObject();
    if (compressor.value(QLatin1String("enabled")) != QJsonValue(true)
        || compressor.value(QLatin1String("lockedParameterIds")).toArray().contains(QStringLiteral("thresholdDb")))
        return QStringLiteral(" 压缩器旁路或阈值已锁定，阈值保持原值。");
    if (p.value(QLatin1String("compressorAutoMakeup")) == QJsonValue(true)
        || std::fabs(p.value(QLatin1String("makeupGain")).toDouble(0.0) - 1.0) > 0.000001)
        return QStringLiteral(" 补偿增益影响可听输出比值，本次保持压缩阈值，未声称达到衰减目标。");
    if (p.value(QLatin1String("ratio")).toDouble(0.0) <= 1.0 || p.value(QLatin1String("compressorMix")).toDouble(0.0) <= 0.0)
        return QStringLiteral(" 当前压缩比率/混合无法产生目标衰减，阈值保持原值。");
    return std::nullopt;
}

QString deesserNote(QJsonObject const &evidence)
{
    if (evidence.value(QLatin1String("status")) != QJsonValue(QStringLiteral("measured_unclassified")))
        return QStringLiteral(" 去齿音检测频带证据不可用；去齿音参数未自动修改。");
    const qsizetype n = evidence.value(QLatin1String("candidateAnalysis"))
                            .toObject()
                            .value(QLatin1String("events"))
                            .toArray()
                            .size();
    if (n == 0)
        return QStringLiteral(" 本次未形成明确的齿音候选片段；去齿音参数保持原值。");
    return QStringLiteral(" 分析得到%1段疑似齿音，尚未确认；去齿音参数保持原值。").arg(n);
}

QJsonArray chainOf(QJsonObject const &document, QString const &channelId)
{
    return find(document.value(QLatin1String("channels")).toArray(), channelId)
        .value(QLatin1String("effects"))
        .toArray();
}

} // namespace

QJsonArray parameterChanges(QJsonArray const &input, QJsonArray const &proposed, bool wholeObject)
{
    QJsonArray changes;
    for (const QJsonValue &value : proposed) {
        const QJsonObject after = value.toObject();
        const QString id = after.value(QLatin1String("id")).toString();
        const QJsonObject before = find(input, id);
        const bool present = !before.isEmpty();
        const bool unchanged =
            present
            && (wholeObject ? before == after
                            : before.value(QLatin1String("parameters")) == after.value(QLatin1String("parameters"))
                                  && before.value(QLatin1String("enabled")) == after.value(QLatin1String("enabled")));
        if (unchanged)
            continue;
        QJsonObject entry{{QStringLiteral("effectId"), after.value(QLatin1String("id"))},
                          {QStringLiteral("type"), after.value(QLatin1String("type"))},
                          {QStringLiteral("added"), !present},
                          {QStringLiteral("after"), after.value(QLatin1String("parameters"))},
                          {QStringLiteral("afterEnabled"), after.value(QLatin1String("enabled"))}};
        if (present) {
            entry.insert(QStringLiteral("before"), before.value(QLatin1String("parameters")));
            entry.insert(QStringLiteral("beforeEnabled"), before.value(QLatin1String("enabled")));
        }
        changes.append(entry);
    }
    return changes;
}

TuningProposalResult builtInProposal(ProposalInputs const &in)
{
    QJsonArray effects = applyTuningEq(in.chain, in.result, in.generation);
    QJsonObject candidate = setChain(in.document, in.channelId, effects);

    qsizetype c = -1;
    for (qsizetype i = 0; i < effects.size() && c < 0; ++i)
        if (type(effects.at(i).toObject()) == QLatin1String("compressor"))
            c = i;
    QJsonObject compressor = c >= 0 ? effects.at(c).toObject() : QJsonObject();
    QString notes = QStringLiteral("降噪、扩展器及去齿音缺少独立判别证据，保持原值；压缩检测模式、比率、时间和补偿保持原值。");
    QJsonObject calibration = initialCalibration();

    if (const std::optional<QString> note = ineligible(compressor, c >= 0)) {
        notes += *note;
    } else {
        const QString compressorId = compressor.value(QLatin1String("id")).toString();
        session::Effect target;
        QString error;
        std::unique_ptr<session::SessionGraph> graph =
            preparePrefix(candidate, in.channelId, in.sourceId, compressorId, target, error, in.modules);
        if (!graph)
            return refusal(error);
        Audio input(SmartTuning::kTakeFrames);
        {
            Reduction scratch;
            if (!render(*graph, in.sourceId, in.take, &input, scratch, in.cancel, error))
                return refusal(error);
        }
        graph.reset();

        auto trial = [&](float thresholdDb, Reduction &into) { return predict(input, target, thresholdDb, into, in.cancel); };
        Reduction lowest, highest;
        if (!trial(kLowestThresholdDb, lowest) || !trial(kHighestThresholdDb, highest))
            return refusal(kCancelled);
        if (lowest.p90() < kTargetReductionDb || highest.p90() > kTargetReductionDb) {
            notes += QStringLiteral(" 在保守阈值范围内无法达到3dB目标，阈值保持原值。");
        } else {
            float lo = kLowestThresholdDb, hi = kHighestThresholdDb;
            for (int step = 0; step < kSearchSteps; ++step) {
                const float mid = (lo + hi) * 0.5f;
                Reduction at;
                if (!trial(mid, at))
                    return refusal(kCancelled);
                (at.p90() > kTargetReductionDb ? lo : hi) = mid;
            }
            const float t = (lo + hi) * 0.5f;
            Reduction chosen;
            if (!trial(t, chosen))
                return refusal(kCancelled);
            const float predicted = chosen.p90();
            if (chosen.peak > kMaximumReductionDb || std::fabs(predicted - kTargetReductionDb) > kPredictionToleranceDb)
                return refusal(QStringLiteral("检测到过大或不稳定的压缩需求，保持原效果"));

            QJsonObject parameters = compressor.value(QLatin1String("parameters")).toObject();
            parameters.insert(QStringLiteral("thresholdDb"), double(t));
            compressor.insert(QStringLiteral("parameters"), parameters);
            effects.replace(c, compressor);
            candidate = setChain(in.document, in.channelId, effects);

            graph = preparePrefix(candidate, in.channelId, in.sourceId, compressorId, target, error, in.modules);
            if (!graph)
                return refusal(error);
            SafetySuffix suffix;
            if (!safetySuffixWindow(*graph, target.id, suffix, in.cancel, error))
                return refusal(error);
            Reduction verified;
            if (!render(*graph, in.sourceId, in.take, nullptr, verified, in.cancel, error))
                return refusal(error);
            const float measured = verified.p90();
            if (verified.peak > kMaximumReductionDb || std::fabs(measured - kTargetReductionDb) > kPredictionToleranceDb)
                return refusal(QStringLiteral("独立实际处理与预测衰减不一致，保持原效果"));
            if (!verifySafetySuffix(*graph, in.sourceId, suffix, in.cancel, error))
                return refusal(error);
            graph.reset();

            calibration.insert(QStringLiteral("compressionTuned"), true);
            calibration.insert(QStringLiteral("predictedReductionDb"), double(predicted));
            calibration.insert(QStringLiteral("measuredReductionDb"), double(measured));
            calibration.insert(QStringLiteral("predictionErrorDb"), double(std::fabs(predicted - measured)));
            calibration.insert(QStringLiteral("maximumReductionDb"), double(verified.peak));
            calibration.insert(QStringLiteral("thresholdDb"), double(t));
            calibration.insert(QStringLiteral("verifiedMaximumReductionDb"),
                               double(std::max(suffix.flushPeak, verified.peak)));
            calibration.insert(QStringLiteral("safetyVerification"), safetyVerification(suffix, in.take.frames));
        }
    }

    if (cancelled(in.cancel))
        return refusal(kCancelled);
    QString error;
    const QJsonObject evidence =
        tuningDetectorEvidence(candidate, in.channelId, in.sourceId, in.take, in.cancel, error, in.modules);
    if (!error.isEmpty())
        return refusal(error);
    if (cancelled(in.cancel))
        return refusal(kCancelled);
    SessionModel check;
    if (!check.load(candidate, error))
        return refusal(error);

    TuningProposalResult out;
    out.ok = true;
    out.document = candidate;
    out.status = QJsonObject{
        {QStringLiteral("status"), QStringLiteral("ready")},
        {QStringLiteral("message"), QStringLiteral("已生成本地实测提案；手动EQ与锁定参数保留，应用后可撤销。 ") + notes
                                        + deesserNote(evidence)},
        {QStringLiteral("noiseDb"), double(in.result.noiseDb)},
        {QStringLiteral("voiceDb"), double(in.result.voiceDb)},
        {QStringLiteral("peakDb"), double(in.result.peakDb)},
        {QStringLiteral("crestDb"), double(in.result.crestDb)},
        {QStringLiteral("calibration"), calibration},
        {QStringLiteral("sibilanceEvidence"), evidence},
        {QStringLiteral("parameterChanges"), parameterChanges(in.chain, chainOf(candidate, in.channelId), false)}};
    return out;
}

} // namespace tuning

TuningProposalResult buildTuningProposal(QJsonObject const &document, QString const &channelId,
                                         QString const &sourceId, std::uint64_t generation,
                                         SmartTuning const &tuning,
                                         std::shared_ptr<const std::atomic<bool>> const &cancel,
                                         QString const &referencePath, NativeModuleSources const *modules)
{
    try {
        const SmartTuning::Result result = tuning.result();
        const std::shared_ptr<SmartTuning::Capture> take = tuning.capture;
        if (tuning::cancelled(cancel))
            return tuning::refusal(QStringLiteral("分析已取消"));
        if (!result.ok || !take || take->frames != SmartTuning::kTakeFrames)
            return tuning::refusal(QStringLiteral("没有完整有效的本地音频证据，保持原效果"));
        QString error;
        if (!validateTuningDomain(document, channelId, sourceId, error))
            return tuning::refusal(error);
        const QJsonArray chain = tuning::chainOf(document, channelId);
        bool openSource = chain.isEmpty();
        for (const QJsonValue &effect : chain)
            openSource = openSource || tuning::type(effect.toObject()).startsWith(QLatin1String("oss."));
        const tuning::ProposalInputs in{document, channelId, sourceId, generation, result, *take,
                                        cancel,   referencePath, chain, modules};
        return openSource ? tuning::openSourceProposal(in) : tuning::builtInProposal(in);
    } catch (const std::exception &) {
        return tuning::refusal(QStringLiteral("本地分析资源不足或处理失败，保持原效果"));
    }
}

} // namespace parv::engine
