// Offline rendering of a channel's chain prefix and the compressor's predicted reduction. The proposal
// builder's thread: the graphs here are private and never reach the audio host.

#include "tuning/OfflineChain.h"

#include "effects/VoiceModule.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"
#include "session/SessionValidation.h"
#include "tuning/Wipe.h"

#include <algorithm>
#include <cmath>

namespace parv::engine::tuning {

namespace {

// Builds a graph of one channel's chain up to a chosen effect, renders a take through it and
// predicts what a compressor would do with other settings. preparePrefix makes the graph and marks
// the effect for inspection; render then collects that effect's reduction per block and, on
// request, the audio entering it. predict and replay feed such audio to a lone compressor, which
// spares rendering the prefix again for each setting. Both ways fill a Reduction by block start,
// so their figures can be compared.
constexpr std::uint64_t kPredictFrames = 384000;

// The chain up to and including the first effect with the id; all of it when none has.
QJsonArray cutAfter(QJsonArray const &effects, QString const &effectId)
{
    QJsonArray cut;
    for (const QJsonValue &effect : effects) {
        cut.append(effect);
        if (effect.toObject().value(QLatin1String("id")) == QJsonValue(effectId))
            break;
    }
    return cut;
}

} // namespace

// The rank rounds down: 11 values give 9 * 10 / 10 = 9, the tenth smallest, and 10 values give 81
// / 10 = 8. nth_element reorders the values in place, so their block order is lost after a call.
// No values give 0.
float Reduction::p90()
{
    if (values.empty())
        return 0.0f;
    const std::size_t rank = 9 * (values.size() - 1) / 10;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(rank), values.end());
    return values[rank];
}

// The peak and the values each have their own starting point. The block's first frame decides, so
// a block that begins before a limit is left out whole even if it runs past it.
void Reduction::add(std::uint64_t blockStart, float reductionDb)
{
    if (blockStart >= kPeakFrom)
        peak = std::max(peak, reductionDb);
    if (blockStart >= kValuesFrom)
        values.push_back(reductionDb);
}

void AnalysisScratch::wipe()
{
    // The length goes too, so the cleared buffers cannot pass for a rendered block.
    block.frames = 0;
    tuning::wipe(block.input.data(), block.input.size());
    tuning::wipe(block.output.data(), block.output.size());
}

// Leaves the given document as it was. Qt's JSON accessors return copies, so the changed channel
// has to be put back into the array and the array into the object. An id that matches no channel
// changes nothing.
QJsonObject setChain(QJsonObject const &document, QString const &channelId, QJsonArray const &effects)
{
    QJsonObject out = document;
    QJsonArray channels = out.value(QLatin1String("channels")).toArray();
    for (qsizetype i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        if (channel.value(QLatin1String("id")) != QJsonValue(channelId))
            continue;
        channel.insert(QLatin1String("effects"), effects);
        channels.replace(i, channel);
    }
    out.insert(QLatin1String("channels"), channels);
    return out;
}

// Returns null with the error set on failure. On success target is the last effect of the cut
// chain, which is another effect than asked for when the id is unknown; callers have to check it.
std::unique_ptr<session::SessionGraph> preparePrefix(QJsonObject const &document, QString const &channelId,
                                                     QString const &sourceId, QString const &effectId,
                                                     session::Effect &target, QString &error,
                                                     NativeModuleSources const *modules)
{
    QJsonObject cut = document;
    // Every other chain is emptied before the model loads, so that no module outside the prefix is
    // prepared, and none of them can make the preparation fail.
    for (const char *name : {"channels", "sends", "mixes"}) {
        const QLatin1String key(name);
        QJsonArray items = cut.value(key).toArray();
        for (qsizetype i = 0; i < items.size(); ++i) {
            QJsonObject item = items.at(i).toObject();
            const bool tuned = key == QLatin1String("channels") && item.value(QLatin1String("id")) == QJsonValue(channelId);
            item.insert(QLatin1String("effects"),
                        tuned ? cutAfter(item.value(QLatin1String("effects")).toArray(), effectId) : QJsonArray());
            items.replace(i, item);
        }
        cut.insert(key, items);
    }

    SessionModel model;
    session::Config config;
    if (!model.load(cut, error) || !model.toGraphConfig(config, error))
        return nullptr;
    NativeInstanceMap prepared;
    const modules::Format format{kRate, 2, kBlockFrames};
    const bool native = modules ? prepareNativeModuleGraph(model, *modules, config, {}, prepared, error, format)
                                : prepareNativeModuleGraph(model, config, {}, prepared, error, format);
    if (!native)
        return nullptr;

    const std::uint64_t channelNode = SessionModel::graphId(channelId);
    const auto channel = std::find_if(config.channels.begin(), config.channels.end(),
                                      [&](const session::Channel &c) { return c.nodeId == channelNode; });
    // Covers a channel the config lacks and a chain with no effects; back() below needs at least
    // one.
    if (channel == config.channels.end() || channel->effects.empty()) {
        error = QStringLiteral("压缩检测前缀不存在");
        return nullptr;
    }
    target = channel->effects.back();

    // Copied first, because the iterator points into the very vector that is replaced below. Unit
    // gain and no mute keep the channel's fader settings out of the analysis.
    session::Channel only = *channel;
    only.linearGain = 1.0f;
    only.muted = false;
    config.channels = {only};
    config.sources = {session::Source{SessionModel::graphId(sourceId), true}};
    // Sends, mixes and sink bindings go, leaving one source into one channel.
    config.sends.clear();
    config.mixes.clear();
    config.sinkBindings.clear();

    session::Error code = session::Error::Ok;
    std::unique_ptr<session::SessionGraph> graph = session::SessionGraph::prepare(config, kRate, kBlockFrames, &code);
    if (!graph) {
        error = QString::fromLatin1(session::errorMessage(code));
        return nullptr;
    }
    // Must come before the first block: render refuses any block whose effect was not captured.
    graph->inspectEffect(target.id);
    return graph;
}

// audio may be null when only the reduction matters; otherwise it must already hold two floats for
// each frame of the take. After a false return it and the reduction may be partly filled.
bool render(session::SessionGraph &graph, QString const &sourceId, SmartTuning::Capture const &take, Audio *audio,
            Reduction &reduction, CancelFlag const &cancel, QString &error)
{
    AnalysisScratch scratch;
    const std::uint64_t n = take.frames;
    const std::uint64_t source = SessionModel::graphId(sourceId);
    for (std::uint64_t s = 0; s < n; s += kBlockFrames) {
        if (cancelled(cancel)) {
            error = QStringLiteral("分析已取消");
            return false;
        }
        // The last block may be short: 1000 frames in blocks of 480 give 480, 480 and 40.
        const std::uint64_t f = std::min(kBlockFrames, n - s);
        const session::SourceBlock block{source, take.samples.data() + 2 * s, true};
        if (!graph.process(&block, 1, f, session::SafetyState{}, audio ? &scratch.block : nullptr)
            || !graph.inspectedEffect().captured) {
            error = QStringLiteral("真实处理前缀未提供可验证信号，保持原效果");
            return false;
        }
        const float r = graph.inspectedEffect().reductionDb;
        // Stopped before it reaches the Reduction, where a NaN would break the ordering p90 relies
        // on.
        if (!std::isfinite(r)) {
            error = QStringLiteral("检测器证据无效");
            return false;
        }
        reduction.add(s, r);
        if (audio) {
            if (scratch.block.frames != f) {
                error = QStringLiteral("处理前缀分析块不完整");
                return false;
            }
            float *out = audio->data() + 2 * s;
            for (std::uint64_t k = 0; k < 2 * f; ++k) {
                // The effect's input, not its output: replay needs the signal before any
                // reduction.
                const float x = scratch.block.input[k];
                if (!std::isfinite(x)) {
                    error = QStringLiteral("处理前缀产生无效音频");
                    return false;
                }
                out[k] = x;
            }
        }
    }
    return true;
}

// The effect is taken by value, so the trial threshold stays local. Each call builds a new
// compressor, so no envelope carries over from one threshold to the next.
bool predict(Audio const &audio, session::Effect effect, float thresholdDb, Reduction &reduction,
             CancelFlag const &cancel)
{
    effect.voice.thresholdDb = thresholdDb;
    VoiceModule compressor(VoiceModule::Kind::Compressor, effect.voice, kRate, effect.voiceOptions);
    return replay(audio, compressor, reduction, cancel);
}

// Neither the compressor nor the reduction is reset here; the caller hands over both in the state
// it wants them to start from.
bool replay(Audio const &audio, VoiceModule &compressor, Reduction &reduction, CancelFlag const &cancel)
{
    const float *x = audio.data();
    const std::uint64_t held = audio.frames(); // a shorter buffer replays as silence past its end
    for (std::uint64_t s = 0; s < kPredictFrames; s += kBlockFrames) {
        if (cancelled(cancel))
            return false;
        // Block by block as in render: open the block, run its frames, then read one reduction
        // from the meter. The processed samples are dropped.
        compressor.beginBlock();
        for (std::uint64_t k = s; k < s + kBlockFrames; ++k) {
            float left = k < held ? x[2 * k] : 0.0f, right = k < held ? x[2 * k + 1] : 0.0f;
            compressor.process(left, right);
        }
        reduction.add(s, compressor.meter().gainReductionDb);
    }
    return true;
}

} // namespace parv::engine::tuning
