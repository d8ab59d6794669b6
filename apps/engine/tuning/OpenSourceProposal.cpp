// The open-source chain path of the proposal builder: voice detection, room loudness, EQ, automatic gain,
// an LSP compressor found by trial renders of the real chain and the reference matcher. The proposal
// builder's thread.

#include "tuning/OpenSourceProposal.h"

#include "effects/DenoiseProcessor.h"
#include "effects/LoudnessMeter.h"
#include "graph/SessionGraph.h"
#include "session/EffectDefaults.h"
#include "session/EqOwnership.h"
#include "session/OpenSourceDescriptors.h"
#include "session/SessionModel.h"
#include "tuning/TuningEq.h"
#include "tuning/ReferenceMatcher.h"
#include "tuning/SafetySuffix.h"
#include "tuning/TuningDomain.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace parv::engine::tuning {

namespace {

// Turns one recorded take into a tuning proposal, or a refusal with a single message. The stages
// run in a fixed order because each uses what the earlier ones left: voice frames are counted
// first, then the opening noise section gives the room loudness, which sets the silence threshold
// and the boost limit. The working chain then gets its EQ, its automatic gain and its compressor,
// and repeated renders of that chain look for the compressor threshold. The matcher is learned
// last, and the finished chain is loaded into a session model before its document is returned.
// Compressor positions are plain indexes into the working chain, so an insertion or move ahead of
// one makes it stale.
constexpr float kSpeechProbability = 0.35f;
constexpr std::uint64_t kLeastVoiceFrames = 24000; // 0.5 s
// In frames: at 48 kHz the flag is looked at every 10 ms of audio.
constexpr std::uint64_t kCancelInterval = 480;
constexpr double kQuietRoomLufs = -42.0;
constexpr double kPeakCeilingDb = -3.0;
constexpr double kLargestBoostDb = 6.0;
constexpr float kTargetReductionDb = 3.0f;
// Exclusive distance from the 3 dB target, so a 90th percentile between 2.65 and 3.35 dB passes.
constexpr double kAcceptanceDb = 0.35;

QString type(QJsonValue const &effect) { return effect.toObject().value(QLatin1String("type")).toString(); }

qsizetype first(QJsonArray const &chain, QLatin1String kind)
{
    for (qsizetype i = 0; i < chain.size(); ++i)
        if (type(chain.at(i)) == kind)
            return i;
    return -1;
}

// Voice frames of the take by the noise suppressor's speech probability; -1 when cancelled.
std::int64_t detectVoice(DenoiseProcessor &detector, SmartTuning::Capture const &take, CancelFlag const &cancel)
{
    std::int64_t voice = 0;
    for (std::uint64_t i = 0; i < take.frames; ++i) {
        if (i % kCancelInterval == 0 && cancelled(cancel))
            return -1;
        float left = take.samples[2 * i], right = take.samples[2 * i + 1];
        detector.process(left, right);
        // The detector is fed from frame 0 so that its state has already run through the noise
        // section, but frames count only after that section and only once a probability is
        // available.
        if (i >= SmartTuning::kNoiseFrames && detector.speechProbabilityAvailable()
            && detector.speechProbability() > kSpeechProbability)
            ++voice;
    }
    return voice;
}

// One trial of the search: the real chain up to the compressor, the compressor at `thresholdDb`.
bool trial(ProposalInputs const &in, QJsonArray const &working, qsizetype c, float thresholdDb, Reduction &into,
           QString &error)
{
    QJsonArray chain = working;
    QJsonObject compressor = chain.at(c).toObject();
    QJsonObject parameters = compressor.value(QLatin1String("parameters")).toObject();
    // "al" is a linear gain, not decibels: -20 dB is stored as 0.1 and -40 dB as 0.01. Going
    // through float gives the document the value at 32-bit precision; search writes its final
    // threshold with the same expression, so the accepted value is exactly the one that was
    // rendered.
    parameters.insert(QStringLiteral("al"), double(float(std::pow(10.0, double(thresholdDb) / 20.0))));
    compressor.insert(QStringLiteral("parameters"), parameters);
    chain.replace(c, compressor);
    // Declared before the graph, so it is destroyed after it.
    session::Effect target;
    std::unique_ptr<session::SessionGraph> graph =
        preparePrefix(setChain(in.document, in.channelId, chain), in.channelId, in.sourceId,
                      compressor.value(QLatin1String("id")).toString(), target, error, in.modules);
    return graph && render(*graph, in.sourceId, in.take, nullptr, into, in.cancel, error);
}

// The defaults are also the answer when no search takes place: not tuned, and zeros in the
// calibration report.
struct Search {
    bool tuned = false;
    float threshold = 0.0f;
    float measured = 0.0f;
    float peak = 0.0f;
};

// The threshold search by trial renders; false with the failing trial's message.
bool search(ProposalInputs const &in, QJsonArray &working, qsizetype c, Search &out, QString &error)
{
    const QJsonObject compressor = working.at(c).toObject();
    const QJsonObject p = compressor.value(QLatin1String("parameters")).toObject();
    // A compressor that is switched off, has "al" locked, or has "cr" at 1 or below or "cdw" at 0
    // or below is left as it is. A missing "enabled" counts as off, and missing numbers count as
    // 0.
    const bool eligible = compressor.value(QLatin1String("enabled")) == QJsonValue(true)
                          && !compressor.value(QLatin1String("lockedParameterIds")).toArray().contains(QStringLiteral("al"))
                          && p.value(QLatin1String("cr")).toDouble(0.0) > 1.0 && p.value(QLatin1String("cdw")).toDouble(0.0) > 0.0;
    if (!eligible)
        return true;
    Reduction lowest, highest;
    if (!trial(in, working, c, -40.0f, lowest, error) || !trial(in, working, c, 0.0f, highest, error))
        return false;
    // The target must lie between the two ends: at least 3 dB at -40 and at most 3 dB at 0.
    // Otherwise no threshold in the range can be bracketed and the compressor keeps its settings,
    // which is not an error.
    if (!(lowest.p90() >= kTargetReductionDb && highest.p90() <= kTargetReductionDb))
        return true;
    Reduction middle;
    if (!trial(in, working, c, -20.0f, middle, error))
        return false;
    // From here on hi is a threshold that measured at most 3 dB. A middle reading above the target
    // moves the bracket to -20..0, where the trial at 0 has already shown the same for its upper
    // end.
    float lo = -40.0f, hi = -20.0f;
    if (middle.p90() > kTargetReductionDb) {
        lo = -20.0f;
        hi = 0.0f;
    }
    // Eight halvings shrink the 20 dB bracket to 20 / 256, about 0.08 dB. For example, -40..-20
    // tries -30; a reading of 4 dB there raises lo to -30, and the next try is -25.
    for (int step = 0; step < 8; ++step) {
        const float mid = (hi + lo) * 0.5f;
        Reduction at;
        if (!trial(in, working, c, mid, at, error))
            return false;
        (at.p90() > kTargetReductionDb ? lo : hi) = mid;
    }
    // The steps discard their readings, so hi is rendered once more to get the percentile and peak
    // that are judged and reported.
    Reduction last;
    if (!trial(in, working, c, hi, last, error))
        return false;
    out.threshold = hi;
    out.measured = last.p90();
    out.peak = last.peak;
    // A rejected result still leaves its threshold and readings in out for the report, while the
    // working chain keeps the compressor's earlier threshold.
    if (acceptedReduction(out.measured, out.peak)) {
        QJsonObject tuned = compressor;
        QJsonObject parameters = p;
        parameters.insert(QStringLiteral("al"), double(float(std::pow(10.0, double(hi) / 20.0))));
        tuned.insert(QStringLiteral("parameters"), parameters);
        working.replace(c, tuned);
        out.tuned = true;
    }
    return true;
}

} // namespace

QString tooLittleVoice(std::uint64_t voiceFrames)
{
    // The null string means enough voice, and the caller tests for null. As an example of a
    // refusal, 14,400 frames are reported as 0.3 seconds.
    if (voiceFrames >= kLeastVoiceFrames)
        return {};
    return QStringLiteral("有效人声不足：仅识别到 %1 秒人声；请在提示后按平时音量说话或唱歌，再重新分析。")
        .arg(double(voiceFrames) / 48000.0, 0, 'f', 1);
}

double silenceThreshold(double environmentLufs)
{
    // A room at -50 gives -44, one at -30 gives 24 below zero and is held at -36, and one at -100
    // is held at -84. Infinities and NaN are sorted out first, since clamping a NaN gives no
    // usable bound.
    return std::isfinite(environmentLufs) ? std::clamp(environmentLufs + 6.0, kSilenceFloorDb, -36.0) : kSilenceFloorDb;
}

double maximumBoost(double environmentLufs, double peakDb, double eqBoostDb)
{
    // A room at exactly -42 still counts as quiet.
    if (environmentLufs > kQuietRoomLufs)
        return 0.0;
    // With a peak of -12 dB and 4 dB of EQ boost, -3 + 12 - 4 leaves 5 dB. A peak of -1 dB leaves
    // no headroom, and the negative result becomes 0.
    return std::clamp(kPeakCeilingDb - peakDb - eqBoostDb, 0.0, kLargestBoostDb);
}

// Adds up the positive band gains as though all of them raised the same peak, the most cautious
// reading. Equalizers that are off, may not be tuned or did not originate from smart tuning add
// nothing.
double eqBoost(QJsonArray const &working)
{
    double boost = 0.0;
    for (const QJsonValue &value : working) {
        const QJsonObject effect = value.toObject();
        if (type(value) != QLatin1String("oss.equalizer") || effect.value(QLatin1String("enabled")) != QJsonValue(true)
            || !mayTuneEq(effect)
            || effect.value(QLatin1String("eqOwnership")).toObject().value(QLatin1String("origin"))
                   != QJsonValue(QStringLiteral("smartTuning")))
            continue;
        const QJsonObject p = effect.value(QLatin1String("parameters")).toObject();
        // The gains are linear: 2.0 adds about 6.02 dB, while 0.5 is a cut and adds 0 instead of
        // offsetting another band. A missing gain counts as 1.0, and a gain of 0 gives minus
        // infinity, which also becomes 0.
        for (const char *gain : {"g_0", "g_1", "g_2"})
            boost += std::max(0.0, 20.0 * std::log10(p.value(QLatin1String(gain)).toDouble(1.0)));
    }
    return boost;
}

// The silence threshold as the automatic gain takes it: within its parameter's range, so that a room quieter
// than the range's floor (digital silence among them) still gives a document that loads.
double autogainSilence(double silenceDb)
{
    const QJsonObject range = openSourceEffectDescriptor(QStringLiteral("oss.autogain"))
                                  .value(QLatin1String("parameters"))
                                  .toObject()
                                  .value(QLatin1String("silence"))
                                  .toObject();
    // A bound missing from the descriptor becomes infinite and so does not limit. Taking the
    // larger of low and high as the upper bound keeps the clamp's precondition, low <= high, even
    // if the range were reversed.
    const double low = range.value(QLatin1String("min")).toDouble(-HUGE_VAL);
    const double high = range.value(QLatin1String("max")).toDouble(HUGE_VAL);
    return double(float(std::clamp(silenceDb, low, std::max(low, high))));
}

qsizetype placeDynamics(QJsonArray &working, double maximumBoostDb, double silenceDb, std::uint64_t generation)
{
    const double silence = autogainSilence(silenceDb);
    qsizetype gain = -1;
    // Runs to the end without stopping, so the last automatic gain in the chain is the one
    // written.
    for (qsizetype i = 0; i < working.size(); ++i)
        if (type(working.at(i)) == QLatin1String("oss.autogain"))
            gain = i;
    if (gain >= 0) {
        QJsonObject effect = working.at(gain).toObject();
        QJsonObject p = effect.value(QLatin1String("parameters")).toObject();
        const QJsonArray locked = effect.value(QLatin1String("lockedParameterIds")).toArray();
        // Locked parameters keep their values, even when the new limit is lower.
        auto put = [&](QString const &key, QJsonValue const &value) {
            if (!locked.contains(key))
                p.insert(key, value);
        };
        put(QStringLiteral("max_on"), true);
        // Only ever lowers an existing limit: with 6 dB allowed, 10 becomes 6 and 2 stays 2. A
        // missing value counts as 0, so no boost is granted.
        put(QStringLiteral("max_amp"), std::min(p.value(QLatin1String("max_amp")).toDouble(0.0), maximumBoostDb));
        put(QStringLiteral("silence"), silence);
        effect.insert(QStringLiteral("parameters"), p);
        working.replace(gain, effect);
    } else {
        QJsonObject p = moduleDefaults(QStringLiteral("oss.autogain"));
        p.insert(QStringLiteral("max_on"), true);
        p.insert(QStringLiteral("max_amp"), maximumBoostDb);
        p.insert(QStringLiteral("silence"), silence);
        p.insert(QStringLiteral("level"), -23);
        // Skips only the unbroken run of denoisers at the head of the chain; a denoiser further
        // down does not move the insertion point.
        qsizetype at = 0;
        while (at < working.size() && type(working.at(at)) == QLatin1String("oss.denoise"))
            ++at;
        working.insert(at, QJsonObject{{QStringLiteral("id"), QStringLiteral("tune-%1-autogain").arg(generation)},
                                       {QStringLiteral("type"), QStringLiteral("oss.autogain")},
                                       {QStringLiteral("enabled"), true},
                                       {QStringLiteral("parameters"), p}});
    }

    const qsizetype firstGain = first(working, QLatin1String("oss.autogain"));
    const qsizetype firstCompressor = first(working, QLatin1String("oss.compressor"));
    // The gain sits behind the compressor here, so taking it out does not shift the compressor's
    // index, and inserting at that index puts it directly in front: compressor, EQ, gain becomes
    // gain, compressor, EQ.
    if (firstGain >= 0 && firstCompressor >= 0 && firstGain > firstCompressor) {
        const QJsonValue moved = working.takeAt(firstGain);
        working.insert(firstCompressor, moved);
    }

    // Looked up again because the steps above may have shifted it. An existing compressor is
    // returned unchanged; only a new one gets the values below.
    qsizetype c = first(working, QLatin1String("oss.compressor"));
    if (c < 0) {
        QJsonObject p = moduleDefaults(QStringLiteral("oss.compressor"));
        p.insert(QStringLiteral("cr"), 2.5);
        p.insert(QStringLiteral("at"), 15);
        p.insert(QStringLiteral("rt"), 180);
        p.insert(QStringLiteral("mk"), 1);
        c = working.size();
        // A new compressor goes before the first de-esser, reverb or limiter, or to the end of the
        // chain when there is none.
        for (qsizetype i = 0; i < working.size(); ++i) {
            const QString kind = type(working.at(i));
            if (kind == QLatin1String("oss.deesser") || kind == QLatin1String("oss.reverb")
                || kind == QLatin1String("oss.limiter")) {
                c = i;
                break;
            }
        }
        working.insert(c, QJsonObject{{QStringLiteral("id"), QStringLiteral("tune-%1-compressor").arg(generation)},
                                      {QStringLiteral("type"), QStringLiteral("oss.compressor")},
                                      {QStringLiteral("enabled"), true},
                                      {QStringLiteral("parameters"), p}});
    }
    return c;
}

bool acceptedReduction(float measuredDb, float peakDb)
{
    const float difference = measuredDb - kTargetReductionDb;
    // A NaN percentile fails the comparison and is rejected. The peak may equal its limit, but the
    // distance from the target must be strictly below 0.35 dB.
    return peakDb <= kMaximumReductionDb && std::fabs(double(difference)) < kAcceptanceDb;
}

TuningProposalResult openSourceProposal(ProposalInputs const &in)
{
    const QString cancelledText = QStringLiteral("分析已取消");
    DenoiseProcessor::Settings settings;
    settings.enabled = true;
    settings.mode = 0;
    settings.strength = 1.0f;
    settings.residualAttenuationDb = 0.0f;
    DenoiseProcessor::Error denoiseError = DenoiseProcessor::Error::None;
    std::unique_ptr<DenoiseProcessor> detector = DenoiseProcessor::prepare(settings, kRate, &denoiseError);
    if (!detector)
        return refusal(QStringLiteral("人声检测器未就绪，保持原设置"));
    const std::int64_t voiceFrames = detectVoice(*detector, in.take, in.cancel);
    // Detection is finished, so the detector is released before the renders start.
    detector.reset();
    if (voiceFrames < 0)
        return refusal(cancelledText);
    if (const QString shortOfVoice = tooLittleVoice(std::uint64_t(voiceFrames)); !shortOfVoice.isNull())
        return refusal(shortOfVoice);

    LoudnessMeter::Error meterError = LoudnessMeter::Error::None;
    std::unique_ptr<LoudnessMeter> meter = LoudnessMeter::prepare(kRate, kBlockFrames, &meterError);
    if (!meter)
        return refusal(QStringLiteral("响度分析未就绪"));
    // Feeds whole blocks of the opening noise section only, so the take must hold kNoiseFrames
    // rounded up to a multiple of 256.
    for (std::uint64_t s = 0; s < SmartTuning::kNoiseFrames; s += kBlockFrames)
        if (!meter->feed(in.take.samples.data() + 2 * s, kBlockFrames))
            return refusal(QStringLiteral("背景响度证据无效"));
    const LoudnessMeter::Snapshot room = meter->snapshot();
    meter.reset();
    // Without a ready momentary reading the room counts as -84, which is quiet: the silence
    // threshold takes its floor and boost is allowed.
    const double environmentLufs = room.momentaryReady ? room.momentaryLufs : kSilenceFloorDb;
    const double silence = silenceThreshold(environmentLufs);

    QString error;
    // Without a reference the chain goes on whole, an existing matcher included. With one,
    // collectMatcher refills the collection and sets that matcher apart.
    MatcherCollection collection{in.chain, {}};
    if (!in.referencePath.isEmpty() && !collectMatcher(in.chain, collection, error))
        return refusal(error);
    // The EQ is written first because its boost is subtracted from the headroom left to the
    // automatic gain.
    QJsonArray working = applyTuningEq(collection.chain, in.result, in.generation);
    const double boost = maximumBoost(environmentLufs, in.result.peakDb, eqBoost(working));
    const qsizetype c = placeDynamics(working, boost, silence, in.generation);

    Search found;
    if (!search(in, working, c, found, error))
        return refusal(error);

    QJsonObject matcherReport;
    // Must follow the search: the matcher is inserted at c and pushes the compressor to c + 1, so
    // c no longer names the compressor afterwards.
    if (!in.referencePath.isEmpty() && !learnMatcher(in, working, c, collection.matcher, matcherReport, error))
        return refusal(error);

    SessionModel model;
    // Loading makes the model check the finished chain, so a document it does not accept ends as a
    // refusal, not as a proposal.
    if (!model.load(setChain(in.document, in.channelId, working), error))
        return refusal(error);
    const QJsonObject calibration{
        {QStringLiteral("compressionTuned"), found.tuned},
        {QStringLiteral("thresholdDb"), double(found.threshold)},
        {QStringLiteral("measuredReductionDb"), double(found.measured)},
        {QStringLiteral("maximumReductionDb"), double(found.peak)},
        {QStringLiteral("voiceEvidenceFrames"), double(voiceFrames)},
        {QStringLiteral("environmentLufs"), std::isfinite(environmentLufs) ? QJsonValue(environmentLufs)
                                                                           : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("maximumAutomaticBoostDb"), boost},
        {QStringLiteral("implementation"), QStringLiteral("LSP 1.2.35 production NativeModule")},
        {QStringLiteral("retainedAudio"), false}};

    TuningProposalResult out;
    out.ok = true;
    out.document = model.document();
    out.status = QJsonObject{
        {QStringLiteral("status"), QStringLiteral("ready")},
        {QStringLiteral("message"),
         QStringLiteral("已使用开源处理链生成保守提案；最大自动提升受限，手工均衡与锁定参数保留。可对齐响度试听、应用或撤销。")},
        {QStringLiteral("noiseDb"), double(in.result.noiseDb)},
        {QStringLiteral("voiceDb"), double(in.result.voiceDb)},
        {QStringLiteral("peakDb"), double(in.result.peakDb)},
        {QStringLiteral("crestDb"), double(in.result.crestDb)},
        {QStringLiteral("parameterChanges"), parameterChanges(in.chain, working, true)},
        {QStringLiteral("matcher"), matcherReport},
        {QStringLiteral("calibration"), calibration}};
    return out;
}

} // namespace parv::engine::tuning
