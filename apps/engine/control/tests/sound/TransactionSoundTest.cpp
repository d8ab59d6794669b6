// Two-phase session changes heard from outside: ParvEngine on the simulated default machine with a steady tone
// at the microphone and a plug-in (the in-tree test module's gain) on the monitor mix's chain. Twenty changes
// that affect the monitor mix each prepare a fresh instance and commit; meanwhile the live mix, which none of
// them touches, keeps playing: no silent block and no step larger than the steady render's. A scene switch
// changes the live mix itself, and is judged as such. A fresh instance that reports other values than the
// running one is never committed, and the change it belonged to leaves everything as it was.

#include "control/tests/EngineProcess.h"
#include "control/tests/sound/SoundEngine.h"
#include "control/tests/SimulatedDefaultMachine.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBlock = 256;
// A tone crosses zero exactly now and then, never on this many frames in a row.
constexpr std::size_t kZeroRun = 8;

using parv::enginetest::readMono;

QJsonObject instanceEntry(const QJsonObject &state, const QString &id)
{
    return state.value("plugins").toObject().value("instances").toObject().value(id).toObject();
}

// The largest step between neighbouring samples, and whether some whole block is silent (below -90 dBFS).
struct Smoothness {
    float largestStep = 0.0f;
    bool silentBlock = false;
};

Smoothness smoothness(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    Smoothness result;
    to = std::min(to, x.size());
    for (std::size_t i = from + 1; i < to; ++i)
        result.largestStep = std::max(result.largestStep, std::fabs(x[i] - x[i - 1]));
    for (std::size_t block = from; block + kBlock <= to; block += kBlock) {
        float peak = 0.0f;
        for (std::size_t i = block; i < block + kBlock; ++i)
            peak = std::max(peak, std::fabs(x[i]));
        result.silentBlock = result.silentBlock || peak < 3.1623e-5f;
    }
    return result;
}

// What the engine saw of its audio, for a failed judgement: frames that ran short and the worst lateness so far;
// the producer's catch-up resets (each flushes every output and input); each output's frames played silent while
// it primed after a flush and those its backlog cleanup dropped; the microphone's flushes and sample
// discontinuities; and each plug-in instance's late and missed blocks (a late answer lets the dry signal stand in).
std::string audioEvidence(const QJsonObject &state)
{
    const QJsonObject audio = state.value("audioIo").toObject();
    const auto l = parv::testing::hostsound::latenessOf(audio);
    QString text = QStringLiteral("%1 frames ran short; worst gaps live %2, monitor %3, microphone %4 ms; producer "
                                  "woken %5 ms late, off its core %6 ms, %7 catch-up resets")
                       .arg(l.shortFrames).arg(l.liveGapMs).arg(l.monitorGapMs).arg(l.microphoneGapMs)
                       .arg(l.producerWakeMs).arg(l.producerOffCoreMs)
                       .arg(audio.value("producerTiming").toObject().value("catchupResets").toDouble());
    for (const char *output : {"live", "monitor"}) {
        const QJsonObject o = audio.value(QLatin1String(output)).toObject();
        text += QStringLiteral("; %1 primed silent %2 frames, backlog dropped %3")
                    .arg(QLatin1String(output)).arg(o.value("outputPrimingSilentFrames").toDouble())
                    .arg(o.value("outputBacklogCleanup").toObject().value("droppedFrames").toDouble());
    }
    const QJsonObject input = audio.value("input").toObject();
    text += QStringLiteral("; microphone flushed %1 times, %2 sample discontinuities")
                .arg(input.value("flushRequested").toDouble())
                .arg(input.value("captureTiming").toObject().value("sampleDiscontinuities").toDouble());
    const QJsonObject instances = state.value("plugins").toObject().value("instances").toObject();
    for (auto it = instances.begin(); it != instances.end(); ++it) {
        const QJsonObject o = it.value().toObject();
        text += QStringLiteral("; %1 %2: %3 of %4 blocks late, %5 callbacks missed")
                    .arg(it.key(), o.value("status").toString(), o.value("lateBlocksExact").toString(),
                         o.value("dueBlocks").toString(), o.value("missedCallbacks").toString());
    }
    return text.toStdString();
}

class TransactionSound : public parv::enginetest::SoundEngine {
protected:
    void SetUp() override
    {
        liveWav = place.tmp + "/live.wav";
        monitorWav = place.tmp + "/monitor.wav";
        launch(parv::enginetest::defaultMachine(QJsonObject{{"kind", "tone"}, {"frequency", 440}, {"amplitude", 0.25}},
                                                monitorWav, liveWav));
        if (HasFatalFailure())
            return;
        startOnDefaultDevices();
    }

    // Waits until the recording has grown by `frames` past `from`.
    void record(std::size_t from, std::size_t frames)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 30000 && readMono(liveWav).size() < from + frames)
            QThread::msleep(100);
    }

    // The engine's audio evidence at a stretch's start and now, for a failure's message (streamed into an
    // assertion, it is read only when that fails).
    std::string evidenceSince(const std::string &start)
    {
        lateness(); // the latest state
        return "\nat the stretch's start: " + start + "\nnow: " + audioEvidence(state);
    }
    // Why audio played between two statuses cannot be judged, or empty: the machine held the audio threads back,
    // or audio ran short (an underrun the engine reports is the machine's, and a click of its own).
    static QString notJudged(const parv::testing::hostsound::Lateness &before,
                             const parv::testing::hostsound::Lateness &after)
    {
        const QString why = parv::testing::hostsound::heldBack(before, after);
        if (why.isEmpty() && after.shortFrames > before.shortFrames)
            return QStringLiteral("%1 frames ran short").arg(after.shortFrames - before.shortFrames);
        return why;
    }
    // Plays `stretch` once and says why it cannot be judged, or empty: as notJudged, or the instance (if named)
    // answered blocks late, which lets the dry signal stand in for the plug-in. `start` keeps the evidence at the
    // stretch's start.
    template <class Stretch>
    QString heldBackDuring(const QString &instance, std::string &start, Stretch stretch)
    {
        const parv::testing::hostsound::Lateness before = lateness();
        const QString lateBefore = instanceEntry(state, instance).value("lateBlocksExact").toString();
        start = audioEvidence(state); // the state lateness has just read
        stretch();
        const parv::testing::hostsound::Lateness after = lateness();
        QString why = notJudged(before, after);
        const QString lateAfter = instanceEntry(state, instance).value("lateBlocksExact").toString();
        if (why.isEmpty() && !instance.isEmpty() && lateAfter != lateBefore)
            why = QStringLiteral("%1 answered blocks late (%2 so far, %3 before)").arg(instance, lateAfter, lateBefore);
        return why;
    }

    QString liveWav;
    QString monitorWav;
};

} // namespace

TEST_F(TransactionSound, TheUntouchedMixPlaysOnWithoutAClickAcrossTwentyCommits)
{
    const QString gain = QString::fromLatin1(QByteArray("ParvTestClassA\0\0", 16).toHex().toUpper());
    const QJsonObject parameters{{"modulePath", QStringLiteral(PARV_TEST_VST3_DIR "/ParvTestPlugin.vst3")},
                                 {"classId", gain}, {"name", "Gain"}, {"state", ""}, {"values", QJsonObject{{"0", 0.5}}},
                                 {"sidechainChannelId", ""}, {"latencyFrames", 0}, {"tailFrames", 0}};
    QJsonObject ack = client.request("sessionEdit", {{"action", "effect.add"}, {"ownerType", "mix"}, {"ownerId", "mix-monitor"},
                                                     {"item", QJsonObject{{"id", "gain"}, {"type", "vst3"}, {"enabled", true},
                                                                          {"parameters", parameters}}}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return instanceEntry(s, "gain").value("status") == "ready"; },
                             20000));
    // The steady render: half a second to settle, then a half second judged unless the machine held it back.
    record(readMono(liveWav).size(), kRate / 2);
    std::string start;
    std::size_t at = 0;
    Smoothness steady;
    QString why = heldBackDuring({}, start, [&] {
        at = readMono(liveWav).size();
        record(at, kRate / 2);
        steady = smoothness(readMono(liveWav), at, at + kRate / 2);
    });
    if (!why.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(why) << evidenceSince(start);
    ASSERT_FALSE(steady.silentBlock) << "the tone reaches the live device" << evidenceSince(start);
    ASSERT_GT(steady.largestStep, 0.0f);

    // Twenty commits, each a real change (they alternate, so a second round starts from where the first began),
    // each answered ok the first time.
    Smoothness across;
    why = heldBackDuring({}, start, [&] {
        at = readMono(liveWav).size();
        for (int i = 0; i < 20; ++i) {
            const QJsonArray excluded = i % 2 ? QJsonArray{} : QJsonArray{"source-system"};
            ack = client.request("sessionEdit", {{"action", "mix.update"}, {"id", "mix-monitor"},
                                                 {"patch", QJsonObject{{"excludedSourceIds", excluded}}}});
            ASSERT_TRUE(ack.value("ok").toBool()) << "commit " << i << ": " << qPrintable(ack.value("error").toString());
        }
        const std::size_t end = readMono(liveWav).size();
        record(end, kRate / 4);
        across = smoothness(readMono(liveWav), at, end);
    });
    if (HasFatalFailure())
        return;
    if (!why.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(why) << evidenceSince(start);
    EXPECT_FALSE(across.silentBlock) << evidenceSince(start);
    EXPECT_LE(across.largestStep, 1.1f * steady.largestStep)
        << across.largestStep << " against " << steady.largestStep << evidenceSince(start);
}

// "scene" replaces the whole workspace in several steps (settings, document, bindings), each of which may clear
// or restart a mix; the switch holds the outputs silent from its first step to its commit. Judged on "Parv" and
// on the headphones for what it is: one silent stretch at the switch, clean before it, and from its end on as
// smooth as the new scene's own steady render, without a second cut.
TEST_F(TransactionSound, ASceneSwitchSilencesTheLiveMixOnceAndThenPlaysTheNewSceneSmoothly)
{
    struct Output {
        const char *name;
        QString wav;
        Smoothness steady;
        std::size_t from = 0;
    };
    Output outputs[] = {{"live", liveWav, {}}, {"monitor", monitorWav, {}}};
    // Half a second to settle, then a half second, judged unless the machine held it back.
    record(readMono(liveWav).size(), kRate / 2);
    std::string start;
    const QString steadyHeldBack = heldBackDuring({}, start, [&] {
        record(readMono(liveWav).size(), kRate / 2);
        for (Output &output : outputs) {
            const std::vector<float> x = readMono(output.wav);
            output.steady = smoothness(x, x.size() - kRate / 2, x.size());
        }
    });
    if (!steadyHeldBack.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(steadyHeldBack) << evidenceSince(start);
    for (const Output &output : outputs)
        ASSERT_FALSE(output.steady.silentBlock) << "the tone reaches the " << output.name << " device";
    // The judged recording starts after the audio status it is measured against: a microphone that ran short
    // while that status was read would otherwise be heard as a cut of the switch, and counted before it.
    const auto before = lateness();
    const std::string beforeEvidence = audioEvidence(state);
    for (Output &output : outputs)
        output.from = readMono(output.wav).size();
    const QJsonObject ack = client.request("scene", {{"name", "chat"}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    record(readMono(liveWav).size(), 2 * kRate);
    // Gaps the machine left by holding the audio threads back would read as cuts of the switch, and so would
    // audio that ran short (the switch's own silence is played, not short). A switch cannot be asked again as
    // the same change, so such a stretch is left unjudged.
    const QString why = notJudged(before, lateness());
    if (!why.isEmpty())
        GTEST_SKIP() << "the machine held the engine's audio threads back (" << qPrintable(why)
                     << "): nothing to judge";
    const std::string evidence = "\nbefore the switch: " + beforeEvidence + "\nafter it: " + audioEvidence(state);

    for (const Output &output : outputs) {
        SCOPED_TRACE(output.name);
        const std::vector<float> x = readMono(output.wav);
        const std::size_t from = output.from;
        const Smoothness settled = smoothness(x, x.size() - kRate / 2, x.size());
        if (settled.silentBlock && std::string(output.name) == "monitor")
            continue; // the new scene keeps the microphone off the monitor: nothing of it to judge
        ASSERT_FALSE(settled.silentBlock) << "the new scene's live mix carries the microphone";

        // The silent stretch: its first and last silent blocks, and no sounding block between them.
        std::size_t first = 0, last = 0;
        int stretches = 0;
        bool silent = false;
        for (std::size_t block = from; block + kBlock <= x.size(); block += kBlock) {
            const bool now = smoothness(x, block, block + kBlock).silentBlock;
            if (now && !silent && ++stretches == 1)
                first = block;
            if (now && stretches == 1)
                last = block + kBlock;
            silent = now;
        }
        EXPECT_LE(stretches, 1) << "one silent stretch, at the switch" << evidence;
        if (stretches == 0) {
            // Nothing silent at all: the whole recording is judged against the larger of the two renders.
            EXPECT_LE(smoothness(x, from, x.size()).largestStep,
                      1.1f * std::max(output.steady.largestStep, settled.largestStep));
            continue;
        }
        EXPECT_LE(smoothness(x, from, first).largestStep, 1.1f * output.steady.largestStep)
            << "before the switch" << evidence;
        // After the stretch (and the silent frames that end it inside its last block) the new scene sounds on,
        // with no step beyond its own render's and, in the quarter second where the switch's last steps land, no
        // further run of exact zeros (later ones would be the busy machine's underruns, faded at both ends).
        std::size_t sounding = last;
        while (sounding < x.size() && x[sounding] == 0.0f)
            ++sounding;
        std::string cuts;
        for (std::size_t i = sounding, run = 0; i < x.size() && cuts.size() < 400; ++i) {
            run = x[i] == 0.0f ? run + 1 : 0;
            if (run == kZeroRun && i < sounding + kRate / 4)
                cuts += " zeros at " + std::to_string(i + 1 - kZeroRun - last);
            if (i > sounding && std::fabs(x[i] - x[i - 1]) > 1.1f * settled.largestStep)
                cuts += " step at " + std::to_string(i - last);
        }
        const Smoothness after = smoothness(x, sounding, x.size());
        EXPECT_FALSE(after.silentBlock) << evidence;
        EXPECT_LE(after.largestStep, 1.1f * settled.largestStep)
            << after.largestStep << " against " << settled.largestStep << "; frames after the stretch:" << cuts
            << evidence;
        EXPECT_TRUE(cuts.empty()) << "frames after the stretch:" << cuts << evidence;
    }
}

namespace {

float peak(const std::vector<float> &x, std::size_t from, std::size_t to)
{
    float result = 0.0f;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i)
        result = std::max(result, std::fabs(x[i]));
    return result;
}

} // namespace

// The test module's settling class keeps a gain its state brings (0.3, heard as 0.6 of the input) but settles a
// requested one on a quarter step. Its running instance reports 0.3; the fresh instance a change prepares gets
// that value as requested and reports 0.25, so the change is refused with its text, and document, mute, instance
// (the same worker and stream) and sound stay as they were.
TEST_F(TransactionSound, AFreshInstanceThatSettlesOnOtherValuesLeavesEverythingAsItWas)
{
    std::size_t at = readMono(liveWav).size();
    record(at, kRate);
    const float dry = peak(readMono(liveWav), at + kRate / 2, at + kRate);
    ASSERT_GT(dry, 0.01f) << "the tone reaches the live device";

    const QString settling = QString::fromLatin1(QByteArray("ParvTestClassA\x02\x06", 16).toHex().toUpper());
    const double gains[3] = {0.3, 0.0, 0.0};
    const QJsonObject streams{
        {"component", QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(gains), sizeof gains).toBase64())},
        {"controller", ""}};
    const QJsonObject parameters{{"modulePath", QStringLiteral(PARV_TEST_VST3_DIR "/ParvTestQuirks.vst3")},
                                 {"classId", settling}, {"name", "Settling"},
                                 {"state", QString::fromUtf8(QJsonDocument(streams).toJson(QJsonDocument::Compact))},
                                 {"values", QJsonObject{}}, {"sidechainChannelId", ""}, {"latencyFrames", 0},
                                 {"tailFrames", 0}};
    QJsonObject ack = client.request("sessionEdit", {{"action", "effect.add"}, {"ownerType", "mix"}, {"ownerId", "mix-live"},
                                                     {"item", QJsonObject{{"id", "settling"}, {"type", "vst3"}, {"enabled", true},
                                                                          {"parameters", parameters}}}});
    ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
    ASSERT_TRUE(waitForState([](const QJsonObject &s) { return instanceEntry(s, "settling").value("status") == "ready"; },
                             20000))
        << qPrintable(QJsonDocument(instanceEntry(state, "settling")).toJson());
    // Half a second to settle, then a half second, judged unless the machine held it back.
    record(readMono(liveWav).size(), kRate / 2);
    Smoothness steady;
    float level = 0.0f;
    std::string start;
    QString why = heldBackDuring("settling", start, [&] {
        at = readMono(liveWav).size();
        record(at, kRate / 2);
        steady = smoothness(readMono(liveWav), at, at + kRate / 2);
        level = peak(readMono(liveWav), at, at + kRate / 2) / dry;
    });
    if (!why.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(why) << evidenceSince(start);
    ASSERT_FALSE(steady.silentBlock) << "the tone reaches the live device through the plug-in" << evidenceSince(start);
    EXPECT_NEAR(level, 0.6f, 0.02f) << "the state's gain plays" << evidenceSince(start);
    const QJsonObject before = state.value("session").toObject();
    const QJsonValue muted = state.value("settings").toObject().value("micMuted").isBool()
                                 ? state.value("settings").toObject().value("micMuted")
                                 : state.value("micMuted");
    ASSERT_EQ(muted, QJsonValue(false));
    const QJsonObject entry = instanceEntry(state, "settling");
    ASSERT_GT(entry.value("workerPid").toInteger(), 0);
    ASSERT_TRUE(QJsonDocument(before).toJson().contains("\"settling\"")) << "the document holds the plug-in";

    // A change of the live mix re-wires the plug-in's chain; it is answered the first time, with the settled
    // value's text. The refused change is heard from before its request to a second after its answer.
    const QString expected = QStringLiteral("独立插件未恢复相同参数，原配置保持不变：settling");
    std::vector<float> x;
    why = heldBackDuring("settling", start, [&] {
        at = readMono(liveWav).size();
        ack = client.request("sessionEdit", {{"action", "mix.update"}, {"id", "mix-live"},
                                             {"patch", QJsonObject{{"excludedSourceIds", QJsonArray{"source-system"}}}}});
        ASSERT_EQ(ack.value("ok"), QJsonValue(false)) << "a fresh instance with other values is never committed";
        EXPECT_EQ(ack.value("error").toString(), expected);
        EXPECT_FALSE(ack.contains("pendingPluginCapture")) << "the final answer";
        record(readMono(liveWav).size(), kRate);
        ASSERT_TRUE(waitForState([](const QJsonObject &s) {
            return !s.value("plugins").toObject().value("captureBusy").toBool()
                   && !instanceEntry(s, "settling").value("controlBusy").toBool();
        }, 10000));
        x = readMono(liveWav);
    });
    if (HasFatalFailure())
        return;
    if (!why.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(why) << evidenceSince(start);

    // Nothing changed: the document, the running instance and its worker, no job left, and what the live mix plays.
    EXPECT_EQ(state.value("session").toObject(), before);
    EXPECT_EQ(state.value("settings").toObject().value("micMuted").toBool(state.value("micMuted").toBool(true)), false)
        << "the microphone stays unmuted";
    const QJsonObject after = instanceEntry(state, "settling");
    EXPECT_EQ(after.value("status"), "ready");
    for (const char *key : {"workerPid", "streamGeneration", "nativeEditorState"})
        EXPECT_EQ(after.value(key), entry.value(key)) << key;
    const Smoothness across = smoothness(x, at, x.size());
    EXPECT_FALSE(across.silentBlock) << evidenceSince(start);
    EXPECT_LE(across.largestStep, 1.1f * steady.largestStep)
        << across.largestStep << " against " << steady.largestStep << evidenceSince(start);
    EXPECT_NEAR(peak(x, x.size() - kRate / 2, x.size()) / dry, 0.6f, 0.02f)
        << "still the state's gain, not 0.25's" << evidenceSince(start);
}

// Every change of the live mix that leaves its sound as it was is not heard: the rebuilt graph carries the mix
// on, with no silent block and no step in the second after the change larger than the steady render's. (A
// scene switch changes the render itself and is judged above against the new scene's own.) Four changes are
// judged; one the machine held back leaves the test unjudged.
TEST_F(TransactionSound, TheLiveMixPlaysOnThroughEachChangeWithoutASplice)
{
    record(readMono(liveWav).size(), kRate / 2);
    std::string start;
    Smoothness steady;
    QString why = heldBackDuring({}, start, [&] {
        const std::size_t at = readMono(liveWav).size();
        record(at, kRate / 2);
        steady = smoothness(readMono(liveWav), at, at + kRate / 2);
    });
    if (!why.isEmpty())
        GTEST_SKIP() << "late hardware, nothing to judge: " << qPrintable(why) << evidenceSince(start);
    ASSERT_FALSE(steady.silentBlock) << "the tone reaches the live device";
    ASSERT_GT(steady.largestStep, 0.0f);
    for (int judged = 0, made = 0; judged < 4; ++judged) {
        std::size_t from = 0;
        std::vector<float> x;
        why = heldBackDuring({}, start, [&] {
            // The changes alternate, so that each is a real one.
            const QJsonObject change{{"action", "mix.update"}, {"id", "mix-live"},
                                     {"patch", QJsonObject{{"excludedSourceIds", made % 2 ? QJsonArray{}
                                                                                          : QJsonArray{"source-system"}}}}};
            ++made;
            // The previous change's work (its routing write, the graph's retirement) ends after its answer.
            ASSERT_TRUE(waitForState([](const QJsonObject &s) {
                return !s.value("audioSafety").toObject().value("pendingOperation").toBool()
                       && !s.value("plugins").toObject().value("captureBusy").toBool();
            })) << qPrintable(QJsonDocument(state.value("audioSafety").toObject()).toJson());
            from = readMono(liveWav).size();
            const QJsonObject ack = client.request("sessionEdit", change);
            ASSERT_TRUE(ack.value("ok").toBool()) << qPrintable(ack.value("error").toString());
            record(from, kRate);
            x = readMono(liveWav);
        });
        if (HasFatalFailure())
            return;
        if (!why.isEmpty())
            GTEST_SKIP() << "late hardware, change " << judged << " not judged: " << qPrintable(why) << evidenceSince(start);
        const std::size_t to = std::min(x.size(), from + kRate);
        std::string splices;
        for (std::size_t i = from + 1; i < to; ++i) {
            if (std::fabs(x[i] - x[i - 1]) > 1.1f * steady.largestStep)
                splices += " " + std::to_string(i - from) + ":" + std::to_string(x[i - 1]) + "->" + std::to_string(x[i]);
        }
        const Smoothness after = smoothness(x, from, to);
        EXPECT_FALSE(after.silentBlock) << "change " << judged << ": the mix plays on" << evidenceSince(start);
        EXPECT_LE(after.largestStep, 1.1f * steady.largestStep)
            << "change " << judged << ": " << after.largestStep << " against " << steady.largestStep
            << "; frames after the change:" << splices << evidenceSince(start);
    }
}
