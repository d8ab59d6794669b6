// The de-esser's detector evidence over a take. The proposal builder's thread, on a private prefix graph.

#include "tuning/DetectorEvidence.h"

#include "graph/SessionGraph.h"
#include "session/SessionModel.h"
#include "tuning/SibilanceCandidates.h"
#include "tuning/TuningDomain.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>

namespace parv::engine::tuning {

namespace {

// Renders a take offline through the channel's chain up to its first de-esser and compares that
// effect's input with its detection band, over the room and then over the voice. The chain is
// vetted in the JSON, then built as a private graph whose output lags by its latency, so silence
// follows the take until the last frame has come through. Each realigned frame feeds the power
// sums and the sibilance candidates in one pass. An unsuitable chain or a voice without energy
// gives an "unavailable" object with its reason; a render that breaks off sets the error instead.
constexpr std::uint64_t kEnvironmentFrames = SmartTuning::kNoiseFrames;
constexpr std::uint64_t kVoiceIntervalFrames = SmartTuning::kVoiceFrames;
// In frames. The render loop runs this much longer than the take at worst, so the limit also
// bounds the cost of the flush.
constexpr std::int32_t kLatencyBudget = 192000;

// An allow-list: a type that is not named here, a new one included, makes the evidence unavailable
// until it is added.
bool admittedAheadOfDeesser(QString const &type)
{
    static const QSet<QString> admitted{QStringLiteral("gain"),     QStringLiteral("expander"),
                                        QStringLiteral("equalizer"), QStringLiteral("denoise"),
                                        QStringLiteral("free.input"), QStringLiteral("free.equalizer8"),
                                        QStringLiteral("compressor")};
    return admitted.contains(type);
}

// A regular result, not a failure: the error string stays untouched, and the reason travels inside
// the object.
QJsonObject unavailable(QString const &reason)
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("unavailable")},
                       {QStringLiteral("classification"), QStringLiteral("unclassified_detector_band")},
                       {QStringLiteral("reason"), reason},
                       {QStringLiteral("automaticDeessAmountEnabled"), false}};
}

// The floor keeps log10 away from zero: silence reads as 10 * log10(1e-12) = -120 dB, not minus
// infinity.
double db10(double power) { return 10.0 * std::log10(std::max(1e-12, power)); }

// Sample positions become seconds at 48 kHz: sample 72000 gives 1.5.
QJsonObject candidateAnalysis(effects_session::SibilanceCandidates::Result const &r)
{
    QJsonArray events;
    for (const auto &e : r.events)
        events.append(QJsonObject{{QStringLiteral("voiceStartSeconds"), double(e.firstSample) / 48000.0},
                                  {QStringLiteral("voiceEndSeconds"), double(e.endSample) / 48000.0},
                                  {QStringLiteral("maximumBandFraction"), e.maximumBandFraction},
                                  {QStringLiteral("minimumSpectralFlatness"), e.minimumFlatness}});
    using S = effects_session::SibilanceCandidates;
    // The 8 dB, 40 ms and 500 ms limits are literals here, while the fraction, flatness and
    // concentration limits come from the class, so a change to the class's constants reaches only
    // those three.
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("development_heuristic_not_validated")},
                       {QStringLiteral("events"), events},
                       {QStringLiteral("windowFrames"), double(S::kWindow)},
                       {QStringLiteral("environmentWindows"), double(r.environmentWindows)},
                       {QStringLiteral("voiceWindows"), double(r.voiceWindows)},
                       {QStringLiteral("qualifiedWindows"), double(r.qualifiedWindows)},
                       {QStringLiteral("tonalWindows"), double(r.tonalWindows)},
                       {QStringLiteral("noiseFloorWindows"), double(r.noiseFloorWindows)},
                       {QStringLiteral("lowBandWindows"), double(r.lowBandWindows)},
                       {QStringLiteral("rejectedShortRuns"), double(r.rejectedShortRuns)},
                       {QStringLiteral("rejectedLongRuns"), double(r.rejectedLongRuns)},
                       {QStringLiteral("partialSamples"), double(r.partialSamples)},
                       {QStringLiteral("environmentBandPower"), r.environmentBandPower},
                       {QStringLiteral("minimumBandAboveEnvironmentDb"), 8},
                       {QStringLiteral("minimumBandFraction"), S::kMinimumBandFraction},
                       {QStringLiteral("minimumSpectralFlatness"), S::kMinimumFlatness},
                       {QStringLiteral("maximumFiveBinConcentration"), S::kMaximumConcentration},
                       {QStringLiteral("minimumEventMs"), 40},
                       {QStringLiteral("maximumEventMs"), 500},
                       {QStringLiteral("phonemeGroundTruth"), false},
                       {QStringLiteral("automaticParameterChangesEnabled"), false}};
}

// Sets the error and yields the empty object together, so that each failing exit is a single
// return.
QJsonObject fail(QString &error, QString const &message)
{
    error = message;
    return {};
}

} // namespace

QJsonObject tuningDetectorEvidence(QJsonObject const &document, QString const &channelId, QString const &sourceId,
                                   SmartTuning::Capture const &take, CancelFlag const &cancel, QString &error,
                                   NativeModuleSources const *modules)
{
    const QJsonObject channel = find(document.value(QLatin1String("channels")).toArray(), channelId);
    QJsonObject deesser;
    bool upstreamAdmitted = true;
    // The scan stops at the first de-esser, so effects behind it have no say. Those ahead of it
    // are vetted whether or not they are enabled.
    for (const QJsonValue &value : channel.value(QLatin1String("effects")).toArray()) {
        const QJsonObject effect = value.toObject();
        const QString type = effect.value(QLatin1String("type")).toString();
        if (type == QLatin1String("deesser")) {
            deesser = effect;
            break;
        }
        // An admitted type still disqualifies the chain when it names a sidechain channel: the
        // prefix graph holds the tuned channel alone and could not supply that signal.
        if (!admittedAheadOfDeesser(type))
            upstreamAdmitted = false;
        else if (!effect.value(QLatin1String("parameters")).toObject().value(QLatin1String("sidechainChannelId"))
                      .toString()
                      .isEmpty())
            upstreamAdmitted = false;
    }
    // Absence has to be tested first: without a de-esser the scan has covered the whole chain, and
    // its verdict on what lies "upstream" means nothing.
    if (deesser.isEmpty())
        return unavailable(QStringLiteral("当前链没有独立去齿音模块，未新增检测或处理链。"));
    if (!upstreamAdmitted)
        return unavailable(QStringLiteral("去齿音上游含第三方、未知处理或外部侧链，没有同步检测证据。"));
    // Compared with a JSON true, so a missing or non-boolean value counts as bypassed too.
    if (deesser.value(QLatin1String("enabled")) != QJsonValue(true))
        return unavailable(QStringLiteral("去齿音模块已旁路，参数保持原值。"));

    session::Effect compiled;
    QString prefixError;
    std::unique_ptr<session::SessionGraph> graph =
        preparePrefix(document, channelId, sourceId, deesser.value(QLatin1String("id")).toString(), compiled,
                      prefixError, modules);
    // The prefix ends in the whole chain's last effect when the id matches nothing, hence the
    // check of the compiled type. In that case no prefix error was set, and the general message
    // stands in.
    if (!graph || compiled.type != session::EffectType::Deesser)
        return fail(error, prefixError.isEmpty() ? QStringLiteral("实际去齿音检测前缀不可用") : prefixError);
    // The prefix graph has one channel, so the first meter is the one wanted; no meter at all
    // becomes -1 and is refused below.
    const std::int32_t latency = graph->channelMeters().empty() ? -1 : graph->channelMeters().front().latencyFrames;
    if (latency < 0 || latency > kLatencyBudget)
        return fail(error, QStringLiteral("去齿音检测前缀延迟超出分析预算"));
    // Chosen before the first block, because the loop demands the detection band from every block.
    graph->auditionEffect(compiled.id, session::AuditionMode::Detector);

    AnalysisScratch scratch;
    const std::array<float, 2 * kBlockFrames> silence{};
    // Uses the compiled effect's frequency and bandwidth, so the candidates are judged on the band
    // the graph really renders.
    effects_session::SibilanceCandidates candidates(compiled.voice.deessHz, compiled.voice.deessBandwidthOct);
    const std::uint64_t frames = take.frames;
    // Input frame 0 emerges at output frame latency, so the last input frame needs that many more
    // frames to come out.
    const std::uint64_t total = frames + std::uint64_t(latency);
    if (total == 0)
        return fail(error, QStringLiteral("检测频带证据窗口不完整"));

    // The same mapping preparePrefix uses for the graph's only source; the blocks must carry this
    // id to belong to it.
    const std::uint64_t source = SessionModel::graphId(sourceId);
    double environmentInput = 0.0, environmentBand = 0.0, voiceInput = 0.0, voiceBand = 0.0, bandPeak = 0.0;
    std::uint64_t environmentCount = 0, voiceCount = 0;
    for (std::uint64_t off = 0; off < total; off += kBlockFrames) {
        if (cancelled(cancel))
            return fail(error, QStringLiteral("分析已取消"));
        const bool inside = off < frames;
        // A block never straddles the end of the take, which would read past its samples. With
        // blocks of 480, a take of 960 and a latency of 300, the lengths are 480, 480 and then 300
        // of silence.
        const std::uint64_t f = std::min(kBlockFrames, (inside ? frames : total) - off);
        const session::SourceBlock block{source, inside ? take.samples.data() + 2 * off : silence.data(), true};
        const bool rendered = graph->process(&block, 1, f, session::SafetyState{}, &scratch.block);
        const session::EffectInspection &inspection = graph->inspectedEffect();
        const float *band = graph->auditionOutput();
        // One block without a full capture voids the whole measurement, since a gap would shift or
        // thin the sums unnoticed.
        if (!rendered || scratch.block.frames != f || !inspection.captured || !inspection.detectorValid || !band)
            return fail(error, QStringLiteral("真实去齿音检测前缀未提供完整PCM证据，保持原效果"));
        for (std::uint64_t j = 0; j < f; ++j) {
            // Position in the take of the frame now coming out. With a latency of 480, output
            // frame 479 gives -1 and is skipped, and 480 gives 0. It is signed for that reason,
            // and the negative test must precede the unsigned cast.
            const std::int64_t k = std::int64_t(off + j) - latency;
            if (k < 0 || std::uint64_t(k) >= frames)
                continue;
            const float il = scratch.block.input[2 * j], ir = scratch.block.input[2 * j + 1];
            const float bl = band[2 * j], br = band[2 * j + 1];
            // Checked before anything is added up: a single NaN would spoil the sums for good.
            if (!std::isfinite(il) || !std::isfinite(ir) || !std::isfinite(bl) || !std::isfinite(br))
                return fail(error, QStringLiteral("检测前缀产生无效PCM，保持原效果"));
            // Decided by position in the take alone, not by what the frame sounds like. Using k
            // keeps the border in place whatever the latency.
            const bool environment = std::uint64_t(k) < kEnvironmentFrames;
            // The louder side counts, so a voice on one channel is not halved by averaging: 0.5
            // and 0.1 give 0.25.
            const double inputPower = std::max(double(il) * il, double(ir) * ir);
            const double bandPower = std::max(double(bl) * bl, double(br) * br);
            if (environment) {
                environmentInput += inputPower;
                environmentBand += bandPower;
                ++environmentCount;
            } else {
                voiceInput += inputPower;
                voiceBand += bandPower;
                ++voiceCount;
            }
            candidates.push(il, ir, bl, br, environment);
            // Unlike the sums, the peak spans room and voice together.
            bandPeak = std::max({bandPeak, std::fabs(double(bl)), std::fabs(double(br))});
        }
    }
    // Both intervals must be complete to the frame, neither short nor long. The means below divide
    // by the constants and are right only because of this.
    if (environmentCount != kEnvironmentFrames || voiceCount != kVoiceIntervalFrames)
        return fail(error, QStringLiteral("检测频带证据窗口不完整"));
    // Without voice energy both levels would sit on the -120 dB floor, and their difference would
    // read as a plausible 0 dB.
    if (voiceInput / double(kVoiceIntervalFrames) <= 1e-12)
        return unavailable(QStringLiteral("现有前缀没有足够声段能量，未形成检测频带统计。"));

    const double environmentInputDb = db10(environmentInput / double(kEnvironmentFrames));
    const double environmentBandDb = db10(environmentBand / double(kEnvironmentFrames));
    const double voiceInputDb = db10(voiceInput / double(kVoiceIntervalFrames));
    const double voiceBandDb = db10(voiceBand / double(kVoiceIntervalFrames));
    // Level differences are subtractions in dB: a voice at -20, its band at -35 and the room's
    // band at -60 give -15 for band to input and 25 above the environment. The peak is an
    // amplitude, so it takes 20 * log10 with a floor of 1e-6, the same -120 dB. The candidates are
    // finished here, after the last push.
    return QJsonObject{
        {QStringLiteral("status"), QStringLiteral("measured_unclassified")},
        {QStringLiteral("classification"), QStringLiteral("unclassified_detector_band")},
        {QStringLiteral("automaticDeessAmountEnabled"), false},
        {QStringLiteral("message"),
         QStringLiteral("已测量现有去齿音检测频带；高频噪声或音调也可能触发，未判定真实齿音，去齿音参数保持原值。")},
        {QStringLiteral("effectId"), deesser.value(QLatin1String("id"))},
        {QStringLiteral("parameters"), deesser.value(QLatin1String("parameters"))},
        {QStringLiteral("lockedParameterIds"), deesser.value(QLatin1String("lockedParameterIds")).toArray()},
        {QStringLiteral("sampleRate"), kRate},
        {QStringLiteral("blockFrames"), double(kBlockFrames)},
        {QStringLiteral("prefixLatencyFrames"), latency},
        {QStringLiteral("alignment"),
         QStringLiteral("declared_prefix_latency; includes matching zero-input flush, not full-tail verification")},
        {QStringLiteral("environmentFrames"), double(kEnvironmentFrames)},
        {QStringLiteral("voiceIntervalFrames"), double(kVoiceIntervalFrames)},
        {QStringLiteral("voiceIntervalIsSpeechClassifier"), false},
        {QStringLiteral("environmentInputDbFS"), environmentInputDb},
        {QStringLiteral("environmentBandDbFS"), environmentBandDb},
        {QStringLiteral("voiceIntervalInputDbFS"), voiceInputDb},
        {QStringLiteral("voiceIntervalBandDbFS"), voiceBandDb},
        {QStringLiteral("voiceBandToInputDb"), voiceBandDb - voiceInputDb},
        {QStringLiteral("bandAboveEnvironmentDb"), voiceBandDb - environmentBandDb},
        {QStringLiteral("detectorPeakDbFS"), 20.0 * std::log10(std::max(1e-6, bandPeak))},
        {QStringLiteral("candidateAnalysis"), candidateAnalysis(candidates.finish())},
        {QStringLiteral("retainedAudio"), false},
        {QStringLiteral("scope"), QStringLiteral("offline existing candidate prefix only; no live graph or device")}};
}

} // namespace parv::engine::tuning
