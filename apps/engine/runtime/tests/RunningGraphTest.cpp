// The session document, the bindings and the settings reaching a running audio host on the simulated default
// machine. The host is built and started as a device start builds it, then installed as the runtime's audio
// host; the microphone plays a steady tone, the speakers play the monitor mix and "Parv" the live mix, and
// what both outputs receive is measured block by block. The machine runs on the manual clock, stepped block by
// block with the host's tick, so every judgement is exact; only the host's count of a late microphone, whose
// subject is real time itself, runs on the wall clock.

#include "runtime/tests/RunningEngine.h"

#include "audio/tests/StepDetector.h"

#include "base/LiveDevice.h"
#include "audio/WasapiAudio.h"
#include "devices/DeviceInventory.h"
#include "audio/RunSafety.h"
#include "media/MediaDevices.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "session/DocumentItems.h"
#include "session/SessionModel.h"
#include "session/tests/QtPrinters.h"
#include "sources/LoopbackCapture.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>

using namespace parv;
using namespace parv::engine;
using namespace parv::testing::hostsound;
using namespace std::chrono_literals;

namespace {

namespace sim = parv::platform::sim;

constexpr std::size_t kBlock = 120; // the producer's smallest block

using parv::testing::RunningRuntime;

QJsonObject output(const QString &id, const QString &mix, const char *uid)
{
    return RunningRuntime::output(id, mix, uid);
}

QJsonArray bothOutputs()
{
    return RunningRuntime::bothOutputs();
}

// Level of the loudest and of the quietest block of the left channel, in dBFS RMS.
struct Blocks {
    std::size_t count = 0;
    std::size_t loud = 0; // blocks above -30 dBFS
    double quietestDb = -300;
    double loudestDb = -300;
    double levelDb = -300; // of the whole recording
};

Blocks blocks(const std::vector<float> &interleaved)
{
    const std::vector<float> left = channel(interleaved, 2, 0);
    Blocks b;
    b.quietestDb = 300;
    for (std::size_t at = 0; at + kBlock <= left.size(); at += kBlock, ++b.count) {
        const double db = 10 * std::log10(energy(left.data() + at, kBlock) / kBlock + 1e-30);
        b.loud += db > -30 ? 1 : 0;
        b.quietestDb = std::min(b.quietestDb, db);
        b.loudestDb = std::max(b.loudestDb, db);
    }
    if (b.count > 0)
        b.levelDb = 10 * std::log10(energy(left.data(), b.count * kBlock) / double(b.count * kBlock) + 1e-30);
    return b;
}

// The sum of every number under key anywhere in the host's status.
double counted(const QJsonValue &value, QStringView key)
{
    double total = 0;
    if (value.isArray())
        for (const QJsonValue &element : value.toArray())
            total += counted(element, key);
    if (!value.isObject())
        return total;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == key)
            total += it.value().isString() ? it.value().toString().toDouble() : it.value().toDouble();
        else
            total += counted(it.value(), key);
    }
    return total;
}

// The counters that say the machine cut the sound: frames the outputs asked for and did not get, frames the
// microphone had not delivered when the producer read them (its device thread ran late: the gap reaches every
// mix), samples the microphone's clock skipped, backlogs an output dropped, and the producer's resets and
// wake-ups a period late.
constexpr const char16_t *kCutCounters[] = {u"outputUnderrunFrames", u"underrunFrames", u"missingNativeSamples",
                                            u"droppedFrames", u"catchupResets", u"wakesOverPeriodLate"};

// The cut counters that moved between two statuses, as "name +count".
QString cutsBetween(const QJsonValue &before, const QJsonValue &after)
{
    QStringList moved;
    for (const char16_t *key : kCutCounters) {
        const double grown = counted(after, QStringView(key)) - counted(before, QStringView(key));
        if (grown > 0)
            moved << QStringLiteral("%1 +%2").arg(QStringView(key)).arg(grown);
    }
    return moved.join(QStringLiteral(", "));
}

// The tone plays: every block carries it.
bool heard(const Blocks &b)
{
    return b.count > 0 && b.loud == b.count;
}

// The left channel's largest sample step against the 440 Hz tone's own, the residual
// |x[n+1] - 2 cos(w) x[n] + x[n-1]| as a share of the tone's step 2 sin(w / 2) at the loudest sample's amplitude.
struct Steps {
    std::size_t frames = 0;
    double amplitude = 0;
    double worstShare = 0;
};

Steps steps(const std::vector<float> &interleaved)
{
    const double w = 2.0 * M_PI * 440.0 / 48000.0;
    const std::vector<float> left = channel(interleaved, 2, 0);
    Steps s;
    s.frames = left.size();
    double worst = 0;
    for (float x : left)
        s.amplitude = std::max(s.amplitude, double(std::abs(x)));
    for (std::size_t n = 1; n + 1 < left.size(); ++n)
        worst = std::max(worst, std::abs(double(left[n + 1]) - 2 * std::cos(w) * left[n] + left[n - 1]));
    s.worstShare = s.amplitude > 0 ? worst / (2 * std::sin(w / 2) * s.amplitude) : 0;
    return s;
}

// Nothing plays at all (a device no longer played records nothing).
bool silent(const Blocks &b)
{
    return b.loudestDb < -90;
}

// The engine and both outputs' recordings: on the manual clock, stepped one producer block at a time (time
// passes only as a test steps it), or on the wall clock with the devices on their own threads.
class RunningGraphWorld : public ::testing::Test {
protected:
    using Clock = parv::testing::RunningEngine::Clock;
    explicit RunningGraphWorld(Clock clock) : running(clock) {}

    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(running.playTone(440, error)) << qPrintable(error);

        running.start();
        ASSERT_FALSE(HasFatalFailure());
        speakers = sim::deviceId(QString::fromLatin1(kSpeakersUid));
        std::function<void()> step;
        if (running.manual)
            step = [this] { running.manual->step(); };
        ASSERT_TRUE(listener.emplace().open(error, step)) << qPrintable(error);
        if (running.manual)
            running.manual->listen(&*listener);
        pollFor(1000ms);
        takeBoth();
    }
    void TearDown() override
    {
        // The live device's consumer goes before the machine it reads is loaded afresh.
        if (running.manual) {
            running.manual->listen(nullptr);
            EXPECT_EQ(running.manual->overshootNs(), 0) << "the clock moved behind the steps";
        }
        listener.reset();
    }

    static std::uint64_t framesOf(std::chrono::milliseconds time) { return std::uint64_t(time.count()) * 48; }
    // Lets `time` pass, draining the host after every block (every 10 ms on the wall clock) as the runtime's
    // main thread does.
    void pollFor(std::chrono::milliseconds time)
    {
        if (running.manual) {
            running.manual->advance(framesOf(time), [this] { host->poll(meters); });
            return;
        }
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            host->poll(meters);
            std::this_thread::sleep_for(10ms);
        }
    }
    // What the speakers and "Parv" received since the last take.
    std::pair<std::vector<float>, std::vector<float>> takeBoth()
    {
        return {sim::takeRecorded(speakers), listener->take()};
    }
    bool faultLatched() const { return runtime->coreState().runSafety->state().faultLatched(); }

    parv::testing::RunningEngine running;
    std::unique_ptr<Runtime> &runtime = running.runtime;
    std::shared_ptr<WasapiAudio> &host = running.host;
    WasapiAudio::MeterFrame meters{};
    AudioObjectID speakers = 0;
    std::optional<LiveListener> listener;
};

// What the engine renders, judged exactly on the manual clock.
class RunningGraph : public RunningGraphWorld {
protected:
    RunningGraph() : RunningGraphWorld(Clock::Manual) {}
    ManualMachine &machine() { return *running.manual; }
};

// What real time itself does to the engine, on the wall clock.
class RunningGraphRealtime : public RunningGraphWorld {
protected:
    RunningGraphRealtime() : RunningGraphWorld(Clock::Wall) {}
};

} // namespace

TEST_F(RunningGraph, SessionEditsHandTheGraphOverWithoutASilentBlock)
{
    SessionState &session = runtime->sessionState();
    const QJsonObject original = session.model.document();
    QJsonObject withGain = original;
    QJsonArray channels = withGain.value("channels").toArray();
    QJsonObject music = channels.at(1).toObject();
    music.insert("effects", QJsonArray{makeEffect("music-gain", "gain")});
    channels.replace(1, music);
    withGain.insert("channels", channels);

    const QJsonObject statusBefore = host->status();
    pollFor(200ms);
    const auto [monitorBefore, liveBefore] = takeBoth();
    for (int edit = 0; edit < 6; ++edit) {
        SCOPED_TRACE(edit);
        SessionModel candidate;
        QString error;
        ASSERT_TRUE(candidate.load(edit % 2 == 0 ? withGain : original, error)) << qPrintable(error);
        const std::uint64_t revision = session.revision;
        const std::uint64_t epoch = host->comparisonFormalEpoch();
        ASSERT_TRUE(runtime->configureSession(candidate, error, false, true, false, {}, false, false))
            << qPrintable(error);
        EXPECT_EQ(session.revision, revision + 1);
        // A new graph was installed, and the runtime recorded the host's epoch of it.
        EXPECT_NE(host->comparisonFormalEpoch(), epoch);
        EXPECT_EQ(session.comparisonEpoch, host->comparisonFormalEpoch());
        EXPECT_EQ(session.graphHost.lock(), host);
        pollFor(200ms);
    }
    const auto [monitor, live] = takeBoth();
    EXPECT_EQ(cutsBetween(statusBefore, host->status()), QString());
    for (const auto &[name, recorded, before] : {std::tuple{"speakers", &monitor, &monitorBefore},
                                                 std::tuple{"Parv", &live, &liveBefore}}) {
        const Blocks recordedBlocks = blocks(*recorded);
        EXPECT_GT(recordedBlocks.count, 48000u / kBlock) << name;
        EXPECT_GT(recordedBlocks.loudestDb, -30) << name;
        // The tone never drops out while graphs are handed over, nor steps: the same tone crossfades into itself,
        // at the level it had (the edits touch the silent music channel alone).
        EXPECT_GT(recordedBlocks.quietestDb, recordedBlocks.loudestDb - 20) << name;
        const SineJudgement judged = judgeSine(channel(*recorded, 2, 0), 440);
        EXPECT_TRUE(judged.clean()) << name << ": " << describe(judged);
        EXPECT_NEAR(recordedBlocks.levelDb, blocks(*before).levelDb, 0.05) << name;
    }
    EXPECT_FALSE(faultLatched());
    EXPECT_TRUE(host->running());
}

// An effect added to and removed from the microphone's channel as the user edits it: each removal is
// committed with both mixes listed for their history, and both play on. The outputs are never primed again
// by an edit: a priming count that moves names a flush.
TEST_F(RunningGraph, EffectEditsOnTheMicrophoneNeverPrimeTheOutputsAgain)
{
    const QJsonObject statusBefore = host->status();
    const double primedBefore = counted(statusBefore, u"outputPrimingSilentFrames");
    for (int edit = 0; edit < 3; ++edit) {
        SCOPED_TRACE(edit);
        const QString id = QStringLiteral("mic-gain-%1").arg(edit);
        QJsonObject gain = makeEffect(id, "gain");
        gain.insert("parameters", QJsonObject{{"gainDb", -6}});
        QJsonObject answer = runtime->sessionCommand(
            "sessionEdit", QJsonObject{{"action", "effect.add"}, {"ownerType", "channel"}, {"ownerId", "channel-mic"},
                                       {"item", gain}});
        ASSERT_TRUE(answer.value("ok").toBool()) << qPrintable(answer.value("error").toString());
        pollFor(200ms);
        answer = runtime->sessionCommand("sessionEdit", QJsonObject{{"action", "effect.remove"},
                                                                    {"ownerType", "channel"},
                                                                    {"ownerId", "channel-mic"},
                                                                    {"id", id}});
        ASSERT_TRUE(answer.value("ok").toBool()) << qPrintable(answer.value("error").toString());
        ASSERT_FALSE(answer.contains("pendingPluginCapture"));
        pollFor(200ms);
    }
    const auto [monitor, live] = takeBoth();
    for (const auto &[name, recorded] : {std::pair{"speakers", blocks(monitor)}, std::pair{"Parv", blocks(live)}}) {
        EXPECT_GT(recorded.count, 48000u / kBlock) << name;
        EXPECT_TRUE(heard(recorded)) << name;
    }
    EXPECT_EQ(cutsBetween(statusBefore, host->status()), QString());
    EXPECT_EQ(counted(host->status(), u"outputPrimingSilentFrames"), primedBefore);
    EXPECT_FALSE(faultLatched());
    EXPECT_TRUE(host->running());
}

TEST_F(RunningGraph, OutputBindingChangesReachTheHost)
{
    CoreState &core = runtime->coreState();
    QString error;
    const quint64 revision = core.routingRevision;

    // The monitor binding goes: the speakers fall silent, "Parv" plays on.
    const QJsonArray liveOnly{output("binding-live", "mix-live", kLiveUid)};
    ASSERT_TRUE(runtime->configureBindings(liveOnly, error, nullptr, QString())) << qPrintable(error);
    EXPECT_EQ(core.savedOutputBindings, liveOnly);
    EXPECT_EQ(core.appliedOutputBindings, liveOnly);
    EXPECT_GT(core.routingRevision, revision);
    pollFor(300ms);
    takeBoth();
    pollFor(500ms);
    auto [monitor, live] = takeBoth();
    EXPECT_TRUE(silent(blocks(monitor)));
    EXPECT_TRUE(heard(blocks(live)));

    // Back again.
    ASSERT_TRUE(runtime->configureBindings(bothOutputs(), error, nullptr, QString())) << qPrintable(error);
    pollFor(300ms);
    takeBoth();
    pollFor(500ms);
    std::tie(monitor, live) = takeBoth();
    EXPECT_TRUE(heard(blocks(monitor)));
    EXPECT_TRUE(heard(blocks(live)));
    EXPECT_FALSE(faultLatched());
}

// An output binding removed while the tone plays ends that output by a fade into silence, its device is no
// longer played once the fade is out, and the binding added back fades the tone in again; the other outputs
// play on untouched. Some removals are followed at once by the host's poll, which retires the old plan before
// the device has run a cycle since: the device must still play its fade before it closes.
TEST_F(RunningGraph, AnOutputBindingRemovedWhileTheTonePlaysFadesOutAndBackIn)
{
    constexpr const char *kHeadphonesUid = "BuiltInHeadphoneOutputDevice";
    const AudioObjectID headphones = sim::deviceId(QString::fromLatin1(kHeadphonesUid));
    QJsonArray withHeadphones = bothOutputs();
    withHeadphones.append(output("binding-phones", "mix-live", kHeadphonesUid));
    const QJsonArray liveOnly{output("binding-live", "mix-live", kLiveUid)};
    const QJsonArray monitorOnly{output("binding-monitor", "mix-monitor", kSpeakersUid)};
    enum Output { Speakers, Live, Headphones };
    struct Row {
        const char *name;
        QJsonArray with, without;
        Output removed;
        bool pollAtOnce;
    };
    const Row rows[] = {
        {"the monitor on the speakers", bothOutputs(), liveOnly, Speakers, false},
        {"the monitor on the speakers, retired at once", bothOutputs(), liveOnly, Speakers, true},
        {"the live mix on \"Parv\"", bothOutputs(), monitorOnly, Live, false},
        {"the live mix on \"Parv\", retired at once", bothOutputs(), monitorOnly, Live, true},
        {"a second output of the live mix on the headphones", withHeadphones, bothOutputs(), Headphones, false},
        {"a second output of the live mix on the headphones, retired at once", withHeadphones, bothOutputs(),
         Headphones, true},
    };
    const char *names[] = {"speakers", "Parv", "headphones"};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QString error;
        ASSERT_TRUE(runtime->configureBindings(row.with, error, nullptr, QString())) << qPrintable(error);
        pollFor(400ms);
        std::vector<float> recorded[3];
        const auto take = [&] {
            const auto [monitor, live] = takeBoth();
            const std::vector<float> taken[] = {monitor, live, sim::takeRecorded(headphones)};
            for (int at = 0; at < 3; ++at)
                recorded[at].insert(recorded[at].end(), taken[at].begin(), taken[at].end());
        };
        take();
        for (std::vector<float> &x : recorded)
            x.clear();
        pollFor(100ms);

        ASSERT_TRUE(runtime->configureBindings(row.without, error, nullptr, QString())) << qPrintable(error);
        if (row.pollAtOnce)
            host->poll(meters);
        pollFor(300ms);
        take();
        // Once the fade is out nothing more of the tone is heard there: a device is no longer played.
        pollFor(100ms);
        const auto [monitorAway, liveAway] = takeBoth();
        const std::vector<float> away[] = {monitorAway, liveAway, sim::takeRecorded(headphones)};
        EXPECT_TRUE(row.removed == Live ? silent(blocks(away[Live])) : away[row.removed].empty())
            << names[row.removed] << ": " << away[row.removed].size() / 2 << " frames played";
        for (int other = 0; other < 3; ++other)
            if (other != row.removed)
                recorded[other].insert(recorded[other].end(), away[other].begin(), away[other].end());

        ASSERT_TRUE(runtime->configureBindings(row.with, error, nullptr, QString())) << qPrintable(error);
        pollFor(300ms);
        take();

        for (int at = 0; at < 3; ++at) {
            if (recorded[at].empty() && at == Headphones && row.removed != Headphones)
                continue; // not bound in this row
            SCOPED_TRACE(names[at]);
            const std::vector<float> left = channel(recorded[at], 2, 0);
            const SineJudgement judged = judgeSine(left, 440);
            if (at != row.removed) {
                EXPECT_TRUE(judged.clean()) << "plays on: " << describe(judged);
                continue;
            }
            // Out by a fade, silent while unbound, in by a fade: one gap, faded at both edges, and no step.
            EXPECT_TRUE(judged.steps.empty()) << describe(judged);
            ASSERT_EQ(judged.zeroRuns.size(), 1u) << describe(judged);
            EXPECT_FALSE(judged.zeroRuns[0].hardEdged()) << describe(judged);
            EXPECT_GT(judged.zeroRuns[0].at, framesOf(90ms)) << "heard until the removal: " << describe(judged);
            EXPECT_GT(judged.zeroRuns[0].length, 480u) << describe(judged);
            EXPECT_TRUE(heard(blocks(std::vector<float>(recorded[at].end() - 2 * framesOf(200ms), recorded[at].end()))))
                << "back again";
        }
    }
    EXPECT_FALSE(faultLatched());
    EXPECT_TRUE(host->running());
}

TEST_F(RunningGraph, VirtualSlotBindingIsRefusedWithAudioAndRoutingUnchanged)
{
    CoreState &core = runtime->coreState();
    const QJsonArray saved = core.savedOutputBindings;
    const QJsonArray applied = core.appliedOutputBindings;
    const quint64 revision = core.routingRevision;
    QJsonArray withSlot = bothOutputs();
    withSlot.append(QJsonObject{{"id", "binding-slot"}, {"mixId", "mix-live"}, {"endpointId", "parv-endpoint:live"},
                                {"left", 0}, {"right", 1}});
    QString error;
    EXPECT_FALSE(runtime->configureBindings(withSlot, error, nullptr, QString()));
    EXPECT_EQ(error, "此平台未提供虚拟端点传输");
    EXPECT_EQ(core.savedOutputBindings, saved);
    EXPECT_EQ(core.appliedOutputBindings, applied);
    EXPECT_EQ(core.routingRevision, revision);
    EXPECT_TRUE(core.statusError.isEmpty()) << qPrintable(core.statusError);
    EXPECT_FALSE(faultLatched());
    EXPECT_TRUE(core.running);
    EXPECT_EQ(core.audioHost, host);
    EXPECT_TRUE(host->running());
    pollFor(300ms);
    auto [monitor, live] = takeBoth();
    EXPECT_TRUE(heard(blocks(monitor)));
    EXPECT_TRUE(heard(blocks(live)));

    // A slot binding saved while audio was stopped is kept, unplayed, when the routing is applied again.
    core.running = false;
    ASSERT_TRUE(runtime->configureBindings(withSlot, error, nullptr, QString())) << qPrintable(error);
    core.running = true;
    ASSERT_TRUE(runtime->configureBindings(withSlot, error, nullptr, QString())) << qPrintable(error);
    EXPECT_EQ(core.savedOutputBindings, withSlot);
    EXPECT_EQ(core.virtualSlotMixes, (std::array<std::uint64_t, 5>{}));
    EXPECT_FALSE(core.liveSlotBound);
    EXPECT_FALSE(faultLatched());
    pollFor(300ms);
    takeBoth();
    pollFor(300ms);
    std::tie(monitor, live) = takeBoth();
    EXPECT_TRUE(heard(blocks(monitor)));
    EXPECT_TRUE(heard(blocks(live)));
}

TEST_F(RunningGraph, SettingsReachTheRunningHost)
{
    CoreState &core = runtime->coreState();
    struct Row {
        const char *name;
        std::function<void(Settings &)> change;
        bool monitorHeard, liveHeard;
    };
    const Row rows[] = {
        {"the microphone muted", [](Settings &s) { s.micMuted = true; }, false, false},
        {"the microphone back", [](Settings &s) { s.micMuted = false; }, true, true},
        {"the outputs muted", [](Settings &s) { s.outputMuted = true; }, false, false},
        {"the outputs back", [](Settings &s) { s.outputMuted = false; }, true, true},
        {"the live limiter looks ahead", [](Settings &s) { s.live.voice.limiterTruePeak = true; }, true, true},
        {"the monitor limiter looks ahead", [](Settings &s) { s.monitor.voice.limiterTruePeak = true; }, true, true},
    };
    const QJsonObject statusBefore = host->status();
    // The steady tone's level on each output before any change: where every row that plays it stands again.
    pollFor(400ms);
    const auto [monitorBefore, liveBefore] = takeBoth();
    const double levelBefore[] = {blocks(monitorBefore).levelDb, blocks(liveBefore).levelDb};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Settings next = core.settings;
        row.change(next);
        QString error;
        ASSERT_TRUE(runtime->configureSettings(next, error, false)) << qPrintable(error);
        EXPECT_EQ(core.settings.micMuted, next.micMuted);
        EXPECT_EQ(core.settings.outputMuted, next.outputMuted);
        EXPECT_EQ(core.settings.live.voice.limiterTruePeak, next.live.voice.limiterTruePeak);
        pollFor(300ms);
        takeBoth();
        // One window is judged, once the change has settled.
        pollFor(400ms);
        const auto [monitorRecorded, liveRecorded] = takeBoth();
        const struct {
            const char *name;
            Blocks recorded;
            bool heardThere;
            double levelBefore;
        } outputs[] = {{"monitor", blocks(monitorRecorded), row.monitorHeard, levelBefore[0]},
                       {"live", blocks(liveRecorded), row.liveHeard, levelBefore[1]}};
        for (const auto &out : outputs) {
            EXPECT_TRUE(out.heardThere ? heard(out.recorded) : silent(out.recorded))
                << out.name << (out.heardThere ? " heard; " : " silent; ") << out.recorded.loud << " of "
                << out.recorded.count << " blocks loud, " << out.recorded.quietestDb << " to "
                << out.recorded.loudestDb << " dB";
            if (out.heardThere)
                EXPECT_NEAR(out.recorded.levelDb, out.levelBefore, 0.05) << out.name;
        }
    }
    EXPECT_EQ(cutsBetween(statusBefore, host->status()), QString());
    EXPECT_FALSE(faultLatched());
    EXPECT_TRUE(host->running());
}

TEST_F(RunningGraph, RestartedClipWithTheSameSendsKeepsTheRunningGraph)
{
    CoreState &core = runtime->coreState();
    QString error;
    Runtime::EffectRoutes routes;
    routes[0].active = true;
    routes[0].generation = 1;
    routes[0].controls = {{"monitor", 1}, {"live", 1}};
    const std::uint64_t first = host->comparisonFormalEpoch();
    ASSERT_TRUE(runtime->configureEffectRoutes(routes, error, {})) << qPrintable(error);
    const std::uint64_t wiredEpoch = host->comparisonFormalEpoch();
    EXPECT_NE(wiredEpoch, first);
    // A rebuilt graph carries nothing across: the next document change hands over no proof.
    EXPECT_EQ(runtime->sessionState().comparisonEpoch, 0u);
    const Runtime::EffectRoute wired = core.effectRoutes[0];
    ASSERT_NE(wired.source, 0u);
    ASSERT_EQ(wired.sends.size(), 2u);

    // The clip restarts on its slot with the same sends while its tail was being watched.
    core.effectRoutes[0].releaseFrame = 1000;
    core.effectRoutes[0].quietFrame = 2000;
    Runtime::EffectRoutes restart;
    restart[0].active = true;
    restart[0].generation = 2;
    restart[0].controls = wired.controls;
    ASSERT_TRUE(runtime->configureEffectRoutes(restart, error, {})) << qPrintable(error);
    EXPECT_EQ(host->comparisonFormalEpoch(), wiredEpoch) << "no graph may be prepared";
    const Runtime::EffectRoute &kept = core.effectRoutes[0];
    EXPECT_EQ(kept.generation, 2u);
    EXPECT_EQ(kept.source, wired.source);
    EXPECT_EQ(kept.channels, wired.channels);
    EXPECT_EQ(kept.sends, wired.sends);
    EXPECT_EQ(kept.tailFrames, wired.tailFrames);
    EXPECT_EQ(kept.releaseFrame, 0u);
    EXPECT_EQ(kept.quietFrame, 0u);

    // Anything else rebuilds the graph.
    struct Row {
        const char *name;
        std::function<void(Runtime::EffectRoutes &)> change;
        bool retire;
        bool running;
    };
    const Row rows[] = {
        {"the send levels change", [](Runtime::EffectRoutes &r) { r[0].controls = {{"monitor", 0.5}, {"live", 1}}; },
         false, true},
        {"another slot becomes active",
         [](Runtime::EffectRoutes &r) {
             r[3].active = true;
             r[3].controls = {{"monitor", 1}, {"live", 1}};
         },
         false, true},
        {"a slot's source retires", [](Runtime::EffectRoutes &) {}, true, true},
        {"audio is not running", [](Runtime::EffectRoutes &) {}, false, false},
        {"every slot released", [](Runtime::EffectRoutes &r) { r = {}; }, false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Runtime::EffectRoutes next = core.effectRoutes;
        row.change(next);
        const std::uint64_t before = host->comparisonFormalEpoch();
        const std::vector<std::uint64_t> retired =
            row.retire ? std::vector<std::uint64_t>{core.effectRoutes[0].source} : std::vector<std::uint64_t>{};
        core.running = row.running;
        ASSERT_TRUE(runtime->configureEffectRoutes(next, error, retired)) << qPrintable(error);
        core.running = true;
        EXPECT_NE(host->comparisonFormalEpoch(), before);
    }
    EXPECT_EQ(core.effectRoutes, Runtime::EffectRoutes{});
    EXPECT_FALSE(faultLatched());
    pollFor(300ms);
    const auto [monitor, live] = takeBoth();
    EXPECT_TRUE(heard(blocks(monitor)));
    EXPECT_TRUE(heard(blocks(live)));
}

// A clip that ended leaves its slot's copy running until it has rung out and stayed quiet; the native poll then
// retires it and the graph is rebuilt without it, while the microphone goes on playing.
TEST_F(RunningGraph, EndedClipRetiresThroughTheNativePollOnceRungOut)
{
    CoreState &core = runtime->coreState();
    QString error;
    Runtime::EffectRoutes routes;
    routes[5].active = true;
    routes[5].generation = 1;
    routes[5].controls = {{"monitor", 1}, {"live", 1}};
    ASSERT_TRUE(runtime->configureEffectRoutes(routes, error, {})) << qPrintable(error);
    ASSERT_NE(core.effectRoutes[5].source, 0u);
    ASSERT_FALSE(core.effectVoices[5].active); // its clip has ended
    const std::uint64_t wiredEpoch = host->comparisonFormalEpoch();
    const std::uint64_t ringFrames = core.effectRoutes[5].tailFrames;
    ASSERT_GT(ringFrames, 24000u);

    // The runtime's native poll after every block, as its timer would, until done or `time` passed.
    auto pollNativeFor = [this](std::chrono::milliseconds time, auto done) {
        for (std::uint64_t frames = 0; frames < framesOf(time) && !done(); frames += ManualMachine::kStepFrames) {
            machine().step();
            runtime->pollNative();
        }
        return done();
    };
    // Well inside its tail: watched, not retired.
    pollNativeFor(300ms, [] { return false; });
    EXPECT_TRUE(core.effectRoutes[5].active);
    EXPECT_NE(core.effectRoutes[5].releaseFrame, 0u) << "the tail is being watched";
    EXPECT_EQ(host->comparisonFormalEpoch(), wiredEpoch);

    ASSERT_TRUE(pollNativeFor(5000ms, [&] { return !core.effectRoutes[5].active; }));
    EXPECT_EQ(core.effectRoutes, Runtime::EffectRoutes{});
    EXPECT_NE(host->comparisonFormalEpoch(), wiredEpoch) << "the graph is rebuilt without the copy";
    EXPECT_FALSE(faultLatched());
    EXPECT_TRUE(core.running);
    takeBoth();
    pollNativeFor(300ms, [] { return false; });
    const auto [monitor, live] = takeBoth();
    EXPECT_TRUE(heard(blocks(monitor)));
    EXPECT_TRUE(heard(blocks(live)));
}

// Muting and unmuting the microphone's channel reaches the running graph as a gain plan (no new graph) and
// glides: no sample step of the tone beyond a small share of its own step on either output, and no cut.
TEST_F(RunningGraph, ChannelMutesGlideWithoutARebuild)
{
    const QJsonObject statusBefore = host->status();
    const std::uint64_t epoch = host->comparisonFormalEpoch();
    for (int edit = 0; edit < 4; ++edit) {
        SCOPED_TRACE(edit);
        const QJsonObject patch{{"muted", edit % 2 == 0}};
        const QJsonObject answer = runtime->sessionCommand(
            "sessionEdit", {{"action", "channel.update"}, {"id", "channel-mic"}, {"patch", patch}});
        ASSERT_TRUE(answer.value("ok").toBool()) << qPrintable(answer.value("error").toString());
        EXPECT_EQ(host->comparisonFormalEpoch(), epoch);
        pollFor(300ms);
    }
    const auto [monitor, live] = takeBoth();
    EXPECT_EQ(cutsBetween(statusBefore, host->status()), QString());
    for (const auto &[name, recorded] : {std::pair{"speakers", &monitor}, std::pair{"Parv", &live}}) {
        const Steps recordedSteps = steps(*recorded);
        ASSERT_GT(recordedSteps.frames, 48000u) << name;
        ASSERT_GT(recordedSteps.amplitude, 0.01) << name;
        // A hard mute steps by up to the amplitude, several times the tone's own step.
        EXPECT_LT(recordedSteps.worstShare, 0.1) << name;
    }
    EXPECT_FALSE(faultLatched());
    EXPECT_TRUE(host->running());
}

// What the sound tests take as the machine's cut is what the engine counts: a microphone whose IO thread wakes
// 60 ms late leaves the producer short of its frames, a step in the tone on both outputs that the host's
// counters name. Real-time behaviour, on the wall clock.
TEST_F(RunningGraphRealtime, ALateMicrophoneCutIsCountedByTheHost)
{
    const QJsonObject statusBefore = host->status();
    sim::setIoTiming(sim::deviceId(QString::fromLatin1(kMicrophoneUid)), 60'000'000, 0);
    pollFor(500ms);
    const auto [monitor, live] = takeBoth();
    const QString cuts = cutsBetween(statusBefore, host->status());
    EXPECT_TRUE(cuts.contains(QStringLiteral("underrunFrames +"))) << qPrintable(cuts);
    for (const auto &[name, recorded] : {std::pair{"speakers", &monitor}, std::pair{"Parv", &live}})
        EXPECT_GT(steps(*recorded).worstShare, 0.1) << name;
    EXPECT_FALSE(faultLatched());
    EXPECT_TRUE(host->running());
}
