// Automatic recovery on the main thread with real control threads, audio marked running and meter frames
// advancing: an instance whose control stopped answering is scheduled 1000 ms ahead and then prepared again,
// its failed attempt exhausts the record and gives the control record back; a crashed one is never scheduled;
// an overloaded one waits while another plug-in keeps reporting late blocks; a disabled effect that lost its
// history is prepared once for the state it is in, and a cancelled attempt is given back.

#include "audio/realtime/MeterFrames.h"
#include "devices/tests/FakeIsolatedPlugin.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/PluginHostAccess.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <atomic>

using parv::engine::Runtime;
using parv::engine::PluginHostAccess;
using parv::plugins::PluginStatus;

namespace {

class StatusPlugin final : public parv::testing::FakeIsolatedPlugin
{
public:
    explicit StatusPlugin(PluginStatus status) { currentStatus = status; }
    bool controlAvailable() const override { return currentStatus != PluginStatus::ControlUnresponsive; }
    parv::plugins::PluginSnapshot snapshot() const override
    {
        parv::plugins::PluginSnapshot s = FakeIsolatedPlugin::snapshot();
        s.controlAvailable = controlAvailable();
        s.lateBlocks = late.load(std::memory_order_relaxed);
        if (currentStatus == PluginStatus::Crashed || currentStatus == PluginStatus::DeadlineOverload)
            s.faultStatus = currentStatus;
        return s;
    }
    std::atomic<std::uint64_t> late{0};
};

class AutomaticPluginRecovery : public ::testing::Test {
protected:
    AutomaticPluginRecovery() : runtime(nullptr, false), core(runtime.coreState()), hostState(runtime)
    {
        core.running = true;
        core.settings.emergency = false;
    }

    Runtime::PluginInstance &add(const QString &key, std::shared_ptr<StatusPlugin> plugin)
    {
        Runtime::PluginInstance record;
        record.instanceId = key;
        record.plugin = std::move(plugin);
        // An empty module: a prepare fails at once in its worker.
        record.effect = {{"modulePath", ""}, {"classId", "0123456789ABCDEF0123456789ABCDEF"}, {"state", ""},
                         {"values", QJsonObject{}}};
        return hostState.instances().emplace(key, std::move(record)).first->second;
    }

    // One poll with the audio a little further on; `lateOf` reports a new late block each time.
    void poll(StatusPlugin *lateOf = nullptr)
    {
        core.meterFrame->position += 4800;
        core.meterFrame->frames = 4800;
        if (lateOf)
            lateOf->late.fetch_add(1, std::memory_order_relaxed);
        runtime.pollPlugins();
    }

    // Polls every 100 ms until the condition holds or `ms` have passed.
    template <class Condition>
    bool pollUntil(Condition condition, int ms, StatusPlugin *lateOf = nullptr)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition() && clock.elapsed() < ms) {
            QThread::msleep(100);
            poll(lateOf);
        }
        return condition();
    }

    Runtime runtime;
    parv::engine::CoreState &core;
    parv::engine::PluginHostAccess hostState;
};

} // namespace

TEST_F(AutomaticPluginRecovery, AnUnresponsiveControlIsRetriedOnceScheduledAndAFailureExhaustsIt)
{
    auto plugin = std::make_shared<StatusPlugin>(PluginStatus::ControlUnresponsive);
    Runtime::PluginInstance &fx = add("fx", plugin);
    auto held = std::make_shared<parv::engine::PluginControl>();
    fx.control = held;
    poll();
    const auto &recovery = hostState.instances().at("fx").automaticRecovery;
    ASSERT_NE(recovery.nextAttemptMs, 0) << "scheduled on the first poll that sees it";
    EXPECT_EQ(recovery.attempts, 0u);
    EXPECT_TRUE(hostState.jobs().empty());

    // About 1000 ms later the attempt starts on a control record of its own; the old one waits aside.
    ASSERT_TRUE(pollUntil([&] { return hostState.instances().at("fx").automaticRecovery.inFlight; }, 3000));
    const Runtime::PluginInstance &now = hostState.instances().at("fx");
    EXPECT_EQ(now.automaticRecovery.attempts, 1u);
    EXPECT_EQ(now.suspendedControl, held);
    ASSERT_TRUE(now.control && now.control->running);
    EXPECT_EQ(now.control->running->kind, "prepare");
    EXPECT_EQ(now.control->running->args.value("automatic"), true);
    EXPECT_EQ(now.control->running->args.value("softRecovery"), true);

    // The preparation fails: the record is exhausted and its control record back in force.
    ASSERT_TRUE(pollUntil([&] { return !hostState.instances().at("fx").automaticRecovery.inFlight; }, 20000));
    const Runtime::PluginInstance &after = hostState.instances().at("fx");
    EXPECT_EQ(after.automaticRecovery.attempts, 2u);
    EXPECT_EQ(after.control, held);
    EXPECT_FALSE(after.suspendedControl);
    EXPECT_FALSE(after.error.isEmpty());
    EXPECT_FALSE(pollUntil([&] { return !hostState.jobs().empty(); }, 1500)) << "no third attempt";
}

TEST_F(AutomaticPluginRecovery, ACrashIsNeverScheduledAndAnOverloadWaitsForQuietAudio)
{
    add("crashed", std::make_shared<StatusPlugin>(PluginStatus::Crashed));
    add("overloaded", std::make_shared<StatusPlugin>(PluginStatus::DeadlineOverload));
    auto late = std::make_shared<StatusPlugin>(PluginStatus::Ready);
    add("other", late);
    // Another plug-in reports a late block at every poll: the audio is never quiet.
    EXPECT_FALSE(pollUntil([&] { return !hostState.jobs().empty(); }, 2500, late.get()));
    EXPECT_EQ(hostState.instances().at("crashed").automaticRecovery.nextAttemptMs, 0);
    EXPECT_NE(hostState.instances().at("overloaded").automaticRecovery.nextAttemptMs, 0) << "scheduled, waiting";
    EXPECT_EQ(hostState.instances().at("overloaded").automaticRecovery.attempts, 0u);

    // Quiet for three seconds: the overloaded one is prepared again, the crashed one still waits for the user.
    ASSERT_TRUE(pollUntil([&] { return hostState.instances().at("overloaded").automaticRecovery.inFlight; }, 6000));
    EXPECT_EQ(hostState.instances().at("crashed").automaticRecovery.attempts, 0u);
    EXPECT_FALSE(hostState.instances().at("crashed").automaticRecovery.inFlight);
}

TEST_F(AutomaticPluginRecovery, NothingIsScheduledUnderTheEmergencyMute)
{
    core.settings.emergency = true;
    add("fx", std::make_shared<StatusPlugin>(PluginStatus::ControlUnresponsive));
    for (int i = 0; i < 5; ++i)
        poll();
    EXPECT_EQ(hostState.instances().at("fx").automaticRecovery.nextAttemptMs, 0);
    EXPECT_EQ(hostState.recoveryProgress().stableSinceMs, 0) << "the progress tracker starts over";
}

// An effect the document does not enable (here: not in it at all) whose plug-in lost its history is prepared
// again as an inactive preparation. Cancelled, the attempt is given back, but the instance counts as prepared
// for this owner, routing and session; only a new session revision makes it a candidate again.
TEST_F(AutomaticPluginRecovery, AnInactivePreparationRunsOncePerStateAndACancelledOneIsGivenBack)
{
    add("fx", std::make_shared<StatusPlugin>(PluginStatus::HistoryInvalidated));
    ASSERT_TRUE(pollUntil([&] { return hostState.instances().at("fx").automaticRecovery.inFlight; }, 3000));
    const Runtime::PluginInstance &started = hostState.instances().at("fx");
    ASSERT_TRUE(started.control && started.control->running);
    const std::shared_ptr<parv::engine::PluginJob> job = started.control->running;
    EXPECT_EQ(job->args.value("inactivePreparation"), true);
    EXPECT_EQ(job->args.value("softRecovery"), true);
    EXPECT_EQ(job->args.value("automaticCapture"), true) << "its own instance, soft, control available";
    EXPECT_EQ(started.automaticRecovery.attempts, 1u);
    EXPECT_TRUE(started.automaticRecovery.inactivePrepared);

    job->cancelled.store(true, std::memory_order_relaxed);
    ASSERT_TRUE(pollUntil([&] { return !hostState.instances().at("fx").automaticRecovery.inFlight; }, 20000));
    const auto &recovery = hostState.instances().at("fx").automaticRecovery;
    EXPECT_EQ(recovery.attempts, 0u) << "a cancelled attempt is given back";
    EXPECT_NE(recovery.nextAttemptMs, 0);
    EXPECT_TRUE(hostState.jobs().empty());
    EXPECT_FALSE(pollUntil([&] { return !hostState.jobs().empty(); }, 2000)) << "already prepared for this state";

    ++runtime.sessionState().revision;
    ASSERT_TRUE(pollUntil([&] { return hostState.instances().at("fx").automaticRecovery.inFlight; }, 3000));
    EXPECT_EQ(hostState.instances().at("fx").control->running->args.value("inactivePreparation"), true);
}
