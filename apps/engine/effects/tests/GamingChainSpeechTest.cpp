// The "gaming" scene's whole microphone chain on noisy speech, as the session graph renders it, stage by
// stage: the chain bypassed, then the denoise stage (with its gate), then the compressor (preset 2), then
// the de-esser. Each stage's room noise between words and speech level at the live mix (the scene sends the
// microphone there only), beside rnnoise run directly on the same input, at full strength and at the
// scene's.

#include "NoisySpeech.h"

#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>
#include <vector>

namespace {

using namespace parv::testing::noisyspeech;
using parv::engine::SessionModel;

struct Stage {
    double noiseDb = 0;  // the room noise between words, against the noise put in
    double speechDb = 0; // the words, against the speech put in
};

// The live mix of the gaming scene with only its first `enabled` chain effects on, `noisy` at the
// microphone; false when the document or its graph is refused.
bool renderGaming(int enabled, const NoisySpeech &s, const std::vector<float> &noisy, Stage &stage)
{
    QJsonObject document = SessionModel::sceneWorkspace(QStringLiteral("gaming"));
    QJsonArray channels = document.value(QLatin1String("channels")).toArray();
    for (qsizetype c = 0; c < channels.size(); ++c) {
        QJsonObject channel = channels.at(c).toObject();
        if (channel.value(QLatin1String("id")).toString() != QLatin1String("channel-mic"))
            continue;
        QJsonArray effects = channel.value(QLatin1String("effects")).toArray();
        for (qsizetype e = 0; e < effects.size(); ++e) {
            QJsonObject effect = effects.at(e).toObject();
            effect.insert(QStringLiteral("enabled"), e < enabled);
            effects.replace(e, effect);
        }
        channel.insert(QStringLiteral("effects"), effects);
        channels.replace(c, channel);
    }
    document.insert(QStringLiteral("channels"), channels);
    parv::session::Config config;
    QString error;
    if (!SessionModel::decode(document, config, error))
        return false;
    parv::session::Error code = parv::session::Error::Ok;
    auto graph = parv::session::SessionGraph::prepare(config, 48000, 256, &code);
    if (!graph)
        return false;
    const std::uint64_t mic = SessionModel::graphId(QStringLiteral("source-mic"));
    const std::uint64_t live = SessionModel::graphId(QStringLiteral("mix-live"));
    const std::size_t lag = std::size_t(graph->mixLatencyFrames(live));
    std::vector<parv::session::SourceBlock> sources;
    for (const parv::session::Source &source : config.sources)
        sources.push_back({source.nodeId, nullptr, source.microphone});
    constexpr std::size_t block = 240;
    std::vector<float> stereo(2 * block), out;
    for (std::size_t at = 0; at + block <= noisy.size(); at += block) {
        for (std::size_t f = 0; f < block; ++f)
            stereo[2 * f] = stereo[2 * f + 1] = noisy[at + f];
        for (parv::session::SourceBlock &source : sources)
            source.samples = source.sourceId == mic ? stereo.data() : nullptr;
        if (!graph->process(sources.data(), sources.size(), block, {}, nullptr))
            return false;
        const float *samples = graph->mixOutput(live);
        if (!samples)
            return false;
        for (std::size_t f = 0; f < block; ++f)
            out.push_back(samples[2 * f]);
    }
    const std::size_t from = 25; // past the first half second: the model and the dynamics have settled
    stage.noiseDb = levelDb(out, lag, s.noise, s.pause, from);
    stage.speechDb = levelDb(out, lag, s.speech, s.spoken, from);
    return true;
}

// Removal is read against the chain bypassed (the mix's own gains and limiter are in both). The scene's
// denoise preset (the second, "轻度讲话降噪") runs at half strength: half of the dry signal stays, so between
// words it removes what rnnoise run directly and mixed half and half with the dry input removes, about 6 dB,
// not the 22 dB of rnnoise alone; its gate (-55 dB) sits under that residue. The compressor (preset 2) takes
// half a dB off the words and leaves the quiet noise alone; the de-esser takes little off either.
TEST(GamingChain, TheDenoiseStageRemovesWhatRnnoiseAtTheSceneStrengthRemovesAndTheDynamicsLittleMore)
{
    const NoisySpeech s = noisySpeech();
    ASSERT_FALSE(s.speech.empty()) << "espeak-ng and sox are needed";
    std::vector<float> noisy(s.speech.size()), direct(s.speech.size()), half(s.speech.size());
    for (std::size_t i = 0; i < noisy.size(); ++i)
        noisy[i] = s.speech[i] + s.noise[i];
    ASSERT_TRUE(rnnoiseDirect(noisy.data(), direct.data(), 1, noisy.size()));
    for (std::size_t i = 480; i < noisy.size(); ++i) // rnnoise is 480 frames late
        half[i] = 0.5f * direct[i] + 0.5f * noisy[i - 480];
    const double rnnoiseNoise = levelDb(direct, 480, s.noise, s.pause, 25);
    const double rnnoiseSpeech = levelDb(direct, 480, s.speech, s.spoken, 25);
    const double halfNoise = levelDb(half, 480, s.noise, s.pause, 25);
    const double halfSpeech = levelDb(half, 480, s.speech, s.spoken, 25);

    Stage stages[4];
    const char *names[4] = {"bypassed", "denoise", "+compressor", "+de-esser"};
    for (int k = 0; k < 4; ++k)
        ASSERT_TRUE(renderGaming(k, s, noisy, stages[k])) << names[k];
    std::printf("rnnoise directly: noise %.1f dB, speech %.2f dB; at half strength: noise %.1f dB, speech %.2f dB\n",
        rnnoiseNoise, rnnoiseSpeech, halfNoise, halfSpeech);
    for (int k = 0; k < 4; ++k)
        std::printf("%-12s against the chain bypassed: noise between words %.1f dB, speech %.2f dB\n", names[k],
            stages[k].noiseDb - stages[0].noiseDb, stages[k].speechDb - stages[0].speechDb);
    const Stage &bypassed = stages[0], &denoise = stages[1], &compressed = stages[2], &whole = stages[3];
    EXPECT_NEAR(denoise.noiseDb - bypassed.noiseDb, halfNoise, 0.5) << "the denoise stage is rnnoise at its strength";
    EXPECT_NEAR(denoise.speechDb - bypassed.speechDb, halfSpeech, 0.2) << "and keeps the speech as it does";
    EXPECT_NEAR(compressed.noiseDb, denoise.noiseDb, 0.5) << "the compressor leaves the quiet noise alone";
    EXPECT_LE(compressed.speechDb, denoise.speechDb) << "and compresses the words";
    EXPECT_GE(compressed.speechDb, denoise.speechDb - 1.5);
    EXPECT_NEAR(whole.speechDb, compressed.speechDb, 0.5) << "the de-esser takes little off the words";
    EXPECT_NEAR(whole.noiseDb, compressed.noiseDb, 1.0) << "and off the room noise";
}

} // namespace
