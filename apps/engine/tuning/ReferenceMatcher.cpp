// The reference matcher of the open-source proposal. The proposal builder's thread.

#include "tuning/ReferenceMatcher.h"

#include "effects/LspModule.h"
#include "graph/SessionGraph.h"
#include "session/EffectDefaults.h"
#include "session/OpenSourceDescriptors.h"

#include <cmath>

namespace parv::engine::tuning {

namespace {

// Learns a reference matcher for the proposal from the voice as it arrives at the matcher's place
// in the chain. An existing matcher is first taken out of the chain, which also rules out
// duplicates and locked parameters. A copy of the working chain with a default matcher is then
// rendered up to that point, and a separate module learns from the recorded input and the
// reference recording. The learned parameters and state go into the working chain as a
// switched-off effect, so the proposal sounds the same until the matcher is enabled.
const QString kMatcher = QStringLiteral("oss.matcher");
constexpr float kDefaultBlend = 50.0f;

// Keeps the id of a matcher taken from the chain, so the result replaces that effect under the
// same identity; the generation names only a new one.
QString matcherId(QJsonObject const &collected, std::uint64_t generation)
{
    return collected.isEmpty() ? QStringLiteral("tune-%1-matcher").arg(generation)
                               : collected.value(QLatin1String("id")).toString();
}

} // namespace

QJsonArray profileCurves(std::vector<std::vector<float>> const &rows)
{
    QJsonArray curves;
    for (const std::vector<float> &row : rows) {
        QJsonArray values;
        // A value that is not finite becomes null instead of being dropped, so the points after it
        // keep their index in the curve.
        for (float v : row)
            values.append(std::isfinite(v) ? QJsonValue(double(v)) : QJsonValue(QJsonValue::Null));
        curves.append(values);
    }
    return curves;
}

bool collectMatcher(QJsonArray const &chain, MatcherCollection &out, QString &error)
{
    // Clears out before reading, so chain must not be a reference to out.chain. After a failure
    // out is only partly filled.
    out = {};
    for (const QJsonValue &value : chain) {
        const QJsonObject effect = value.toObject();
        if (effect.value(QLatin1String("type")).toString() != kMatcher) {
            out.chain.append(value);
            continue;
        }
        // An empty object stands for no matcher seen so far, so a second one ends the collection
        // here.
        if (!out.matcher.isEmpty()) {
            error = QStringLiteral("当前通道有多个参考匹配器，请先保留一个再分析");
            return false;
        }
        out.matcher = effect;
        if (!effect.value(QLatin1String("lockedParameterIds")).toArray().isEmpty()) {
            error = QStringLiteral("参考匹配器的参数已锁定，保持现有结果；解除锁定后可重新分析");
            return false;
        }
    }
    return true;
}

// Expects position to be valid in working and to be where the matcher belongs; what stood there
// moves one place back. The working chain is changed only after learning has succeeded, so a
// failure leaves it untouched.
bool learnMatcher(ProposalInputs const &in, QJsonArray &working, qsizetype position, QJsonObject const &collected,
                  QJsonObject &report, QString &error)
{
    const QString id = matcherId(collected, in.generation);
    QJsonArray analysis;
    for (const QJsonValue &value : working) {
        QJsonObject effect = value.toObject();
        // Equalizers with an ownership record are switched off in this copy only, so the matcher
        // learns from the voice without their correction while working keeps them. Every effect is
        // copied over one for one, which keeps position valid in both arrays.
        if (effect.value(QLatin1String("type")).toString() == QLatin1String("oss.equalizer")
            && effect.contains(QLatin1String("eqOwnership"))) {
            effect.insert(QStringLiteral("enabled"), false);
            effect.remove(QStringLiteral("eqOwnership"));
        }
        analysis.append(effect);
    }
    analysis.insert(position, QJsonObject{{QStringLiteral("id"), id},
                                          {QStringLiteral("type"), kMatcher},
                                          {QStringLiteral("enabled"), true},
                                          {QStringLiteral("parameters"), moduleDefaults(kMatcher)}});

    // Sized for a full take, because render writes the matcher's input for the whole take into it,
    // noise section included.
    Audio voice(SmartTuning::kTakeFrames);
    {
        session::Effect target;
        std::unique_ptr<session::SessionGraph> graph = preparePrefix(
            setChain(in.document, in.channelId, analysis), in.channelId, in.sourceId, id, target, error, in.modules);
        if (!graph)
            return false;
        // Only the recorded input matters here; render just requires somewhere to put the
        // reduction.
        Reduction ignored;
        if (!render(*graph, in.sourceId, in.take, &voice, ignored, in.cancel, error))
            return false;
    }

    opensource::LspModule module(kMatcher.toStdString(), {}, {});
    std::string moduleError;
    // Learning skips the noise section. The samples are interleaved stereo, so its length in
    // frames is doubled to get the offset.
    if (!module.prepare(modules::Format{kRate, 2, kBlockFrames}, moduleError)
        || !module.learnReference(in.referencePath.toStdString(), voice.data() + 2 * SmartTuning::kNoiseFrames,
                                  SmartTuning::kVoiceFrames, in.cancel.get(), moduleError)) {
        error = QStringLiteral("参考匹配未完成：") + QString::fromStdString(moduleError);
        return false;
    }
    // Of the earlier matcher's parameters only the blend is carried over, 50 when it has none. It
    // must be set before the parameters and the state are read below, so that both contain it.
    if (!collected.isEmpty()) {
        const float blend = float(collected.value(QLatin1String("parameters"))
                                      .toObject()
                                      .value(QLatin1String("blend"))
                                      .toDouble(kDefaultBlend));
        if (!module.setParameters({{"blend", blend}}, moduleError)) {
            error = QString::fromStdString(moduleError);
            return false;
        }
    }

    QJsonObject parameters = moduleDefaults(kMatcher);
    const QJsonObject described =
        openSourceEffectDescriptor(kMatcher).value(QLatin1String("parameters")).toObject();
    // Module values are all numbers, so the descriptor decides which are written as booleans: 1.0
    // becomes true and 0.0 false. Defaults remain for the names the module does not report.
    for (const auto &[key, value] : module.parameters()) {
        const QString name = QString::fromStdString(key);
        const bool boolean = described.value(name).toObject().value(QLatin1String("type"))
                             == QJsonValue(QStringLiteral("boolean"));
        parameters.insert(name, boolean ? QJsonValue(value > 0.5f) : QJsonValue(double(value)));
    }
    const std::vector<std::uint8_t> state = module.serialize();
    // The state is binary and has to be encoded as base64 text to fit into a JSON string.
    const QByteArray bytes(reinterpret_cast<const char *>(state.data()), qsizetype(state.size()));
    working.insert(position, QJsonObject{{QStringLiteral("id"), id},
                                         {QStringLiteral("type"), kMatcher},
                                         {QStringLiteral("enabled"), false},
                                         {QStringLiteral("parameters"), parameters},
                                         {QStringLiteral("nativeState"), QString::fromLatin1(bytes.toBase64())}});
    report = QJsonObject{{QStringLiteral("effectId"), id},
                         {QStringLiteral("ready"), true},
                         {QStringLiteral("enabled"), false},
                         {QStringLiteral("latencyFrames"), qint64(module.snapshot().latencyFrames)},
                         {QStringLiteral("sampleRate"), kRate},
                         {QStringLiteral("profileCurves"), profileCurves(module.mesh("pmesh"))}};
    return true;
}

} // namespace parv::engine::tuning
