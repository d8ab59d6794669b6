// The effect and duck telemetry built from hand-made inspection records, spectrum copies and documents: the
// exact key set of each kind with and without a matching record, the spectrum, the parameter curves, the
// curve exchange of the LSP-backed kinds and the live adaptive response; the live rows' text against their
// values on random frames.

#include "audio/WasapiAudio.h"
#include "runtime/CoreState.h"
#include "runtime/EffectTelemetry.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/StateBlocks.h"
#include "session/DocumentItems.h"
#include "session/ObjectText.h"
#include "session/SessionModel.h"
#include "session/tests/MeterReadings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

using namespace parv;
using namespace parv::engine;

namespace {

using Keys = std::set<QString>;

Keys keysOf(const QJsonObject &object)
{
    // The list needs a name: begin and end must come from the same object, and two calls to keys()
    // would give iterators into two different lists.
    const QStringList keys = object.keys();
    return {keys.begin(), keys.end()};
}

// Union of two key sets. The left one is taken by value, so the shared constants stay unchanged,
// and a key in both sets counts once.
Keys operator+(Keys a, const Keys &b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// Keys expected for each tested kind even with audio stopped.
const Keys kAlways{"available", "sampleRate", "bypassed", "meterFrames", "comparisonSlot"};
// Keys that a matching live record adds for each tested kind. The spectrum keys are left out
// because they depend on core.spectrum, which the key test does not set.
const Keys kLive{"inputPeak",       "outputPeak",    "inputRms",     "outputRms",        "reductionDb",
                 "latencyFrames",   "tailFrames",    "processedFrames", "waveform",      "inputWaveform",
                 "inputEnvelope",   "waveformEnvelope", "waveformBinFrames", "correlation", "correlationValid",
                 "correctionDb",    "inputBandDb",   "outputBandDb", "confidence",       "outputMatchDb",
                 "analysisValid",   "learning"};

// Tests choose an effect with inspect(), write a record straight into the frame the Runtime reads,
// and compare what telemetry() builds from the two. No audio device takes part.
class Telemetry : public ::testing::Test {
protected:
    Runtime runtime{nullptr, false};
    // Members are initialised in declaration order, so runtime must stay above these two
    // references into it. Assigning to frame later overwrites the Runtime's own meter frame and
    // does not rebind the reference.
    CoreState &core = runtime.coreState();
    MeterFrame &frame = *core.meterFrame;

    // The document with one effect of this type on the first channel, inspected.
    void inspect(const QString &type, const QJsonObject &parameters = {}, bool enabled = true)
    {
        // makeEffect supplies default parameters. A non-empty argument replaces that whole object,
        // so a caller that changes one value has to pass the full set.
        QJsonObject effect = makeEffect("fx-under-test", type);
        if (!parameters.isEmpty())
            effect.insert("parameters", parameters);
        effect.insert("enabled", enabled);
        QJsonObject document = runtime.sessionState().model.document();
        // Qt's JSON containers are values, so each edited copy must be put back into its parent,
        // from the effect outwards to the document, before the load.
        QJsonArray channels = document.value("channels").toArray();
        QJsonObject first = channels.first().toObject();
        first.insert("effects", QJsonArray{effect});
        channels.replace(0, first);
        document.insert("channels", channels);
        QString error;
        ASSERT_TRUE(runtime.sessionState().model.load(document, error)) << qPrintable(error);
        // The load comes first because the command names the effect by id, and the id must already
        // be in the document. The ASSERTs also require this helper to return void.
        const QJsonObject reply = runtime.command("effectInspect", {{"id", "fx-under-test"}});
        ASSERT_TRUE(reply.value("ok").toBool()) << qPrintable(reply.value("error").toString());
    }
    // A block of the inspected effect reached the poll's copy.
    void recordBlock()
    {
        core.running = true;
        session::EffectInspection &r = frame.inspectedEffect;
        // The record names its effect by graph id, and this match is what lets the telemetry use
        // it.
        r.effectId = SessionModel::graphId("fx-under-test");
        r.captured = true;
        r.frames = 240;
        // The tests expect these counts back as list lengths: 64 waveform points and 3 envelope
        // points.
        r.wavePoints = 64;
        r.historyCount = 3;
        r.historyWindowFrames = 120;
        // The position advances with each call, so repeated calls look like successive blocks.
        // Fields not set here, such as microphoneMuted, keep the value a test gave them.
        frame.position += 240;
    }
    // Builds the telemetry afresh on each call. If there is no entry for the effect the result is
    // an empty object, not an error.
    QJsonObject telemetry() { return runtime.effectTelemetry().value("fx-under-test").toObject(); }
};

} // namespace

TEST_F(Telemetry, EachKindShowsItsKeysWithAndWithoutALiveRecord)
{
    // The transform and pitch kinds share this set, and it appears only with a live record.
    const Keys transform{"inputHz", "targetHz", "correctionCents", "appliedSemitones", "targetMidi", "voiced",
                         "analysisWindowFrames", "decisionLatencyFrames"};
    // The sets are compared for equality, so an unexpected extra key fails just as a missing one
    // does.
    struct Case {
        const char *type;
        Keys stopped; // beside kAlways
        Keys live;    // beside kAlways, kLive and `stopped`
    };
    // The equalizer's response is listed under stopped but the adaptive equalizer's under live:
    // the first is drawn without a record, the second needs one.
    const Case cases[] = {
        {"compressor", {}, {}},
        {"stereo", {}, {}},
        {"voicechanger", {"transitioning", "actualLatencyFrames"}, {}},
        {"deesser", {"detectorAvailable", "detectorPeak"}, {}},
        {"transform", {}, transform},
        {"pitch", {}, transform},
        {"denoise", {}, {"voiceProbability", "voiceAvailable", "analysisWindowFrames"}},
        {"resonance", {},
         {"frequencyHz", "spectrumDb", "averageSpectrumDb", "peakSpectrumDb", "sensitivityDb", "reductionCurveDb",
          "analyzing", "externalSidechainActive", "harmonicGuard", "analysisWindowFrames"}},
        {"adaptiveeq", {}, {"response", "responseMode"}},
        {"equalizer", {"response", "responseMode", "bandResponses"}, {}},
        {"softclip", {"transfer"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        inspect(c.type);
        // Every case reuses the id "fx-under-test", so a record left by the previous case would
        // still match. Stopping and clearing the frame gives a true stopped state.
        core.running = false;
        frame = MeterFrame{};
        EXPECT_EQ(keysOf(telemetry()), kAlways + c.stopped);
        EXPECT_EQ(telemetry().value("available"), QJsonValue(false));
        recordBlock();
        const QJsonObject live = telemetry();
        EXPECT_EQ(keysOf(live), kAlways + kLive + c.stopped + c.live);
        EXPECT_EQ(live.value("available"), QJsonValue(true));
        // The frame was cleared above, so one recorded block leaves exactly 240 frames.
        EXPECT_EQ(live.value("meterFrames"), QJsonValue(240));
        EXPECT_EQ(live.value("waveform").toArray().size(), 64);
        EXPECT_EQ(live.value("inputEnvelope").toArray().size(), 3);
    }
}

TEST_F(Telemetry, AvailableOnlyForItsOwnRecordAndThroughTheMutes)
{
    inspect("compressor");
    // The emergency and micMuted values go into the settings, while recordedMuted goes into the
    // record, as the state the block was rendered in.
    struct Case {
        const char *what;
        bool emergency, micMuted, recordedMuted, ownRecord;
        bool available;
    };
    // With the microphone muted, a record counts only if its block was already rendered muted. A
    // block from before the mute would still show the open microphone, so it is unavailable.
    const Case cases[] = {
        {"plain", false, false, false, true, true},
        {"emergency", true, false, false, true, false},
        {"muted microphone, block not yet muted", false, true, false, true, false},
        {"muted microphone, block rendered muted", false, true, true, true, true},
        {"another effect's record", false, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Runs first in each round because it writes the proper effect id back. The settings and
        // the mute flag are then set for every case, so none carries over.
        recordBlock();
        core.settings.emergency = c.emergency;
        core.settings.micMuted = c.micMuted;
        frame.inspectedEffect.microphoneMuted = c.recordedMuted;
        if (!c.ownRecord)
            frame.inspectedEffect.effectId = SessionModel::graphId("another");
        EXPECT_EQ(telemetry().value("available"), QJsonValue(c.available));
    }
    // Default settings again, so that the last case's values have no part in the checks below.
    core.settings = {};
    recordBlock();
    // Loading the effect with enabled set to false is what turns "bypassed" on.
    inspect("compressor", {}, false);
    EXPECT_EQ(telemetry().value("bypassed"), QJsonValue(true));
    EXPECT_EQ(telemetry().value("comparisonSlot"), QJsonValue("A"));
    // Slot A is the answer while no comparison exists for the effect. An entry whose last value is
    // true turns it to B.
    runtime.sessionState().comparisons.insert("fx-under-test", Runtime::Comparison{{}, {}, true});
    EXPECT_EQ(telemetry().value("comparisonSlot"), QJsonValue("B"));
    // An empty id ends the inspection. The telemetry is then wholly empty, not an entry marked
    // unavailable.
    EXPECT_TRUE(runtime.command("effectInspect", {{"id", ""}}).value("ok").toBool());
    EXPECT_EQ(runtime.effectTelemetry(), QJsonObject{});
}

TEST_F(Telemetry, TheSpectrumShowsOnlyWhileItBelongsToTheEffect)
{
    inspect("compressor");
    recordBlock();
    // The spectrum copy carries the graph id as decimal text, so the owner is matched as a string.
    const QString own = QString::number(SessionModel::graphId("fx-under-test"));
    core.spectrum = QJsonObject{{"available", true},
                                {"effectId", own},
                                {"frequencies", QJsonArray{100, 1000, 10000}},
                                {"inputDb", QJsonArray{-40, -30, -50}},
                                {"outputDb", QJsonArray{-40, -27, -50}}};
    const QJsonObject t = telemetry();
    EXPECT_EQ(t.value("spectrumHz"), (QJsonArray{100, 1000, 10000}));
    EXPECT_EQ(t.value("inputSpectrumDb"), (QJsonArray{-40, -30, -50}));
    EXPECT_EQ(t.value("outputSpectrumDb"), (QJsonArray{-40, -27, -50}));
    // The "spectrum" list pairs each frequency with the input level: 1000 Hz gives -30, not the
    // output's -27.
    EXPECT_EQ(t.value("spectrum"), (QJsonArray{QJsonObject{{"hz", 100}, {"db", -40}}, QJsonObject{{"hz", 1000}, {"db", -30}},
                                               QJsonObject{{"hz", 10000}, {"db", -50}}}));
    // With another id both forms must disappear, the paired list and the separate arrays.
    core.spectrum.insert("effectId", "stale");
    EXPECT_FALSE(telemetry().contains("spectrum"));
    EXPECT_FALSE(telemetry().contains("spectrumHz"));
}

TEST_F(Telemetry, ParameterCurvesAreDrawnWhileAudioIsStopped)
{
    // No block is recorded in this test, so the curves below can come only from the parameters.
    inspect("equalizer");
    QJsonObject t = telemetry();
    EXPECT_EQ(t.value("responseMode"), QJsonValue("static-target"));
    const QJsonArray response = t.value("response").toArray();
    ASSERT_EQ(response.size(), 128);
    // The 128 points run from 20 Hz to 20 kHz, and both ends are checked with a small tolerance.
    EXPECT_NEAR(response.first().toObject().value("hz").toDouble(), 20.0, 1e-4);
    EXPECT_NEAR(response.at(127).toObject().value("hz").toDouble(), 20000.0, 0.01);
    // One curve per band: six for this kind, eight for free.equalizer8 below.
    EXPECT_EQ(t.value("bandResponses").toArray().size(), 6);
    EXPECT_FALSE(t.contains("waveform"));

    inspect("free.equalizer8");
    EXPECT_EQ(telemetry().value("bandResponses").toArray().size(), 8);
    EXPECT_EQ(telemetry().value("response").toArray().size(), 128);
}

// A soft clipper with no wet share and no output gain passes everything unchanged, whatever it would clip.
TEST_F(Telemetry, ADrySoftClipIsTheIdentity)
{
    // Starts from the full default set because inspect() replaces the parameters as a whole. Only
    // the wet share and the output gain are changed.
    QJsonObject parameters = makeEffect("x", "softclip").value("parameters").toObject();
    parameters.insert("wet", 0.0);
    parameters.insert("outputDb", 0.0);
    inspect("softclip", parameters);
    const QJsonArray transfer = telemetry().value("transfer").toArray();
    // The 129 points include both ends of the range, -1 and 1, exactly.
    ASSERT_EQ(transfer.size(), 129);
    EXPECT_EQ(transfer.first().toObject().value("x"), QJsonValue(-1.0));
    EXPECT_EQ(transfer.last().toObject().value("x"), QJsonValue(1.0));
    for (const QJsonValue &point : transfer)
        EXPECT_NEAR(point.toObject().value("y").toDouble(), point.toObject().value("x").toDouble(), 1e-6);
}

// The adaptive equalizer's response as applied, against the transfer function evaluated term by term.
TEST(AdaptiveLiveResponse, MatchesADirectEvaluationOfItsSections)
{
    // Each row is b0, b1, b2, a1, a2 of one second-order section, with a0 taken as 1.
    const std::array<std::array<double, 5>, 3> sections{{{1.02, -1.9, 0.9, -1.89, 0.91},
                                                         {0.98, -0.5, 0.2, -0.45, 0.18},
                                                         {1.1, 0.3, 0.05, 0.35, 0.06}}};
    const double gain = 0.8;
    const double mix = 0.6;
    const QJsonArray curve = adaptiveLiveResponse(sections, gain, mix);
    ASSERT_EQ(curve.size(), 128);
    for (int i = 0; i < 128; ++i) {
        // Logarithmic spacing: i = 0 gives 20 Hz and i = 127 gives 20 * 1000 = 20000 Hz, each
        // point about 5.6 percent above the one before.
        const double hz = 20.0 * std::pow(1000.0, i / 127.0);
        // Angular frequency per sample at 48 kHz, so 20000 Hz is about 2.618 radians, below the
        // limit of pi.
        const double w = 2.0 * M_PI * hz / 48000.0;
        // The running product of the sections starts at the gain, so the gain belongs to the
        // processed path and is subject to the mix below.
        double re = gain, im = 0.0;
        for (const auto &s : sections) {
            // (b0 + b1 e^-jw + b2 e^-2jw) / (1 + a1 e^-jw + a2 e^-2jw)
            const double nr = s[0] + s[1] * std::cos(w) + s[2] * std::cos(2 * w);
            // The sine terms are negative because e^-jw is cos w - j sin w.
            const double ni = -s[1] * std::sin(w) - s[2] * std::sin(2 * w);
            const double dr = 1.0 + s[3] * std::cos(w) + s[4] * std::cos(2 * w);
            const double di = -s[3] * std::sin(w) - s[4] * std::sin(2 * w);
            // The squared size of the denominator: the complex division multiplies by the
            // conjugate and then divides by this.
            const double d = dr * dr + di * di;
            const double qr = (nr * dr + ni * di) / d;
            const double qi = (ni * dr - nr * di) / d;
            // The new real part waits in r because the imaginary part still needs the old re.
            const double r = re * qr - im * qi;
            im = re * qi + im * qr;
            re = r;
        }
        // Dry and processed signal are mixed as 1 + mix * (H - 1): a mix of 0 gives 1, a mix of 1
        // gives H. The dry part is real, so the imaginary part is only scaled.
        const double tr = 1.0 + mix * (re - 1.0);
        const double ti = mix * im;
        // The argument is a squared magnitude, so the factor is 10 where a plain magnitude would
        // take 20.
        const double expected = 10.0 * std::log10(tr * tr + ti * ti);
        EXPECT_NEAR(curve.at(i).toObject().value("hz").toDouble(), hz, 1e-9);
        EXPECT_NEAR(curve.at(i).toObject().value("db").toDouble(), expected, 1e-9) << hz << " Hz";
    }
    // Flat sections at unit gain and full mix: 0 dB everywhere.
    for (const QJsonValue &point : adaptiveLiveResponse({{{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}}}, 1.0, 1.0))
        EXPECT_NEAR(point.toObject().value("db").toDouble(), 0.0, 1e-12);
}

// The LSP-backed curves come from the job: none on the first build, the curve once it was delivered, none
// again right after the parameters change, then the new curve.
TEST_F(Telemetry, OpenSourceCurvesArriveThroughTheJobAndFollowTheParameters)
{
    inspect("oss.compressor");
    EXPECT_FALSE(telemetry().contains("transferCurve"));
    // Runs the event loop between polls so that the finished job can be delivered, and asks for
    // the telemetry each time. After 30 seconds it returns an empty object, so the size assertion
    // fails and the test does not hang.
    const auto awaitCurve = [&] {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            const QJsonObject t = telemetry();
            if (t.contains("transferCurve"))
                return t;
        }
        return QJsonObject{};
    };
    const QJsonObject first = awaitCurve();
    ASSERT_EQ(first.value("transferCurve").toArray().size(), 256);
    EXPECT_EQ(first.value("transferCurveMode"), QJsonValue("upstream-settings"));

    QJsonObject parameters = findSessionEffect(runtime.sessionState().model.document(), "fx-under-test")
                                 .value("parameters").toObject();
    // One parameter is cut to a quarter and the rest are kept, so a differing second curve must
    // come from this change.
    parameters.insert("al", parameters.value("al").toDouble() * 0.25);
    inspect("oss.compressor", parameters);
    EXPECT_FALSE(telemetry().contains("transferCurve")) << "a curve of the old parameters is not shown";
    const QJsonObject second = awaitCurve();
    ASSERT_EQ(second.value("transferCurve").toArray().size(), 256);
    EXPECT_NE(second.value("transferCurve"), first.value("transferCurve"));
}

TEST_F(Telemetry, DuckTelemetryFollowsItsOwnRecordOnly)
{
    // With no duck inspected the result is empty. Once one is, there is an entry under its mix id
    // even before any record arrives.
    EXPECT_EQ(runtime.duckTelemetry(), QJsonObject{});
    const QJsonObject document = runtime.sessionState().model.document();
    // The first send of the default document supplies a mix and a channel that really exist.
    const QJsonObject send = document.value("sends").toArray().first().toObject();
    const QString mix = send.value("mixId").toString();
    const QString channel = send.value("channelId").toString();
    ASSERT_TRUE(runtime.command("duckInspect", {{"mixId", mix}, {"targetChannelId", channel}}).value("ok").toBool());
    EXPECT_EQ(runtime.duckTelemetry(),
              (QJsonObject{{mix, QJsonObject{{"available", false}, {"mixId", mix}, {"targetChannelId", channel}}}}));

    core.running = true;
    // A reference into the frame: later changes to r are seen by the next telemetry call without
    // another copy.
    session::DuckInspection &r = frame.inspectedDuck;
    r.mixId = SessionModel::graphId(mix);
    r.channelId = SessionModel::graphId(channel);
    r.valid = true;
    r.sampleCount = 2;
    // Only the first sampleCount values may appear in the lists. All of them are exact binary
    // fractions, so the float to double conversion keeps them equal to the literals.
    r.target = {0.5f, 0.25f};
    r.detector = {0.125f, 0.0625f};
    r.meter.sidechainDb = -180.0f;
    r.meter.reductionDb = 6.0f;
    r.meter.ducking = true;
    // The mutes do not hide a duck: the mix still runs.
    core.settings.emergency = true;
    core.settings.micMuted = true;
    const QJsonObject t = runtime.duckTelemetry().value(mix).toObject();
    EXPECT_EQ(t, (QJsonObject{{"available", true},
                              {"mixId", mix},
                              {"targetChannelId", channel},
                              {"waveform", QJsonArray{0.5, 0.25}},
                              {"sidechainWaveform", QJsonArray{0.125, 0.0625}},
                              {"reductionDb", 6.0},
                              {"voiceProbability", 0.0},
                              {"voiceAvailable", false},
                              {"triggered", true},
                              {"detectorDb", -180.0}}));

    // An empty trigger is graph id 0 in the record.
    ASSERT_TRUE(runtime.command("duckInspect", {{"mixId", mix}, {"targetChannelId", ""}}).value("ok").toBool());
    // The record still names the old channel while the inspection now expects id 0, so it does not
    // match until the next line clears the id.
    EXPECT_EQ(runtime.duckTelemetry().value(mix).toObject().value("available"), QJsonValue(false));
    r.channelId = 0;
    EXPECT_EQ(runtime.duckTelemetry().value(mix).toObject().value("available"), QJsonValue(true));
    // Stopping the audio drops every reading, though the record itself is still valid and
    // matching.
    core.running = false;
    EXPECT_EQ(runtime.duckTelemetry().value(mix).toObject().keys(), (QStringList{"available", "mixId", "targetChannelId"}));
}

namespace {

float reading(QRandomGenerator &random)
{
    return parv::enginetest::meterReading(random);
}

// Fills the whole array whatever count the record carries, so entries past the count hold random
// numbers and not zeros.
template <std::size_t N>
void fill(std::array<float, N> &values, QRandomGenerator &random)
{
    for (float &value : values)
        value = reading(random);
}

// A history that scrolls by a few points per step, as the producer's does, sometimes jumps, shrinks or
// changes a point in place.
void scroll(std::array<session::HistoryPoint, 256> &history, std::uint64_t &count, QRandomGenerator &random)
{
    // Of twelve equally likely steps, 0 sets a new count from 0 to 256 and 1 changes a single
    // point. The rest scroll, as does step 1 on an empty history.
    const int step = int(random.bounded(12));
    if (step == 0) {
        count = random.bounded(257);
    } else if (step == 1 && count > 0) {
        history[random.bounded(int(count))].max = reading(random);
    } else {
        // The shift never exceeds the count, so the subtraction below cannot wrap around.
        const std::size_t shift = std::min<std::size_t>(random.bounded(40), count);
        // Moves the kept points to the front. The ranges may overlap, which std::copy allows here
        // because the destination starts no later than the source.
        std::copy(history.begin() + std::ptrdiff_t(shift), history.begin() + std::ptrdiff_t(count), history.begin());
        // Adds 0 to 44 points and stops at the array's size: a count of 250 with a shift of 10 and
        // 30 added would be 270 and becomes 256.
        count = std::min<std::uint64_t>(256, count - shift + random.bounded(45));
        // Rewrites the last shift + 3 points, or all if there are fewer. With a count of 256 and a
        // shift of 10 that is 243 to 255.
        for (std::size_t i = count - std::min<std::size_t>(count, shift + 3); i < count; ++i)
            history[i] = {reading(random), reading(random)};
    }
}

// QJsonObject keeps its keys sorted, so the order in which a row inserts its values does not
// affect these bytes.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(EnvelopeText, ScrollingHistoriesWriteTheWritersBytes)
{
    // A fixed seed repeats the same sequence on every run, so the round number in a failure
    // message is enough to find the state again.
    QRandomGenerator random(45);
    std::array<session::HistoryPoint, 256> history{};
    std::uint64_t count = 0;
    // One object serves all rounds, so anything it keeps from an earlier write is tested against a
    // history that has since scrolled, shrunk or changed.
    EnvelopeText text;
    for (int round = 0; round < 2000; ++round) {
        scroll(history, count, random);
        QJsonArray expected;
        // The floats are widened to double, because the expected text is that of the double value.
        for (std::uint64_t i = 0; i < count; ++i)
            expected.append(QJsonArray{double(history[i].min), double(history[i].max)});
        // The leading "x" shows that write() appends to the buffer and leaves its content alone.
        QByteArray written("x");
        text.write(written, std::span<const session::HistoryPoint>(history.data(), count));
        ASSERT_EQ(written, "x" + QJsonDocument(expected).toJson(QJsonDocument::Compact)) << "round " << round;
    }
}

// Every row written as text for the packet writes what its values would be written as, on random frames:
// levels, loudness, limiter, bus meters, the inspected effect's readings, envelopes and spectrum and the
// duck's waveforms, awkward numbers and empty lists included.
TEST_F(Telemetry, TextRowsWriteTheBytesOfTheirValuesOnRandomFrames)
{
    // This kind also reports detector readings, which the loop below varies.
    inspect("deesser");
    const QJsonObject document = runtime.sessionState().model.document();
    const QJsonObject send = document.value("sends").toArray().first().toObject();
    ASSERT_TRUE(runtime.command("duckInspect", {{"mixId", send.value("mixId")}, {"targetChannelId", send.value("channelId")}})
                    .value("ok").toBool());
    // Graph ids of one of the document's lists, in document order, so that the meters below belong
    // to nodes the document has.
    const auto ids = [&](const char *key) {
        std::vector<std::uint64_t> out;
        for (const QJsonValue &item : document.value(QLatin1String(key)).toArray())
            out.push_back(SessionModel::graphId(item.toObject().value("id").toString()));
        return out;
    };
    const std::vector<std::uint64_t> channels = ids("channels"), mixes = ids("mixes"), sends = ids("sends");
    QRandomGenerator random(4545);
    int rows = 0;
    for (int round = 0; round < 300; ++round) {
        // Must come before the random values: it restores the matching id and the running state,
        // but also sets wavePoints and historyCount back to fixed numbers.
        recordBlock();
        session::EffectInspection &r = frame.inspectedEffect;
        fill(r.inputPeak, random);
        fill(r.outputRms, random);
        fill(r.outputWave, random);
        fill(r.inputWave, random);
        fill(r.detectorPeak, random);
        r.reductionDb = reading(random);
        // 0 to 64 points, so the empty list and the full one both occur.
        r.wavePoints = random.bounded(65);
        r.detectorValid = random.bounded(2) == 0;
        scroll(r.inputHistory, r.historyCount, random);
        // The two histories differ in one point at most, and that point may lie beyond the count.
        r.outputHistory = r.inputHistory;
        r.outputHistory[random.bounded(256)].min = reading(random);
        QJsonArray hz, input, output;
        // Gives 0, 40, 80 or 120 points. Some frequencies are whole numbers and others are awkward
        // fractions, so both ways of writing a number are used.
        for (int i = int(random.bounded(4)) * 40; i > 0; --i) {
            hz.append(random.bounded(3) == 0 ? QJsonValue(i * 100) : QJsonValue(double(reading(random))));
            input.append(double(reading(random)));
            output.append(double(reading(random)));
        }
        // Mostly the copy stands from one frame to the next, as between the host's analyses.
        if (round == 0 || random.bounded(3) == 0)
            core.spectrum = {{"available", random.bounded(4) != 0}, {"effectId", QString::number(r.effectId)},
                             {"frequencies", hz}, {"inputDb", input}, {"outputDb", output}};
        // The meters are filled as a plain run of floats. This needs BusMeters to stay trivially
        // copyable, with a size that is a whole number of floats.
        for (Mixer::BusMeters *bus : {&frame.monitor, &frame.live}) {
            float floats[sizeof(Mixer::BusMeters) / sizeof(float)];
            for (float &value : floats)
                value = reading(random);
            std::memcpy(bus, floats, sizeof floats);
        }
        // Generic because the arrays for channels, mixes and sends may differ in size.
        const auto nodes = [&](auto &array, std::uint64_t &count, const std::vector<std::uint64_t> &idsOf) {
            // bounded() excludes its limit, so the + 1 lets every node be present. The count never
            // passes the array or the id list, and it can be 0.
            count = random.bounded(int(std::min(array.size(), idsOf.size())) + 1);
            for (std::uint64_t i = 0; i < count; ++i) {
                session::NodeMeter &node = array[i];
                node.id = idsOf[i];
                fill(node.outputPeak, random);
                fill(node.outputRms, random);
                fill(node.preLimiterPeak, random);
                node.gainReductionDb = reading(random);
                // One draw sets all three flags, so they are on or off together.
                node.limiterActive = node.hasLoudness = node.loudnessValid = random.bounded(2) == 0;
                node.loudness.momentaryLufs = reading(random) * 60.0;
                // Minus infinity has no JSON number, so the text must handle it just as the
                // document writer does.
                node.loudness.integratedLufs = random.bounded(2) ? -std::numeric_limits<double>::infinity() : -23.0;
                node.loudness.truePeak = {double(reading(random)), 1e-300};
                // The random shift spreads the values over all magnitudes, from 0 or 1 up to the
                // full 64 bits.
                node.loudness.frames = random.generate64() >> random.bounded(64);
            }
        };
        nodes(frame.channels, frame.channelCount, channels);
        nodes(frame.mixes, frame.mixCount, mixes);
        nodes(frame.sends, frame.sendCount, sends);
        session::DuckInspection &duck = frame.inspectedDuck;
        duck.mixId = SessionModel::graphId(send.value("mixId").toString());
        duck.channelId = SessionModel::graphId(send.value("channelId").toString());
        // About one round in three has an invalid record, which covers the row without duck
        // readings.
        duck.valid = random.bounded(3) != 0;
        duck.sampleCount = random.bounded(65);
        fill(duck.target, random);
        fill(duck.detector, random);
        duck.meter.reductionDb = reading(random);
        for (float &level : core.levelSummary)
            level = reading(random);

        // Each row is produced twice from the same frame: build() fills JSON values and text()
        // writes directly. Rows without a text function have nothing to compare and are skipped.
        for (const StateBlock &row : stateBlocks()) {
            if (!row.text)
                continue;
            ++rows;
            QJsonObject values;
            row.build(runtime, values);
            ObjectText text;
            row.text(runtime, text);
            QByteArray written;
            text.write(written);
            ASSERT_EQ(written, compact(values)) << row.name << " in round " << round;
        }
    }
    // Five rows have a text form, which makes 1500 comparisons over 300 rounds. The count also
    // proves that the loop did compare, and it must change when a row gains or loses its text
    // form.
    EXPECT_EQ(rows, 300 * 5);
}
