// Every change a streamer makes while live, heard on both outputs: ParvEngine on the simulated default machine
// with a 997 Hz sine at -12 dBFS (or speech over a -50 dBFS noise floor) at the microphone, the headphones
// (the monitor mix) and "Parv" (the live mix) recorded. Each row of one table makes its change and is judged
// from just before its first request to 0.75 s after its last: the sine by the step detector and its zero
// runs, speech by its zero runs. Nothing may be heard but the change itself: a scene switch's own faded gap
// and a muted stretch entered and left by a ramp are the only silences, and a crossfade of at most 10 ms
// leaves no step. Where the machine starved an output (the engine's underrun counters moved in the row's
// window) that output is judged by the dropout rule instead: one gap for each dropout the engine counted, then
// clean.
//
// It runs the engine as a process on the wall clock: the producer thread keeps its own steady clock (not the
// simulator's manual one), and the changes cross the control socket, scene holds and plug-in workers.
//
// Rows whose fault is still open carry its name: they are measured and reported like the others, and the
// test is then skipped with what each of them measured, until the name is taken off and they are judged.

#include "audio/tests/HostSound.h"
#include "audio/tests/StepDetector.h"
#include "control/tests/EngineProcess.h"
#include "control/tests/SimulatedDefaultMachine.h"
#include "control/tests/sound/SoundEngine.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>

namespace {

namespace hs = parv::testing::hostsound;
using parv::enginetest::recordedFrames;

constexpr int kRate = hs::kRate;
constexpr double kHz = 997.0;
constexpr const char *kVst3 = "table-vst3";

enum class Signal { Sine, Speech };

// The left channel of a recording from `from` to its end.
std::vector<float> leftFrom(const QString &path, std::size_t from)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return {};
    std::vector<float> interleaved;
    if (sf_count_t(from) < info.frames && sf_seek(file, sf_count_t(from), SEEK_SET) >= 0) {
        interleaved.resize(std::size_t(info.frames - sf_count_t(from)) * std::size_t(info.channels));
        interleaved.resize(std::size_t(sf_readf_float(file, interleaved.data(), info.frames - sf_count_t(from)))
                           * std::size_t(info.channels));
    }
    sf_close(file);
    return hs::channel(interleaved, std::size_t(info.channels), 0);
}

QJsonObject instanceEntry(const QJsonObject &state, const QString &id)
{
    return state.value("plugins").toObject().value("instances").toObject().value(id).toObject();
}

// The dropouts the machine caused on an output so far, each counted where the engine counts it: the output's
// callbacks that ran short, the microphone running short (heard in every mix; counted once, its counter has
// frames only) and the producer's catch-up resets (each flushes every output). A block the table's plug-in
// answered late is none: the answer crossfades with the dry signal, which stands in without a step.
struct Dropouts {
    double outputCallbacks = 0, outputFrames = 0, inputFrames = 0, catchups = 0;
};

Dropouts dropoutsSoFar(const QJsonObject &state, const char *output)
{
    const QJsonObject audio = state.value("audioIo").toObject();
    Dropouts d;
    const QJsonObject lane = audio.value(QLatin1String(output)).toObject();
    d.outputCallbacks = lane.value("outputUnderrunCallbacks").toDouble();
    d.outputFrames = lane.value("outputUnderrunFrames").toDouble();
    d.inputFrames = audio.value("input").toObject().value("underrunFrames").toDouble();
    d.catchups = audio.value("producerTiming").toObject().value("catchupResets").toDouble();
    return d;
}

int dropoutsBetween(const Dropouts &before, const Dropouts &now)
{
    const int shortCallbacks = int(now.outputCallbacks - before.outputCallbacks);
    return std::max(shortCallbacks, now.outputFrames > before.outputFrames ? 1 : 0)
           + (now.inputFrames > before.inputFrames ? 1 : 0)
           + int(now.catchups - before.catchups);
}

// One output of one row, measured.
struct Heard {
    std::vector<hs::ZeroRun> runs;
    std::vector<hs::StepEvent> steps; // the sine only
    double worst = 0.0;
    std::size_t frames = 0;
    bool starved = false;
    int dropouts = 1; // how many, when starved
};

// The row's verdict on one output, empty when it passes. `permitted` faded gaps are the change's own.
std::string verdict(const Heard &h, int permitted)
{
    std::vector<hs::ZeroRun> cuts;
    int faded = 0;
    for (const hs::ZeroRun &run : h.runs) {
        if (run.hardEdged() || faded == permitted)
            cuts.push_back(run);
        else
            ++faded;
    }
    auto nearRun = [](const hs::StepEvent &step, const hs::ZeroRun &run) {
        const std::size_t margin = kRate / 100;
        return step.at + margin >= run.at && step.at <= run.at + run.length + margin;
    };
    if (!h.starved) {
        // A faded gap and a crossfade leave no step: every step is heard.
        if (cuts.empty() && h.steps.empty())
            return {};
        return std::to_string(cuts.size()) + " zero runs and " + std::to_string(h.steps.size())
               + " steps beyond the change";
    }
    // The dropout rule: beside the change's own gaps each dropout leaves one gap (a run of zeros, the only kind
    // that may be cut, with its steps at its edges) or one step of its own, and nothing more.
    const std::size_t allowed = std::size_t(std::max(h.dropouts, 1));
    const std::size_t hard = std::size_t(
        std::count_if(h.runs.begin(), h.runs.end(), [](const hs::ZeroRun &run) { return run.hardEdged(); }));
    const std::size_t strays = std::size_t(std::count_if(h.steps.begin(), h.steps.end(), [&](const hs::StepEvent &step) {
        return std::none_of(h.runs.begin(), h.runs.end(), [&](const hs::ZeroRun &run) { return nearRun(step, run); });
    }));
    const std::size_t own = std::size_t(permitted);
    const std::size_t extraRuns = h.runs.size() > own ? h.runs.size() - own : 0;
    if (hard <= allowed && extraRuns + strays <= allowed)
        return {};
    return "starved: " + std::to_string(cuts.size()) + " zero runs and " + std::to_string(h.steps.size())
           + " steps where the dropout rule allows " + std::to_string(allowed) + " gaps or steps";
}

std::string describe(const Heard &h)
{
    std::string text = std::to_string(h.runs.size()) + " zero runs";
    for (std::size_t i = 0; i < std::min<std::size_t>(h.runs.size(), 6); ++i)
        text += " " + std::to_string(h.runs[i].length) + (h.runs[i].hardEdged() ? "(cut)" : "(faded)") + "@"
                + std::to_string(h.runs[i].at);
    if (!h.steps.empty() || h.worst > 0.0) {
        text += ", " + std::to_string(h.steps.size()) + " steps, worst " + std::to_string(h.worst);
        for (std::size_t i = 0; i < std::min<std::size_t>(h.steps.size(), 6); ++i)
            text += " " + std::to_string(h.steps[i].size) + "@" + std::to_string(h.steps[i].at);
    }
    if (h.starved)
        text += " (starved, " + std::to_string(h.dropouts) + " dropouts)";
    return text;
}

class LiveChangeSound : public parv::enginetest::SoundEngine, public ::testing::WithParamInterface<Signal> {
protected:
    void SetUp() override
    {
        liveWav = place.tmp + "/live.wav";
        monitorWav = place.tmp + "/monitor.wav";
        QJsonObject microphone{{"kind", "tone"}, {"frequency", kHz}, {"amplitude", std::pow(10.0, -12.0 / 20.0)}};
        if (GetParam() == Signal::Speech) {
            std::vector<float> voice = hs::speech("Every change while live passes without a hole, a click or a wobble.");
            ASSERT_FALSE(voice.empty()) << "espeak-ng and sox make the speech";
            std::mt19937 random(5);
            std::normal_distribution<float> noise(0.0f, float(std::pow(10.0, -50.0 / 20.0)));
            for (float &v : voice)
                v += noise(random);
            ASSERT_TRUE(hs::writeWav((place.tmp + "/speech.wav").toStdString(), voice));
            microphone = {{"kind", "wav"}, {"path", place.tmp + "/speech.wav"}, {"loop", true}};
        }
        launch(parv::enginetest::defaultMachine(microphone, monitorWav, liveWav));
        if (HasFatalFailure())
            return;
        startOnDefaultDevices();
    }

    // Waits until both recordings have grown by `frames` from now.
    void play(std::size_t frames)
    {
        const std::size_t monitor = recordedFrames(monitorWav) + frames, live = recordedFrames(liveWav) + frames;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000 && (recordedFrames(monitorWav) < monitor || recordedFrames(liveWav) < live))
            QThread::msleep(20);
    }

    // The request, asked again while the engine refuses it for a passing reason (the lifecycle busy with a
    // scene save, the plug-in's control held by a parameter read); its last ack.
    QJsonObject ask(const QString &op, const QJsonObject &args)
    {
        QJsonObject ack;
        QElapsedTimer clock;
        clock.start();
        do {
            ack = client.request(op, args);
            if (ack.value("ok").toBool())
                break;
            QThread::msleep(50);
        } while (clock.elapsed() < 10000);
        return ack;
    }

    QJsonObject edit(const QString &action, QJsonObject args)
    {
        args.insert("action", action);
        return ask("sessionEdit", args);
    }

    QString liveWav, monitorWav;
};

// One step of a row: what it asks, and what it waits for before the row goes on (the ack's own when empty).
struct Step {
    std::function<QJsonObject()> request;
    std::function<bool(const QJsonObject &)> done;
    std::size_t thenFrames = kRate * 3 / 10; // played before the next step
};

struct Row {
    const char *name;
    std::vector<Step> prepare; // before the judged window
    std::vector<Step> steps;
    int fadedGaps;       // the change's own: a scene switch's gap, a muted stretch
    const char *pending; // the open fault that still cuts it, or nullptr: judged
};

} // namespace

// The verdict a row's output gets: the change's own faded gaps pass, a cut or a step fails; an output the
// machine starved passes one gap (a cut with steps at its edges alone, or a single step) for each dropout the
// engine counted, and nothing more.
TEST(LiveChangeVerdict, PermitsTheChangesOwnGapsAndOneGapForEachDropout)
{
    const hs::ZeroRun faded{1000, 2000, false, false}, cut{9000, 640, true, true}, late{30000, 300, true, true};
    const hs::StepEvent atCut{8999, 0.8}, afterCut{9640, 0.9}, stray{20000, 0.1};
    struct Case {
        const char *name;
        Heard heard;
        int permitted;
        bool passes;
    } cases[] = {
        {"clean", {}, 0, true},
        {"the change's own faded gap", {{faded}, {}}, 1, true},
        {"a faded gap the change does not make", {{faded}, {}}, 0, false},
        {"a cut", {{cut}, {atCut, afterCut}}, 0, false},
        {"a step", {{}, {stray}}, 0, false},
        {"starved: one cut", {{cut}, {atCut, afterCut}, 0.9, 0, true}, 0, true},
        {"starved: one cut beside the change's own gap", {{faded, cut}, {atCut, afterCut}, 0.9, 0, true}, 1, true},
        {"starved: one cut, then a step", {{cut}, {atCut, afterCut, stray}, 0.9, 0, true}, 0, false},
        {"starved: two cuts", {{cut, late}, {}, 0.0, 0, true}, 0, false},
        {"starved: a single step", {{}, {stray}, 0.1, 0, true}, 0, true},
        {"starved: the dropout's short gap before the change's own two",
         {{{900, 9, false, false}, faded, {40000, 1800, false, false}}, {{880, 0.4}}, 0.4, 0, true}, 2, true},
        {"starved: a cut beside a faded gap the change does not make", {{faded, cut}, {atCut}, 0.9, 0, true}, 0, false},
        {"starved twice: two cuts", {{cut, late}, {atCut, afterCut}, 0.9, 0, true, 2}, 0, true},
        {"starved twice: a cut and a step of its own", {{cut}, {atCut, stray}, 0.9, 0, true, 2}, 0, true},
        {"starved twice: two cuts, then a step", {{cut, late}, {atCut, stray}, 0.9, 0, true, 2}, 0, false},
        {"starved twice: three cuts", {{cut, late, {50000, 100, true, true}}, {}, 0.0, 0, true, 2}, 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(verdict(c.heard, c.permitted).empty(), c.passes) << c.name << ": " << verdict(c.heard, c.permitted);
}

TEST_P(LiveChangeSound, EveryLiveChangeIsHeardWithoutAHoleOrAStep)
{
    const QString vst3Gain = QString::fromLatin1(QByteArray("ParvTestClassA\0\0", 16).toHex().toUpper());
    const QJsonObject vst3{{"id", kVst3}, {"type", "vst3"}, {"enabled", true},
                           {"parameters", QJsonObject{{"modulePath", QStringLiteral(PARV_TEST_VST3_DIR "/ParvTestPlugin.vst3")},
                                                      {"classId", vst3Gain}, {"name", "Gain"}, {"state", ""},
                                                      {"values", QJsonObject{{"0", 0.5}}}, {"sidechainChannelId", ""},
                                                      {"latencyFrames", 0}, {"tailFrames", 0}}}};
    auto gainEffect = [](const char *id) {
        return QJsonObject{{"id", id}, {"type", "gain"}, {"enabled", true}, {"parameters", QJsonObject{{"gainDb", 0}}}};
    };
    auto onMic = [](QJsonObject args) {
        args.insert("ownerType", "channel");
        args.insert("ownerId", "channel-mic");
        return args;
    };
    auto micUpdate = [&](QJsonObject patch) {
        return Step{[this, patch] { return edit("channel.update", {{"id", "channel-mic"}, {"patch", patch}}); }, {}};
    };
    auto editStep = [&](const char *action, QJsonObject args) {
        return Step{[this, action, args] { return edit(action, args); }, {}};
    };
    auto instanceIs = [](const char *status) {
        return [status](const QJsonObject &s) { return instanceEntry(s, kVst3).value("status") == status; };
    };
    auto scene = [this](const char *name) {
        return Step{[this, name] { return ask("scene", {{"name", name}}); }, {}, std::size_t(kRate)};
    };
    auto monitorExcludes = [this](QJsonArray excluded) {
        return Step{[this, excluded] {
                        return edit("mix.update", {{"id", "mix-monitor"}, {"patch", QJsonObject{{"excludedSourceIds", excluded}}}});
                    }, {}};
    };

    std::vector<Row> rows = {
        {"gain", {}, {micUpdate({{"gainDb", -6}}), micUpdate({{"gainDb", 0}})}, 0, nullptr},
        {"mute and unmute", {}, {micUpdate({{"muted", true}}), micUpdate({{"muted", false}})}, 1, nullptr},
        {"effect add", {}, {editStep("effect.add", onMic({{"item", gainEffect("table-gain")}}))}, 0, nullptr},
        {"effect move", {editStep("effect.add", onMic({{"item", gainEffect("table-gain-b")}}))},
         {editStep("effect.move", onMic({{"id", "table-gain"}, {"index", 1}}))}, 0, nullptr},
        {"effect bypass and back", {},
         {editStep("effect.update", onMic({{"id", "table-gain"}, {"patch", QJsonObject{{"enabled", false}}}})),
          editStep("effect.update", onMic({{"id", "table-gain"}, {"patch", QJsonObject{{"enabled", true}}}}))},
         0, nullptr},
        {"effect remove", {}, {editStep("effect.remove", onMic({{"id", "table-gain"}}))}, 0, nullptr},
        {"channel add", {editStep("effect.remove", onMic({{"id", "table-gain-b"}}))},
         {editStep("channel.add", {{"item", QJsonObject{{"id", "channel-table"}, {"name", "Table"}, {"sourceIds", QJsonArray{}}}}})},
         0, nullptr},
        {"send add", {},
         {editStep("send.add", {{"item", QJsonObject{{"id", "send-table-live"}, {"channelId", "channel-table"}, {"mixId", "mix-live"}}}})},
         0, nullptr},
        {"send remove", {}, {editStep("send.remove", {{"id", "send-table-live"}})}, 0, nullptr},
        {"channel remove", {}, {editStep("channel.remove", {{"id", "channel-table"}})}, 0, nullptr},
        {"preset version 4", {},
         {Step{[this] { return ask("preset", {{"version", 4}, {"monitor", state.value("monitor")}, {"live", state.value("live")}}); }, {}}},
         0, nullptr},
        {"preset version 5", {},
         {Step{[this] { return ask("preset", {{"version", 5}, {"session", state.value("session")}}); }, {}}},
         0, nullptr},
    };
    auto presetV4 = [this](bool musicMuted) {
        return Step{[this, musicMuted] {
                        QJsonObject live = state.value("live").toObject();
                        live.insert("musicMuted", musicMuted);
                        return ask("preset", {{"version", 4}, {"monitor", state.value("monitor")}, {"live", live}});
                    }, {}};
    };
    rows.push_back({"preset version 4, a source mute changed", {}, {presetV4(false), presetV4(true)}, 0, nullptr});
    auto kept = std::make_shared<QJsonObject>();
    rows.push_back({"preset version 5, another document", {},
                    {Step{[this, kept] {
                         *kept = state.value("session").toObject();
                         QJsonObject other = *kept;
                         QJsonArray channels = other.value("channels").toArray();
                         for (qsizetype i = 0; i < channels.size(); ++i) {
                             QJsonObject channel = channels.at(i).toObject();
                             if (channel.value("id") == QJsonValue("channel-mic")) {
                                 channel.insert("gainDb", -3.0);
                                 channel.insert("id", "channel-voice");
                             }
                             channels.replace(i, channel);
                         }
                         other.insert("channels", channels);
                         QJsonArray sends = other.value("sends").toArray();
                         for (qsizetype i = 0; i < sends.size(); ++i) {
                             QJsonObject send = sends.at(i).toObject();
                             if (send.value("channelId") == QJsonValue("channel-mic")) {
                                 send.insert("channelId", "channel-voice");
                                 send.insert("id", send.value("id").toString() + "-voice");
                             }
                             sends.replace(i, send);
                         }
                         other.insert("sends", sends);
                         return ask("preset", {{"version", 5}, {"session", other}});
                     }, {}},
                     Step{[this, kept] { return ask("preset", {{"version", 5}, {"session", *kept}}); }, {}}},
                    0, nullptr});
    for (const char *name : {"singing", "chat", "gaming", "sales", "radio"})
        rows.push_back({name, {}, {scene(name), scene("workspace")}, 2, nullptr});
    rows.push_back({"VST3 add", {}, {Step{[&] { return edit("effect.add", {{"ownerType", "mix"}, {"ownerId", "mix-monitor"}, {"item", vst3}}); },
                                        instanceIs("ready")}},
                    0, nullptr});
    rows.push_back({"VST3 commit", {}, {monitorExcludes({"source-system"}), monitorExcludes({})}, 0, nullptr});
    rows.push_back({"worker stopped for 50 ms", {},
                    {Step{[this] {
                              const qint64 pid = instanceEntry(state, kVst3).value("workerPid").toInteger();
                              if (pid <= 0 || ::kill(pid_t(pid), SIGSTOP) != 0)
                                  return QJsonObject{{"ok", false}, {"error", "no worker to stop"}};
                              QThread::msleep(50);
                              ::kill(pid_t(pid), SIGCONT);
                              return QJsonObject{{"ok", true}};
                          }, instanceIs("ready")}},
                    0, nullptr});
    rows.push_back({"VST3 remove", {},
                    {Step{[&] { return edit("effect.remove", {{"ownerType", "mix"}, {"ownerId", "mix-monitor"}, {"id", kVst3}}); },
                          [](const QJsonObject &s) { return instanceEntry(s, kVst3).isEmpty(); }}},
                    0, nullptr});
    // Two scenes that each hold their own instance of the table's plug-in: "workspace" on the monitor mix,
    // "chat" on the microphone (heard on both outputs). A switch first reads the playing instance's state (its
    // worker holds its audio meanwhile), then tears it down and prepares the other; a save reads it too.
    auto addTo = [&](const char *ownerType, const char *ownerId, const char *id) {
        QJsonObject item = vst3;
        item.insert("id", id);
        return Step{[this, ownerType, ownerId, item] {
                        return edit("effect.add", {{"ownerType", ownerType}, {"ownerId", ownerId}, {"item", item}});
                    }, [id](const QJsonObject &s) { return instanceEntry(s, id).value("status") == "ready"; }};
    };
    // The switch is done once the scene's own instance (if any) is ready.
    auto sceneHolding = [this](const char *name, const char *id) {
        return Step{[this, name] { return ask("scene", {{"name", name}}); },
                    [name, id](const QJsonObject &s) {
                        return s.value("scene") == QLatin1String(name)
                               && (!id || instanceEntry(s, id).value("status") == "ready");
                    },
                    std::size_t(kRate)};
    };
    const Step sceneSave{[this] { return ask("sceneSave", {}); }, {}};
    rows.push_back({"VST3 scenes: chat and back",
                    {addTo("mix", "mix-monitor", "scene-vst3-workspace"), sceneSave, sceneHolding("chat", nullptr),
                     addTo("channel", "channel-mic", "scene-vst3-chat"), sceneSave,
                     sceneHolding("workspace", "scene-vst3-workspace")},
                    {sceneHolding("chat", "scene-vst3-chat"), sceneHolding("workspace", "scene-vst3-workspace")},
                    2, nullptr});
    rows.push_back({"VST3 scene save", {}, {sceneSave}, 0, nullptr});
    // A send from a channel whose chain holds the plug-in: the live mix's other routes wait for its latency
    // from then on, and no longer once it is gone. Then the same with the plug-in on the live mix as well.
    const QJsonObject vst3Send{{"id", "send-vst3-live"}, {"channelId", "channel-vst3"}, {"mixId", "mix-live"}};
    rows.push_back({"send add from a channel with a VST3",
                    {editStep("channel.add", {{"item", QJsonObject{{"id", "channel-vst3"}, {"name", "VST3"}, {"sourceIds", QJsonArray{}}}}}),
                     addTo("channel", "channel-vst3", "send-vst3-effect")},
                    {editStep("send.add", {{"item", vst3Send}})}, 0, nullptr});
    rows.push_back({"send remove from a channel with a VST3", {}, {editStep("send.remove", {{"id", "send-vst3-live"}})}, 0, nullptr});
    rows.push_back({"send add from a channel with a VST3 into a mix with one",
                    {addTo("mix", "mix-live", "mix-vst3-effect")}, {editStep("send.add", {{"item", vst3Send}})}, 0, nullptr});
    rows.push_back({"send remove from a channel with a VST3 out of a mix with one", {},
                    {editStep("send.remove", {{"id", "send-vst3-live"}})}, 0, nullptr});

    auto run = [&](const Step &step, const std::string &what) {
        const QJsonObject ack = step.request();
        ASSERT_TRUE(ack.value("ok").toBool()) << what << ": " << qPrintable(ack.value("error").toString());
        if (step.done)
            ASSERT_TRUE(waitForState(step.done, 20000)) << what << " is done";
        play(step.thenFrames);
    };

    play(kRate / 2); // the start's own priming and fades are behind us
    const bool sine = GetParam() == Signal::Sine;
    std::vector<std::string> pendingReport;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (const Step &step : row.prepare)
            run(step, std::string(row.name) + " (prepared)");
        if (HasFatalFailure())
            return;
        followState(300); // the counters as of the window's start
        const QJsonObject before = state;
        // The recordings are written in device buffers: the window opens 50 ms before what they held, so that
        // a cut at the first request is seen whole, with its edges.
        const std::size_t lead = kRate / 20;
        const std::size_t monitorFrom = std::max(recordedFrames(monitorWav), lead) - lead;
        const std::size_t liveFrom = std::max(recordedFrames(liveWav), lead) - lead;
        for (const Step &step : row.steps)
            run(step, row.name);
        if (HasFatalFailure())
            return;
        play(kRate * 3 / 4 - kRate * 3 / 10);
        followState(300);

        std::string line = std::string(row.name) + ":";
        for (const auto &[output, wav, from] : {std::tuple{"monitor", monitorWav, monitorFrom}, std::tuple{"live", liveWav, liveFrom}}) {
            const std::vector<float> x = leftFrom(wav, from);
            Heard heard;
            heard.frames = x.size();
            heard.dropouts = dropoutsBetween(dropoutsSoFar(before, output), dropoutsSoFar(state, output));
            heard.starved = heard.dropouts > 0;
            if (sine) {
                const hs::SineJudgement j = hs::judgeSine(x, kHz);
                heard.runs = j.zeroRuns;
                heard.steps = j.steps;
                heard.worst = j.worst;
            } else {
                heard.runs = hs::judgeSpeech(x).zeroRuns;
            }
            const std::string account = describe(heard);
            line += std::string(" ") + (output == std::string("live") ? "Parv" : "headphones") + " " + account + ";";
            RecordProperty(std::string(row.name) + " " + output, account);
            EXPECT_GE(heard.frames, std::size_t(kRate / 2)) << output << " recorded the row";
            const std::string fault = verdict(heard, row.fadedGaps);
            if (!row.pending)
                EXPECT_TRUE(fault.empty()) << output << ": " << fault << "; " << account;
            else if (fault.empty())
                line += " (passes)";
        }
        std::cout << "[ row      ] " << line << (row.pending ? std::string(" pending: ") + row.pending : "") << std::endl;
        if (row.pending)
            pendingReport.push_back(line + " [" + row.pending + "]");
    }
    if (!pendingReport.empty() && !HasFailure()) {
        std::string text;
        for (const std::string &line : pendingReport)
            text += "\n  " + line;
        GTEST_SKIP() << pendingReport.size() << " rows wait for their fix:" << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, LiveChangeSound, ::testing::Values(Signal::Sine, Signal::Speech),
                         [](const ::testing::TestParamInfo<Signal> &info) {
                             return info.param == Signal::Sine ? std::string("Sine") : std::string("Speech");
                         });
