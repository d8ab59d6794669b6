// The meter blocks built from hand-made meter frames, level records, status copies and documents: what each
// document item reads before audio, while a frame is there, and after a stop put a fresh frame in place.

#include "audio/WasapiAudio.h"
#include "effects/Mixer.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/SessionModel.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <limits>

using namespace parv;
using namespace parv::engine;

namespace {

// Reads the id from the document the runtime holds, so the tests do not depend on the names or the
// order of the default items. An empty list would give an empty id.
QString firstId(const Runtime &runtime, const char *items)
{
    return runtime.sessionState().model.document().value(QLatin1String(items)).toArray().first().toObject().value("id").toString();
}

QJsonObject meters(const Runtime &runtime)
{
    return runtime.sessionMeters();
}

// The meter frame knows items by their numeric graph id, not by the document's text id, so the id
// is converted here. The second side gets half of the first, which makes swapped or merged sides
// show up: a peak of 0.5 becomes {0.5, 0.25}.
session::NodeMeter node(const QString &id, float peak, float rms)
{
    session::NodeMeter n;
    n.id = SessionModel::graphId(id);
    n.outputPeak = {peak, peak / 2};
    n.outputRms = {rms, rms / 2};
    return n;
}

// The members depend on their order: the runtime is built first, then the references into its
// state, then the ids read from its document.
class SessionMeters : public ::testing::Test {
protected:
    Runtime runtime{nullptr, false};
    CoreState &core = runtime.coreState();
    // Bound once, to the frame that is there when the fixture is built. The test that stops the
    // runtime therefore reads through meters() afterwards and no longer through this reference.
    MeterFrame &frame = *core.meterFrame;
    const QString channel = firstId(runtime, "channels");
    const QString send = firstId(runtime, "sends");
    const QString mix = firstId(runtime, "mixes");

    // One channel, one send and the first mix metered, as a running graph's frame would carry them.
    void fillFrame()
    {
        frame.position = 4800;
        frame.frames = 4800;
        frame.channels[0] = node(channel, 0.5f, 0.25f);
        // Only the entries below the count belong to the frame; writing an array element without
        // raising the count would not put it on show.
        frame.channelCount = 1;
        frame.sends[0] = node(send, 0.4f, 0.2f);
        frame.sendCount = 1;
        session::NodeMeter m = node(mix, 0.8f, 0.3f);
        m.latencyFrames = 64;
        m.limiterActive = true;
        m.protection = true;
        m.truePeak = true;
        m.preLimiterPeak = {1.2f, 1.1f};
        m.postLimiterPeak = {0.9f, 0.9f};
        // This value and the processed frame count below are the ones the limiter cases look for;
        // they must read zero when the limiter is not shown, although the frame still holds them.
        m.gainReductionDb = 2.5f;
        m.limiterFrames = 480;
        m.limiterLatencyFrames = 48;
        m.framesProcessed = 96000;
        m.hasLoudness = true;
        m.loudnessValid = true;
        m.loudness.momentaryLufs = -18.5;
        // Only the momentary value is marked ready, so the short-term one has to come out as null.
        m.loudness.momentaryReady = true;
        frame.mixes[0] = m;
        frame.mixCount = 1;
    }
};

} // namespace

// With no frame filled in, an item must still be listed, but with nothing except its availability,
// so a reader never takes a default zero for a measured level.
TEST_F(SessionMeters, BeforeAudioEveryItemReadsUnavailable)
{
    const QJsonObject block = meters(runtime);
    EXPECT_EQ(block.value("frame"), QJsonValue("0"));
    EXPECT_EQ(block.value("sampleFrames"), QJsonValue(0));
    for (const char *items : {"channels", "sends"})
        for (const QJsonValue &item : block.value(items).toObject())
            EXPECT_EQ(item.toObject(), (QJsonObject{{"available", false}})) << items;
    const QJsonObject document = runtime.sessionState().model.document();
    for (const QJsonValue &value : document.value("mixes").toArray()) {
        const QJsonObject entry = value.toObject();
        const QJsonObject meter = block.value("mixes").toObject().value(entry.value("id").toString()).toObject();
        // keys() returns the names in sorted order, so this also proves that no peak, latency or
        // loudness is present.
        EXPECT_EQ(meter.keys(), (QStringList{"available", "limiter"}));
        const QJsonObject limiter = meter.value("limiter").toObject();
        // The limiter block keeps its full set of members even without audio.
        EXPECT_EQ(limiter.size(), 10);
        EXPECT_EQ(limiter.value("available"), QJsonValue(false));
        EXPECT_EQ(limiter.value("sampleRate"), QJsonValue(48000));
        // These two settings come from the mix's protection in the document, so they are right
        // before any frame exists.
        EXPECT_EQ(limiter.value("enabled"), entry.value("protection").toObject().value("enabled").toBool());
        EXPECT_EQ(limiter.value("truePeak"), entry.value("protection").toObject().value("truePeak").toBool());
    }
    const QJsonObject sources = block.value("sources").toObject();
    for (const char *id : {"source-mic", "source-music", "source-system", "source-effects"}) {
        // Sources differ from the other items: they read as zero peaks and offline instead of as
        // unavailable.
        EXPECT_EQ(sources.value(id).toObject().value("peak"), (QJsonArray{0.0, 0.0})) << id;
        EXPECT_EQ(sources.value(id).toObject().value("online"), QJsonValue(false)) << id;
    }
    EXPECT_TRUE(sources.value("source-system").toObject().value("status").isObject());
}

TEST_F(SessionMeters, AFrameShowsLevelsAndTheLimiterOnlyWhereItReachedTheOutput)
{
    fillFrame();
    // The first six flags set up the state, where "ran" goes into the frame as limiterActive; the
    // last is the expected availability of the limiter.
    struct Case {
        const char *what;
        bool running, outputMuted, micMuted, renderedMuted, mixMuted, ran;
        bool limiter;
    };
    // The limiter shows only if audio runs, neither the output nor the mix is muted and the
    // limiter ran. A muted microphone adds one more condition: the frame must have been rendered
    // muted too. With micMuted set and renderedMuted not, the reading belongs to a block from
    // before the mute and is hidden; once both are set it shows again.
    const Case cases[] = {
        {"running", true, false, false, false, false, true, true},
        {"stopped", false, false, false, false, false, true, false},
        {"output muted", true, true, false, false, false, true, false},
        {"microphone muted, block not yet rendered muted", true, false, true, false, false, true, false},
        {"microphone muted and rendered so", true, false, true, true, false, true, true},
        {"mix muted in the document", true, false, false, false, true, true, false},
        {"limiter did not run", true, false, false, false, false, false, false},
    };
    // Each case starts from this untouched copy, so a mute written for one case does not carry
    // over to the next.
    const QJsonObject plainDocument = runtime.sessionState().model.document();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The runtime and the frame are shared by all cases, so each case sets every one of these
        // fields, also those it leaves false.
        core.running = c.running;
        core.settings.outputMuted = c.outputMuted;
        core.settings.micMuted = c.micMuted;
        frame.mixes[0].microphoneMuted = c.renderedMuted;
        frame.mixes[0].limiterActive = c.ran;
        QJsonObject document = plainDocument;
        QJsonArray mixes = document.value("mixes").toArray();
        QJsonObject first = mixes.first().toObject();
        first.insert("muted", c.mixMuted);
        // The entry is a copy, so it has to be put back into the array, and the array into the
        // document, before the load.
        mixes.replace(0, first);
        document.insert("mixes", mixes);
        QString error;
        ASSERT_TRUE(runtime.sessionState().model.load(document, error)) << qPrintable(error);

        const QJsonObject block = meters(runtime);
        EXPECT_EQ(block.value("frame"), QJsonValue("4800"));
        // The levels stay readable when stopped; only "available" follows the running flag. The
        // test values are exact in binary, so float readings compare equal to these doubles.
        EXPECT_EQ(block.value("channels").toObject().value(channel).toObject(),
                  (QJsonObject{{"peak", QJsonArray{0.5, 0.25}}, {"rms", QJsonArray{0.25, 0.125}}, {"available", c.running}}));
        EXPECT_EQ(block.value("sends").toObject().value(send).toObject().value("available"), QJsonValue(c.running));
        const QJsonObject meter = block.value("mixes").toObject().value(mix).toObject();
        EXPECT_EQ(meter.value("latencyFrames"), QJsonValue(64));
        const QJsonObject limiter = meter.value("limiter").toObject();
        EXPECT_EQ(limiter.value("available"), QJsonValue(c.limiter));
        // A hidden limiter reads zero rather than the 2.5 dB still in the frame.
        EXPECT_EQ(limiter.value("gainReductionDb"), QJsonValue(c.limiter ? 2.5 : 0.0));
        EXPECT_EQ(limiter.value("processedFrames"), QJsonValue(c.limiter ? 96000.0 : 0.0));
        const QJsonObject loudness = meter.value("loudness").toObject();
        EXPECT_EQ(loudness.size(), 15);
        // Loudness follows the running flag alone. With the output muted, for example, the limiter
        // is unavailable while the loudness is still shown.
        EXPECT_EQ(loudness.value("available"), QJsonValue(c.running));
        EXPECT_EQ(loudness.value("momentaryLufs"), QJsonValue(-18.5));
        EXPECT_TRUE(loudness.value("shortTermLufs").isNull()) << "not ready: minus infinity is null";
        // Any other mix has no node in the frame.
        for (const QString &other : block.value("mixes").toObject().keys())
            if (other != mix)
                EXPECT_EQ(block.value("mixes").toObject().value(other).toObject().value("available"), QJsonValue(false));
    }
}

TEST_F(SessionMeters, SourcesFollowTheLevelRecordTheStatusCopyAndTheSelections)
{
    core.running = true;
    // Left and right peaks lie next to each other: indexes 6 and 7 are read back as the
    // microphone, 8 and 9 as music, 12 and 13 as effects.
    core.levelSummary = {0, 0, 0, 0, 0, 0, 0.5f, 0.25f, 0.125f, 0.0625f, 0, 0, 0.75f, 0.5f};
    core.savedInputBindings = QJsonArray{QJsonObject{{"sourceId", "source-mic"}, {"endpointId", "x"}}};
    // The source is its graph id written as text, since a JSON number is a double and cannot hold
    // every 64-bit id exactly.
    const QJsonObject input{{"source", QString::number(SessionModel::graphId("source-mic"))},
                            {"peak", QJsonArray{0.3, 0.2}},
                            {"connected", true}};
    core.audioStatus = QJsonObject{{"inputs", QJsonArray{input}}};
    // Both applications are selected but neither has a running capture, so both report offline;
    // only the second also has a start error to pass on.
    core.applicationSelections = QJsonObject{{"source-app-a", "app"}, {"source-app-b", "app"}};
    core.applicationStartErrors = QJsonObject{{"source-app-b", "进程已退出"}};

    const QJsonObject sources = meters(runtime).value("sources").toObject();
    // The bound microphone shows its device input, not the kept pair.
    EXPECT_EQ(sources.value("source-mic").toObject(),
              (QJsonObject{{"peak", QJsonArray{0.3, 0.2}}, {"online", true}, {"status", input}}));
    EXPECT_EQ(sources.value("source-music").toObject().value("peak"), (QJsonArray{0.125, 0.0625}));
    // The whole object is compared, so the effects source must not carry a status.
    EXPECT_EQ(sources.value("source-effects").toObject(), (QJsonObject{{"peak", QJsonArray{0.75, 0.5}}, {"online", true}}));
    EXPECT_EQ(sources.value("source-app-a").toObject().value("status"),
              (QJsonObject{{"selected", true}, {"captureState", "offline"}}));
    EXPECT_EQ(sources.value("source-app-b").toObject().value("status"),
              (QJsonObject{{"selected", true}, {"captureState", "offline"}, {"error", "进程已退出"}}));

    // The snapshot's own block goes by short names and keeps the level record's pair for the
    // microphone: 0.5 and 0.25 here, against 0.3 and 0.2 from the bound device above.
    const QJsonObject sourceMeters = runtime.snapshot().value("sourceMeters").toObject();
    EXPECT_EQ(sourceMeters.keys(), (QStringList{"effects", "mic", "music", "system"}));
    EXPECT_EQ(sourceMeters.value("mic").toObject(), (QJsonObject{{"peak", QJsonArray{0.5, 0.25}}}));
    EXPECT_EQ(sourceMeters.value("effects").toObject(), (QJsonObject{{"peak", QJsonArray{0.75, 0.5}}}));
}

TEST_F(SessionMeters, EffectSlotCopiesShowOnlyWithANode)
{
    fillFrame();
    core.running = true;
    // Set directly as a graph id, as a slot's copy has no item in the document to derive it from.
    const std::uint64_t copy = 0x1234567890abcdefull;
    const std::uint64_t absent = 99;
    frame.channels[1] = node("unused", 0.1f, 0.1f);
    // Overwrites the id that node() made from the text, so that this entry matches the copy listed
    // in the effect route.
    frame.channels[1].id = copy;
    frame.channelCount = 2;
    core.effectRoutes[3].active = true;
    // One listed id has a node in the frame and the other has none; only the first may appear,
    // under its decimal id.
    core.effectRoutes[3].channels = {copy, absent};
    core.effectRoutes[3].sends = {absent};
    const QJsonObject block = meters(runtime);
    EXPECT_TRUE(block.value("channels").toObject().contains(QString::number(copy)));
    EXPECT_FALSE(block.value("channels").toObject().contains(QString::number(absent)));
    EXPECT_FALSE(block.value("sends").toObject().contains(QString::number(absent)));
}

// A stop owns the frame and replaces it with a fresh one: no level of the stopped run stays on show.
TEST_F(SessionMeters, AStopLeavesNoStaleLevel)
{
    fillFrame();
    core.running = true;
    core.levelSummary.fill(0.5f);
    // Without this check the test could pass on a frame that never showed a level, and the stop
    // would prove nothing.
    ASSERT_EQ(meters(runtime).value("channels").toObject().value(channel).toObject().value("available"), true);
    runtime.stop();
    const QJsonObject block = meters(runtime);
    EXPECT_EQ(block.value("frame"), QJsonValue("0"));
    EXPECT_EQ(block.value("channels").toObject().value(channel).toObject(), (QJsonObject{{"available", false}}));
    EXPECT_EQ(block.value("sends").toObject().value(send).toObject(), (QJsonObject{{"available", false}}));
    // The mix falls back to the short form it has before audio: availability and the limiter
    // block, with no loudness left.
    EXPECT_EQ(block.value("mixes").toObject().value(mix).toObject().keys(), (QStringList{"available", "limiter"}));
    // The kept source levels were all set to 0.5 and come from the level record, not from the
    // frame, so a stop must clear that as well.
    EXPECT_EQ(block.value("sources").toObject().value("source-mic").toObject().value("peak"), (QJsonArray{0.0, 0.0}));
    const QJsonObject state = runtime.snapshot();
    EXPECT_EQ(state.value("sourceMeters").toObject().value("mic").toObject().value("peak"), (QJsonArray{0.0, 0.0}));
}

TEST_F(SessionMeters, BusMetersAndLatenciesComeFromTheHostFrameElseTheFixedMixer)
{
    // Without a host: the fixed mixer's meters and frame counts.
    core.mixer->meters[1].output.peak = {0.25f, 0.5f};
    // The second entry of the mixer's meters is the one reported as the live bus.
    QJsonObject state = runtime.snapshot();
    QJsonObject live = state.value("busMeters").toObject().value("live").toObject();
    EXPECT_EQ(live.value("peak"), (QJsonArray{0.25, 0.5}));
    EXPECT_EQ(live.keys(), (QStringList{"compressorReductionDb", "deessReductionDb", "denoiseSpeechProbability",
                                        "duckReductionDb", "eqDynamicDb", "gateReductionDb", "limiterReductionDb",
                                        "modules", "peak", "rms", "sources", "truePeak"}));
    EXPECT_EQ(live.value("modules").toArray().size(), 6);
    EXPECT_EQ(live.value("sources").toObject().keys(), (QStringList{"effects", "mic", "music", "system"}));
    // Frames become milliseconds at 48000 frames a second. The expected value is taken from the
    // mixer itself, so the test holds whatever its latency is.
    EXPECT_EQ(state.value("liveProcessingLatencyMs"), QJsonValue(core.mixer->latencyFrames(true) * 1000.0 / 48000.0));
    EXPECT_EQ(state.value("monitorProcessingLatencyMs"), QJsonValue(core.mixer->monitorLatencyFrames() * 1000.0 / 48000.0));

    // With a host: its last merged frame, whatever the fixed mixer holds.
    std::atomic<bool> emergency{false};
    // The flag is declared before the host and outlives it, as the host is released right after
    // the snapshot.
    core.audioHost = std::make_shared<WasapiAudio>(emergency);
    // Chosen to differ from the 0.25 and 0.5 still in the fixed mixer, so the result shows which
    // of the two was read.
    frame.live.output.peak = {0.125f, 0.0625f};
    frame.live.mic.rms = {0.5f, 0.25f};
    // At 48 frames a millisecond these give 10, 20 and 5 ms. The monitor has two figures: 480
    // frames for its processing latency and 240 for its entry in the bus latencies; live reports
    // 960 frames in both places.
    frame.monitorLatencyFrames = 480;
    frame.liveLatencyFrames = 960;
    frame.monitorMixLatencyFrames = 240;
    state = runtime.snapshot();
    core.audioHost.reset();
    live = state.value("busMeters").toObject().value("live").toObject();
    EXPECT_EQ(live.value("peak"), (QJsonArray{0.125, 0.0625}));
    // Only the rms was set, so the peak must be written as zeros rather than left out.
    EXPECT_EQ(live.value("sources").toObject().value("mic").toObject(),
              (QJsonObject{{"peak", QJsonArray{0.0, 0.0}}, {"rms", QJsonArray{0.5, 0.25}}}));
    EXPECT_EQ(state.value("monitorProcessingLatencyMs"), QJsonValue(10.0));
    EXPECT_EQ(state.value("liveProcessingLatencyMs"), QJsonValue(20.0));
    EXPECT_EQ(state.value("busProcessingLatencyMs").toObject(), (QJsonObject{{"monitor", 5.0}, {"live", 20.0}}));
}

// One encoder: a bus meter and a node meter of the same reading write the same object.
TEST_F(SessionMeters, BusAndNodeMetersShareOneStereoForm)
{
    std::atomic<bool> emergency{false};
    core.audioHost = std::make_shared<WasapiAudio>(emergency);
    core.running = true;
    fillFrame();
    // The same floats go into both meters, so any difference in the output can only come from how
    // they are written.
    frame.monitor.output.peak = frame.channels[0].outputPeak;
    frame.monitor.output.rms = frame.channels[0].outputRms;
    const QJsonObject state = runtime.snapshot();
    core.audioHost.reset();
    QJsonObject bus = state.value("busMeters").toObject().value("monitor").toObject();
    QJsonObject channelMeter = state.value("sessionMeters").toObject().value("channels").toObject().value(channel).toObject();
    // Only the node meter carries this flag, so it is dropped before the comparison.
    channelMeter.remove("available");
    // The bus meter has many more members, so only its peak and rms are picked out.
    EXPECT_EQ(QJsonObject({{"peak", bus.value("peak")}, {"rms", bus.value("rms")}}), channelMeter);
}
