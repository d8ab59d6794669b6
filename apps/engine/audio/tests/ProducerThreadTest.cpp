#include <gtest/gtest.h>

#include "audio/CoreAudioHal.h"
#include "audio/EndpointTransport.h"
#include "audio/realtime/WasapiAudioData.h"
#include "effects/Mixer.h"
#include "sched/SchedulingScript.h"
#include "sim/Simulator.h"
#include "thread/ThreadQos.h"

#include <parv/testing/RealtimeGuard.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <chrono>
#include <memory>
#include <thread>

// The producer thread on a host driven directly: its scheduling, its early wakes and how it leaves.

namespace {

using parv::engine::WasapiAudio;
using Data = WasapiAudio::Data;
using Clock = std::chrono::steady_clock;
namespace sched = parv::platform::sched;

template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition)
{
    auto const until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A host whose producer idles: started through the shared-graph entry with nothing installed, so the render
// gate stays closed and every tick only applies commands.
struct IdleProducer {
    std::atomic<bool> emergency{false};
    std::unique_ptr<Data> data = std::make_unique<Data>(emergency);
    std::thread thread;

    IdleProducer()
    {
        data->sharedGraphEntry = true;
        data->sessionToken = 1;
    }
    void start()
    {
        data->runningFlag = true;
        thread = std::thread([this] { data->runHal(); });
    }
    ~IdleProducer()
    {
        data->stopRequest = true;
        data->signalCommand();
        if (thread.joinable())
            thread.join();
    }
};

// Without a work interval (the default machine) the producer runs 240-frame ticks at whatever priority it
// was granted; the QoS answer and the class read back agree.
TEST(ProducerThread, RunsNominalBlocksWithoutAWorkInterval)
{
    sched::resetScript();
    IdleProducer producer;
    producer.start();
    ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return producer.data->ready.load(); }));
    ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return producer.data->timing.wakeSamples.load() >= 3; }));
    EXPECT_EQ(producer.data->nominalBlockFrames.load(), 240u);
    EXPECT_EQ(producer.data->telemetry.joinResult.load(), 12);
    EXPECT_FALSE(producer.data->telemetry.kernelPolicyVerified);
    std::int32_t const qos = producer.data->qosSetResult.load();
    EXPECT_EQ(producer.data->qosClass.load(), qos == 0 ? QOS_CLASS_USER_INTERACTIVE : QOS_CLASS_DEFAULT);
    EXPECT_TRUE(producer.data->runningFlag);
}

// When the work interval can be joined every tick runs inside one 2500 µs period with 120-frame blocks; when
// the producer leaves it leaves the workgroup and releases the interval.
TEST(ProducerThread, JoinedWorkIntervalRendersHalfBlocks)
{
    sched::Script script;
    script.createSucceeds = true;
    sched::setScript(script);
    {
        IdleProducer producer;
        producer.start();
        ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return producer.data->telemetry.intervalFinishes >= 3; }));
        EXPECT_EQ(producer.data->nominalBlockFrames.load(), 120u);
        EXPECT_TRUE(producer.data->telemetry.joined);
        producer.data->stopRequest = true;
        producer.data->signalCommand();
        producer.thread.join();
        EXPECT_FALSE(producer.data->telemetry.joined);
        EXPECT_EQ(producer.data->telemetry.releaseCount.load(), 1u);
        EXPECT_EQ(producer.data->telemetry.leaveCount.load(), 1u);
    }
    sched::resetScript();
}

// A permit of the wake semaphore makes the producer apply commands at once, inside the same wait: the command
// statistics count a call no tick's wake sample goes with. Each tick samples its wake before its commands, so
// reading the wakes before the commands at the start and after them at the end can only undercount the extra
// call, whenever the ticks land.
TEST(ProducerThread, EarlyWakeAppliesCommandsWithinTheSameWait)
{
    IdleProducer producer;
    producer.start();
    auto &timing = producer.data->timing;
    ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return timing.wakeSamples.load() >= 2; }));
    std::uint64_t const ticks = timing.wakeSamples.load();
    std::uint64_t const commands = timing.commandSamples.load();
    producer.data->signalCommand();
    auto const early = [&] {
        std::uint64_t const commandCalls = timing.commandSamples.load() - commands;
        return commandCalls > timing.wakeSamples.load() - ticks;
    };
    EXPECT_TRUE(within(std::chrono::seconds(2), early))
        << timing.commandSamples.load() - commands << " command calls in " << timing.wakeSamples.load() - ticks
        << " ticks";
}

struct Leave {
    const char *name;
    bool byStopContext;
};

// A stop request, or the stop context's flag, makes the producer leave within one tick: it clears ready,
// running and routing-ready, and leaves every output and input path of its plans inactive.
TEST(ProducerThread, StopLeavesWithinOneTickAndSilencesEveryPath)
{
    for (Leave const leave : {Leave{"stop request", false}, Leave{"stop context", true}}) {
        SCOPED_TRACE(leave.name);
        IdleProducer producer;
        auto context = std::make_shared<parv::engine::AudioStopContext>();
        producer.data->stopContext = context;
        auto outputs = std::make_shared<Data::OutputPlan>();
        for (int i = 0; i < 2; ++i) {
            auto path = std::make_shared<Data::OutputPath>();
            path->active = true;
            outputs->paths.push_back(path);
            outputs->routes.push_back({path.get(), std::uint64_t(10 + i), i == 0, i == 0});
        }
        auto inputs = std::make_shared<Data::InputPlan>();
        auto inputPath = std::make_shared<Data::InputPath>();
        inputPath->active = true;
        inputs->paths.push_back(inputPath);
        inputs->groups.push_back(std::make_unique<Data::InputGroup>());
        inputs->groups.back()->path = inputPath.get();
        producer.data->currentOutputPlan = outputs.get();
        producer.data->currentInputPlan = inputs.get();
        producer.data->sessionRoutingReady = true;
        producer.start();
        ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return producer.data->timing.wakeSamples.load() >= 2; }));

        auto const asked = Clock::now();
        if (leave.byStopContext)
            context->request();
        else
            producer.data->stopRequest = true;
        ASSERT_TRUE(within(std::chrono::seconds(1), [&] { return !producer.data->runningFlag.load(); }));
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(50));
        EXPECT_FALSE(producer.data->ready);
        EXPECT_FALSE(producer.data->sessionRoutingReady);
        for (auto const &path : outputs->paths)
            EXPECT_FALSE(path->active);
        EXPECT_FALSE(inputPath->active);
        producer.thread.join();
    }
}

// The producer's own loop (ticks, early wakes, statistics, leaving) allocates nothing and takes no lock; its
// semaphore wait is the one block, so waits are expected and counted apart.
TEST(ProducerThread, LoopAllocatesNothingAndTakesNoLock)
{
    IdleProducer producer;
    std::atomic<std::size_t> allocations{1}, frees{1}, locks{1}, waits{0};
    producer.data->runningFlag = true;
    producer.thread = std::thread([&] {
        parv::testing::RealtimeGuard guard;
        producer.data->runHal();
        allocations = guard.allocations();
        frees = guard.frees();
        locks = guard.locks();
        waits = guard.waits();
    });
    ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return producer.data->timing.wakeSamples.load() >= 4; }));
    for (int i = 0; i < 5; ++i)
        producer.data->signalCommand();
    ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return producer.data->timing.wakeSamples.load() >= 8; }));
    producer.data->stopRequest = true;
    producer.data->signalCommand();
    producer.thread.join();
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(frees.load(), 0u);
    EXPECT_EQ(locks.load(), 0u);
    EXPECT_GT(waits.load(), 0u);
}

// Stalls whichever thread receives it for 120 ms (about 5760 frames of time): a producer held up by the system.
void stallHandler(int)
{
    timespec const pause{0, 120'000'000};
    nanosleep(&pause, nullptr);
}

// The default machine's microphone in real time, opened, leased and unmuted as a session holds it.
std::shared_ptr<parv::engine::CoreAudioHal> liveMicrophone(std::shared_ptr<parv::audio::RunSafety> safety)
{
    parv::platform::sim::setManualClock(false);
    parv::platform::sim::loadDefaultMachine();
    const std::uint32_t token = safety->issue(0, true, std::nullopt, false).gateToken;
    parv::engine::CoreAudioHal::Request request;
    request.uid = QStringLiteral("BuiltInMicrophoneDevice");
    request.pair = {0, 0}; // mono
    QString error;
    std::shared_ptr<parv::engine::CoreAudioHal> mic = parv::engine::CoreAudioHal::prepare(request, safety, 1, 1, error);
    if (!mic || !mic->start(error) || !within(std::chrono::seconds(2), [&] { return mic->witnessed(); })
        || !mic->activatePrepared(token)) {
        ADD_FAILURE() << "the microphone: " << error.toStdString();
        return nullptr;
    }
    mic->setInputPrivacy(false);
    return mic;
}

// After a stall of more than 4096 frames the producer does not render a burst of catch-up audio: it counts
// one catch-up reset, asks every output route for exactly one flush, starts every input afresh (the
// microphone, which captured on through the stall, is heard at its usual delay again at once), and goes on
// with nominal blocks.
TEST(ProducerThread, StallBeyondTheBacklogLimitResetsTheTimeLineOnce)
{
    std::atomic<bool> emergency{false};
    auto data = std::make_unique<Data>(emergency);
    data->sessionToken = 1;
    data->mixer = std::make_unique<parv::Mixer>(48000);
    // The fixed mixer renders through the shared entry point: the gate is open without a graph.
    auto inputs = std::make_shared<Data::InputPlan>();
    inputs->valid = true;
    auto safety = std::make_shared<parv::audio::RunSafety>();
    auto microphone = std::make_shared<Data::InputPath>();
    microphone->device = liveMicrophone(safety);
    ASSERT_TRUE(microphone->device);
    microphone->active = true;
    {
        auto group = std::make_unique<Data::InputGroup>();
        group->path = microphone.get();
        group->lanes = std::vector<Data::InputLane>(1);
        group->lanes[0].right = 0;
        group->lanes[0].converter.configure(48000, 48000);
        group->frames.resize(1100);
        inputs->paths.push_back(microphone);
        inputs->groups.push_back(std::move(group));
    }
    Data::InputGroup &group = *inputs->groups[0];
    auto outputs = std::make_shared<Data::OutputPlan>();
    for (int i = 0; i < 3; ++i) {
        auto path = std::make_shared<Data::OutputPath>();
        outputs->paths.push_back(path);
        outputs->routes.push_back({path.get(), std::uint64_t(20 + i), i == 0, i == 0});
    }
    data->currentInputPlan = inputs.get();
    data->currentOutputPlan = outputs.get();
    struct sigaction action {};
    action.sa_handler = stallHandler;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    data->runningFlag = true;
    std::thread thread([&] { data->runHal(); });
    // Whatever a check below decides, the producer is stopped and joined before its state goes.
    struct Joiner {
        Data &data;
        std::thread &thread;
        struct sigaction previous;
        ~Joiner()
        {
            data.stopRequest = true;
            data.signalCommand();
            thread.join();
            sigaction(SIGUSR1, &previous, nullptr);
        }
    } joiner{*data, thread, previous};
    ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return data->timing.wakeSamples.load() >= 3; }));
    ASSERT_TRUE(data->runningFlag) << "failure code " << std::int64_t(data->failureCode.load());
    // Reading the microphone at its target (883 frames at 512-frame buffers; after a block less).
    ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return group.correction.load() != 0.0; }));
    std::uint64_t const target = group.target.load();
    std::uint64_t const inputToken = microphone->flushToken.load();
    std::vector<std::uint64_t> before;
    for (auto const &route : outputs->routes)
        before.push_back(route.path->flushRequested.load());
    EXPECT_EQ(data->timing.catchUpResets.load(), 0u);

    pthread_kill(thread.native_handle(), SIGUSR1);
    ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return data->timing.catchUpResets.load() >= 1; }));
    std::uint64_t const wakes = data->timing.wakeSamples.load();
    ASSERT_TRUE(within(std::chrono::seconds(2), [&] { return data->timing.wakeSamples.load() >= wakes + 5; }));
    EXPECT_EQ(data->timing.catchUpResets.load(), 1u);
    for (std::size_t i = 0; i < outputs->routes.size(); ++i)
        EXPECT_EQ(outputs->routes[i].path->flushRequested.load(), before[i] + 1) << "route " << i;
    EXPECT_GE(data->timing.worstWakeLatenessUs.load(), 100'000u);
    EXPECT_TRUE(data->runningFlag);
    EXPECT_GT(microphone->flushToken.load(), inputToken) << "an input flush was asked for";
    // Kept, the 5760 frames captured through the stall would take the drift correction about a minute.
    EXPECT_TRUE(within(std::chrono::milliseconds(500), [&] { return group.available.load() < target + 512; }))
        << group.available.load() << " frames buffered against a target of " << target;
}

// A stop already asked for before the thread runs: it clears the running flag and never becomes ready.
TEST(ProducerThread, StopAskedBeforeStartNeverEntersTheLoop)
{
    IdleProducer producer;
    producer.data->stopRequest = true;
    producer.start();
    producer.thread.join();
    EXPECT_FALSE(producer.data->runningFlag);
    EXPECT_FALSE(producer.data->ready);
    EXPECT_EQ(producer.data->timing.wakeSamples.load(), 0u);
}

} // namespace
