// A hand-driven audio host on the simulator's manual clock: no producer thread, the test steps the devices and
// the host's tick, and the host's own waits take those steps. What it renders is exact and the same on every
// run, whatever the machine's load.

#include "DefaultMachineSession.h"
#include "ManualMachine.h"
#include "StepDetector.h"

#include "audio/realtime/WasapiAudioData.h"
#include "graph/SessionGraph.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

using namespace parv;
using namespace parv::testing::hostsound;
namespace sim = parv::platform::sim;

namespace {

constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.25;

double rmsDb(const std::vector<float> &x, std::size_t from)
{
    double sum = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
        sum += double(x[i]) * x[i];
    return 10 * std::log10(sum / double(x.size() - from) + 1e-30);
}

// What a host's ticks did under the real-time trap (the device cycles around them are the simulator's, not
// counted).
struct TickTrap {
    std::size_t ticks = 0, allocations = 0, frees = 0, locks = 0, waits = 0;
};

// One run: the default workspace on the default machine, the microphone playing the tone, the speakers playing
// the monitor mix and "Parv" the live mix; what both played over `seconds` after half a second of settling.
struct Recording {
    std::vector<float> speakers, live; // left channels
    std::uint64_t rendered = 0;        // the frames the producer rendered over the judged span
    std::int64_t overshootNs = 0;
    std::optional<TickTrap> trap; // when the judged span ran under the trap
};

Recording runFor(double seconds, bool trapped = false)
{
    Recording run;
    sim::loadDefaultMachine();
    ManualMachine machine;
    QString error;
    sim::InputSignal tone;
    tone.kind = sim::InputSignal::Kind::Tone;
    tone.frequency = kToneHz;
    tone.amplitude = kToneAmplitude;
    EXPECT_TRUE(sim::setInputSignal(sim::deviceId(QString::fromLatin1(kMicrophoneUid)), tone, error))
        << qPrintable(error);
    std::optional<LiveListener> listener;
    {
        DeviceHost host;
        session::Config config;
        EXPECT_TRUE(defaultWorkspace(config, error)) << qPrintable(error);
        EXPECT_TRUE(machine.drive(*host.host, error)) << qPrintable(error);
        EXPECT_TRUE(host.startSpeaking(config, error)) << qPrintable(error);
        EXPECT_TRUE(listener.emplace().open(error, [&] { machine.step(); })) << qPrintable(error);
        machine.listen(&*listener);
        const auto poll = [&] { host.host->poll(host.meters); };
        machine.advance(kRate / 2, poll);
        sim::takeRecorded(sim::deviceId(QString::fromLatin1(kSpeakersUid)));
        listener->take();
        const std::uint64_t before = host.host->data().processedFrames.load();
        if (trapped) {
            run.trap.emplace();
            machine.aroundTick = [&run](const std::function<void()> &tick) {
                parv::testing::RealtimeGuard guard;
                tick();
                run.trap->allocations += guard.allocations();
                run.trap->frees += guard.frees();
                run.trap->locks += guard.locks();
                run.trap->waits += guard.waits();
                ++run.trap->ticks;
            };
        }
        machine.advance(std::uint64_t(seconds * kRate), poll);
        machine.aroundTick = {};
        run.rendered = host.host->data().processedFrames.load() - before;
        run.speakers = channel(sim::takeRecorded(sim::deviceId(QString::fromLatin1(kSpeakersUid))), 2, 0);
        run.live = channel(listener->take(), 2, 0);
        machine.listen(nullptr);
        listener.reset();
    }
    run.overshootNs = machine.overshootNs();
    sim::setManualClock(false);
    return run;
}

} // namespace

// Hand driving is for the manual clock alone: under the real clock the host refuses it and keeps its thread.
TEST(ManualHost, IsRefusedOutsideTheManualClock)
{
    sim::setManualClock(false);
    DeviceHost host;
    QString error;
    EXPECT_FALSE(host.host->driveByHand([] {}, error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(host.host->data().handDriven);
}

// A second of the microphone's tone reaches the speakers and "Parv" exactly: the producer renders 48000 frames
// for 48000 frames of steps, both outputs carry a pure tone (no step, no hole) at the level the same graph
// renders offline, and the clock never moved behind the steps' back.
TEST(ManualHost, ASecondOfTheMicrophonesToneArrivesExactly)
{
    const Recording run = runFor(1.0);
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_EQ(run.rendered, std::uint64_t(kRate));
    EXPECT_EQ(run.overshootNs, 0);

    session::Config config;
    QString error;
    ASSERT_TRUE(defaultWorkspace(config, error)) << qPrintable(error);
    std::vector<float> tone(std::size_t(kRate) * 2);
    for (std::size_t n = 0; n < tone.size(); ++n)
        tone[n] = float(kToneAmplitude * std::sin(2 * M_PI * kToneHz * double(n) / kRate));
    const auto offline = renderOffline(config, graphId("source-mic"), tone, {graphId("mix-monitor"), graphId("mix-live")});
    ASSERT_EQ(offline.size(), 2u);
    for (const auto &[name, recorded, mix] : {std::tuple{"speakers", &run.speakers, graphId("mix-monitor")},
                                             std::tuple{"Parv", &run.live, graphId("mix-live")}}) {
        SCOPED_TRACE(name);
        // Each output plays whole device cycles: within one buffer of the second.
        EXPECT_NEAR(double(recorded->size()), kRate, 512) << recorded->size();
        const SineJudgement judged = judgeSine(*recorded, kToneHz);
        EXPECT_TRUE(judged.clean()) << describe(judged);
        const std::vector<float> reference = channel(offline.at(mix), 2, 0);
        EXPECT_NEAR(rmsDb(*recorded, 0), rmsDb(reference, reference.size() / 2), 0.05);
    }
}

// The same steps give the same sound: two runs record the same samples on both outputs.
TEST(ManualHost, TwoRunsRecordTheSameSamples)
{
    const Recording first = runFor(0.5);
    const Recording second = runFor(0.5);
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_EQ(first.speakers, second.speakers);
    EXPECT_EQ(first.live, second.live);
}

// The tick is real-time code: in the steady session it allocates nothing, frees nothing, takes no lock and
// waits for nothing.
TEST(ManualHost, TheTickAllocatesNothingAndTakesNoLock)
{
    const Recording run = runFor(0.2, true);
    ASSERT_TRUE(run.trap);
    EXPECT_EQ(run.trap->ticks, std::size_t(0.2 * kRate / ManualMachine::kStepFrames));
    EXPECT_EQ(run.trap->allocations, 0u);
    EXPECT_EQ(run.trap->frees, 0u);
    EXPECT_EQ(run.trap->locks, 0u);
    EXPECT_EQ(run.trap->waits, 0u);
    EXPECT_EQ(run.rendered, std::uint64_t(0.2 * kRate));
}

// A wait that cannot finish is a failure, never a hang: with steps that never tick, the start ends with its
// message; a started host whose steps stop ticking fails a command with its own, outputs locked.
TEST(ManualHost, AWaitThatNeverEndsIsAFailure)
{
    sim::loadDefaultMachine();
    ManualMachine machine;
    QString error;
    machine.stalled = true;
    {
        DeviceHost host;
        ASSERT_TRUE(machine.drive(*host.host, error)) << qPrintable(error);
        EXPECT_FALSE(host.host->startSession(Settings{}, error, engine::WasapiAudio::Mode::Shared));
        EXPECT_EQ(error, "Core Audio 会话线程准备超时或已取消，输出保持静音");
        EXPECT_FALSE(host.host->running());
    }
    machine.stalled = false;
    {
        DeviceHost host;
        session::Config config;
        ASSERT_TRUE(defaultWorkspace(config, error)) << qPrintable(error);
        ASSERT_TRUE(machine.drive(*host.host, error)) << qPrintable(error);
        ASSERT_TRUE(host.startSpeaking(config, error)) << qPrintable(error);
        machine.stalled = true;
        EXPECT_FALSE(host.host->flush(true, true, error));
        EXPECT_EQ(error, "音频线程未确认控制命令，已锁定输出静音");
        EXPECT_TRUE(host.host->controlRecoveryRequired());
    }
    sim::setManualClock(false);
}
