// The offline chain: the prefix graph cut from a document, the take rendered through it in 256-frame
// blocks, the compressor's prediction from the recorded input agreeing with the real chain, and the wipe.

#include "tuning/OfflineChain.h"
#include "tuning/tests/TuningGraphs.h"
#include "tuning/tests/TuningTakes.h"

#include "effects/VoiceModule.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace parv;
using namespace parv::engine::tuning;
using namespace parv::tuningtest;

namespace {

const QString kSource = "source-mic";
const QString kChannel = "channel-mic";

// x is interleaved stereo, so the frame count is half its size. It must fit in the capture's
// sample buffer, because std::copy does not check the destination.
std::shared_ptr<SmartTuning::Capture> captureOf(const std::vector<float> &x)
{
    auto c = std::make_shared<SmartTuning::Capture>();
    std::copy(x.begin(), x.end(), c->samples.data());
    c->frames = x.size() / 2;
    return c;
}

// Every row runs preparePrefix on a document made awkward on purpose, then reads the resulting
// graph configuration back. Whatever surrounds the tuned channel must be gone, and the channel's
// own gain and mute must be neutral.
TEST(OfflineChain, PrefixShapes)
{
    QJsonObject doc = document({effect("g1", "gain"), effect("c1", "compressor"), effect("g2", "gain")});
    // The tuned channel attenuated and muted, another channel, a send and a mix with effects of their own.
    QJsonArray channels = doc.value("channels").toArray();
    // QJsonArray hands out copies, so each edited channel has to be written back with replace, and
    // the array itself with insert below.
    for (qsizetype i = 0; i < channels.size(); ++i) {
        QJsonObject c = channels.at(i).toObject();
        if (c.value("id") == kChannel) {
            c.insert("gainDb", -6);
            c.insert("muted", true);
        } else {
            c.insert("effects", QJsonArray{effect("x" + QString::number(i), "gain")});
        }
        channels.replace(i, c);
    }
    doc.insert("channels", channels);

    // The cut includes the named effect: c1 is second of three, so two effects remain and the
    // compressor is the target. An unknown id leaves all three, and the target is then the last
    // gain. In the row with an error the target is not compared.
    struct Row {
        const char *name;
        QJsonObject doc;
        QString effectId;
        std::size_t effects;
        session::EffectType target;
        QString error;
    } rows[] = {
        {"cut after the compressor", doc, "c1", 2, session::EffectType::Compressor, {}},
        {"an id not in the chain keeps it whole", doc, "nope", 3, session::EffectType::Gain, {}},
        {"an empty chain", document({}), "c1", 0, session::EffectType::Gain, "压缩检测前缀不存在"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        session::Effect target;
        QString error;
        auto graph = preparePrefix(row.doc, kChannel, kSource, row.effectId, target, error);
        if (!row.error.isEmpty()) {
            EXPECT_FALSE(graph);
            EXPECT_EQ(error, row.error);
            continue;
        }
        ASSERT_TRUE(graph) << error.toStdString();
        const session::Config &c = graph->config();
        ASSERT_EQ(c.channels.size(), 1u);
        EXPECT_EQ(c.channels[0].nodeId, engine::SessionModel::graphId(kChannel));
        EXPECT_EQ(c.channels[0].effects.size(), row.effects);
        // The document's -6 dB and mute must not reach the prefix: a muted channel would give the
        // detector nothing to measure, and an attenuated one would hide whether the level was
        // changed.
        EXPECT_EQ(c.channels[0].linearGain, 1.0f);
        EXPECT_FALSE(c.channels[0].muted);
        ASSERT_EQ(c.sources.size(), 1u);
        EXPECT_EQ(c.sources[0].nodeId, engine::SessionModel::graphId(kSource));
        EXPECT_TRUE(c.sources[0].microphone);
        EXPECT_TRUE(c.sends.empty() && c.mixes.empty() && c.sinkBindings.empty());
        EXPECT_EQ(target.type, row.target);
        EXPECT_EQ(target.id, c.channels[0].effects.back().id);
    }
}

// A block yields a reduction value according to where it starts: blocks starting before frame
// 96,000 (2 s) count for neither the values nor the peak. 96,000 is 375 blocks of 256, so the
// boundary falls exactly between two blocks.
TEST(OfflineChain, RenderCountsBlocksFromTheirFirstFrame)
{
    session::Effect target;
    QString error;
    const QJsonObject doc = document({effect("c1", "compressor", {{"thresholdDb", -40}})});
    const std::vector<float> &speech = take("en-us+m3");
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
    // 96,000 frames end just before the first counted block. One frame more opens that block but
    // does not fill it, so no value is stored. The whole take stores 937 values, which is 937 *
    // 256 = 239,872 frames after the boundary.
    struct Row {
        std::size_t frames;
        std::size_t values;
        int peak; // 1 raised, 0 untouched, -1 either (a one-frame block from 2 s on)
    } rows[] = {{1000, 0, 0}, {96000, 0, 0}, {96001, 0, -1}, {kTake, 937, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.frames);
        // A new graph for every row, so no compressor state carries over from the previous length.
        auto graph = preparePrefix(doc, kChannel, kSource, "c1", target, error);
        ASSERT_TRUE(graph) << error.toStdString();
        auto capture = captureOf(std::vector<float>(speech.begin(), speech.begin() + 2 * row.frames));
        Reduction r;
        Audio audio(kTake);
        ASSERT_TRUE(render(*graph, kSource, *capture, &audio, r, nullptr, error)) << error.toStdString();
        EXPECT_EQ(r.values.size(), row.values);
        if (row.peak >= 0)
            EXPECT_EQ(r.peak > 0.0f, row.peak == 1);
        // The compressor's input is the take itself (nothing ahead of it).
        EXPECT_EQ(audio.data()[2 * (row.frames - 1)], speech[2 * (row.frames - 1)]);
    }
    // No frames at all is still a successful render, with no values, and the recording of the
    // input may be left out by passing null.
    auto graph = preparePrefix(doc, kChannel, kSource, "c1", target, error);
    auto empty = captureOf({});
    Reduction r;
    EXPECT_TRUE(render(*graph, kSource, *empty, nullptr, r, nullptr, error));
    EXPECT_TRUE(r.values.empty());
}

// The input rows are unsorted, so p90 has to order the values itself. Ten values give the ninth.
// Two values give the lower one, so the rank rounds down and nothing is interpolated. An empty
// list gives 0.
TEST(OfflineChain, P90IsRankNineTenthsOfTheSortedValues)
{
    struct Row {
        std::vector<float> values;
        float p90;
    } rows[] = {{{10, 3, 5, 1, 2, 4, 6, 9, 8, 7}, 9}, {{4.5f}, 4.5f}, {{}, 0}, {{1, 2}, 1}};
    for (Row &row : rows) {
        Reduction r;
        r.values = row.values;
        EXPECT_EQ(r.p90(), row.p90);
    }
}

// The flag is already set before the first call, so both functions must give up without finishing.
// Only render has an error string to fill; predict reports the cancellation by its return value
// alone.
TEST(OfflineChain, CancelStopsRenderAndPredictAtTheNextBlock)
{
    session::Effect target;
    QString error;
    auto graph = preparePrefix(document({effect("c1", "compressor")}), kChannel, kSource, "c1", target, error);
    ASSERT_TRUE(graph) << error.toStdString();
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto capture = captureOf(std::vector<float>(2 * 1000, 0.1f));
    Reduction r;
    EXPECT_FALSE(render(*graph, kSource, *capture, nullptr, r, flag, error));
    EXPECT_EQ(error, "分析已取消");
    Audio audio(kTake);
    EXPECT_FALSE(predict(audio, target, -20.0f, r, flag));
    // The same audio and target succeed once the flag is cleared, which shows that the flag alone
    // caused the refusal above.
    flag->store(false);
    EXPECT_TRUE(predict(audio, target, -20.0f, r, flag));
}

// Audio is laid over memory the test owns, so the samples can still be read after the object is
// gone. The fill with -0.5 matters: the storage starts as zeros, and without it the final check
// would pass with no wipe.
TEST(OfflineChain, AudioIsWipedWhenReleased)
{
    std::vector<float> storage(2 * 512);
    {
        Audio audio(storage.data(), 512);
        EXPECT_EQ(audio.frames(), 512u);
        std::fill(audio.data(), audio.data() + 1024, -0.5f);
    }
    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](float v) { return v == 0.0f; }));
}

// The prediction is the graph's compressor: at a threshold its p90 and peak equal what the real prefix
// measures, on every voice's take.
TEST(OfflineChain, PredictMatchesRenderOnSpeech)
{
    for (const Speaker &s : speakers()) {
        const std::vector<float> &x = take(s.name);
        ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
        auto capture = captureOf(x);
        for (float threshold : {-40.0f, -30.0f, -22.0f}) {
            SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(threshold));
            session::Effect target;
            QString error;
            // The -3 dB gain makes the compressor's input differ from the take, so a prediction
            // run on the raw take would miss. The de-esser lies after c1 and is cut off by
            // preparePrefix.
            const QJsonObject doc = document({effect("g1", "gain", {{"gainDb", -3}}),
                                              effect("c1", "compressor", {{"thresholdDb", threshold}}),
                                              effect("d1", "deesser")});
            auto graph = preparePrefix(doc, kChannel, kSource, "c1", target, error);
            ASSERT_TRUE(graph) << error.toStdString();
            Audio input(kTake);
            Reduction measured, predicted;
            // Render fills input with what reaches the compressor and measures the reduction in
            // one pass; predict then needs only that recording and the target's settings.
            ASSERT_TRUE(render(*graph, kSource, *capture, &input, measured, nullptr, error)) << error.toStdString();
            ASSERT_TRUE(predict(input, target, threshold, predicted, nullptr));
            EXPECT_NEAR(predicted.p90(), measured.p90(), 0.05f);
            EXPECT_NEAR(predicted.peak, measured.peak, 0.05f);
        }
    }
}

// Everything that may allocate, such as the graph, the audio, the module and the result vectors,
// is built before the guard starts counting.
TEST(OfflineChain, RenderAndReplayAreRealtimeSafe)
{
    const std::vector<float> &x = take("en-us+m3");
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox are needed";
    auto capture = captureOf(x);
    session::Effect target;
    QString error;
    auto graph = preparePrefix(document({effect("c1", "compressor", {{"thresholdDb", -30}})}), kChannel, kSource,
                               "c1", target, error);
    ASSERT_TRUE(graph) << error.toStdString();
    Audio input(kTake);
    Reduction measured, predicted;
    // Room for the values is reserved up front, since a growing vector would allocate inside the
    // guarded block. A whole take stores 937 values, well below 2,000.
    measured.values.reserve(2000);
    predicted.values.reserve(2000);
    VoiceModule compressor(VoiceModule::Kind::Compressor, target.voice, 48000, target.voiceOptions);
    std::size_t allocations = 0, locks = 0;
    bool rendered = false, replayed = false;
    {
        parv::testing::RealtimeGuard guard;
        rendered = render(*graph, kSource, *capture, &input, measured, nullptr, error);
        replayed = replay(input, compressor, predicted, nullptr);
        // The counts are copied out while the guard is alive, and the expectations wait until it
        // has ended so that the test framework's own work is not counted.
        allocations = guard.allocations() + guard.frees();
        locks = guard.locks() + guard.waits();
    }
    EXPECT_TRUE(rendered && replayed);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
}

} // namespace
