// Plug-in jobs on the main thread with real control threads: one job runs and one may wait (behind a
// parameter refresh), a third is refused; a session reload drops only the instances with a job in hand; an
// audio stop empties the tables, asks every plug-in to stop and leaves no remembered worker taking jobs.

#include "devices/tests/FakeIsolatedPlugin.h"
#include "plugins/ControlWorker.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/PluginHostAccess.h"

#include <gtest/gtest.h>

#include <atomic>

using parv::engine::Runtime;
using parv::engine::PluginHostAccess;

namespace {

// A handle whose control is available and that counts the requests to stop.
class ControllablePlugin final : public parv::testing::FakeIsolatedPlugin
{
public:
    bool controlAvailable() const override { return true; }
    void requestCancel() override { cancelRequests.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> cancelRequests{0};
};

Runtime::PluginInstance &addInstance(Runtime &runtime, const QString &key, std::shared_ptr<ControllablePlugin> plugin)
{
    Runtime::PluginInstance record;
    record.instanceId = key;
    record.plugin = std::move(plugin);
    return PluginHostAccess(runtime).instances().emplace(key, std::move(record)).first->second;
}

const QJsonObject kParameter{{"id", "fx"}, {"parameter", 7}, {"value", 0.5}, {"offset", 0}};

} // namespace

TEST(PluginJobLifecycle, OneJobRunsAndOneWaitsBehindARefresh)
{
    Runtime runtime{nullptr, false};
    auto plugin = std::make_shared<ControllablePlugin>();
    Runtime::PluginInstance &fx = addInstance(runtime, "fx", plugin);
    ASSERT_TRUE(runtime.startPluginJob(fx, "parameterRefresh", {{"parameterRevision", "3"}}));
    ASSERT_TRUE(fx.control && fx.control->running);
    EXPECT_EQ(fx.control->running->kind, "parameterRefresh");
    EXPECT_EQ(fx.control->plugin.lock(), fx.plugin); // the record serves the instance's handle

    EXPECT_TRUE(runtime.startPluginJob(fx, "pluginParameter", kParameter));
    ASSERT_TRUE(fx.control->queued);
    EXPECT_EQ(fx.control->queued->kind, "pluginParameter");
    EXPECT_FALSE(runtime.startPluginJob(fx, "pluginStateSave", {{"id", "fx"}})) << "a job already waits";
    EXPECT_EQ(PluginHostAccess(runtime).jobs().size(), 2u);
    // Ids come from the serial counter records share.
    EXPECT_LT(fx.control->running->id, fx.control->queued->id);

    // Only behind a refresh may a parameter change wait: behind another change it is refused.
    auto other = std::make_shared<ControllablePlugin>();
    Runtime::PluginInstance &second = addInstance(runtime, "second", other);
    ASSERT_TRUE(runtime.startPluginJob(second, "pluginParameter", kParameter));
    EXPECT_FALSE(runtime.startPluginJob(second, "pluginParameter", kParameter));
    // An editor close may always wait.
    EXPECT_TRUE(runtime.startPluginJob(second, "pluginEditor", {{"id", "second"}, {"open", false}, {"owner", "0"}}));
}

TEST(PluginJobLifecycle, AReloadDropsTheBusyInstancesAndAStopDropsAll)
{
    Runtime runtime{nullptr, false};
    parv::engine::PluginHostAccess hostState{runtime};
    auto busyPlugin = std::make_shared<ControllablePlugin>();
    auto idlePlugin = std::make_shared<ControllablePlugin>();
    Runtime::PluginInstance &busy = addInstance(runtime, "busy", busyPlugin);
    addInstance(runtime, "idle", idlePlugin);
    ASSERT_TRUE(runtime.startPluginJob(busy, "parameterRefresh", {{"parameterRevision", "1"}}));
    const std::shared_ptr<parv::engine::PluginJob> job = busy.control->running;
    const quint64 generation = hostState.sessionGeneration();

    runtime.replacePluginSession();
    EXPECT_EQ(hostState.sessionGeneration(), generation + 1);
    EXPECT_EQ(hostState.instances().count("busy"), 0u);
    EXPECT_EQ(hostState.instances().count("idle"), 1u);
    EXPECT_TRUE(hostState.jobs().empty());
    EXPECT_TRUE(job->cancelled.load());
    EXPECT_GE(busyPlugin->cancelRequests.load(), 1);

    Runtime::PluginInstance &idle = hostState.instances().at("idle");
    ASSERT_TRUE(runtime.startPluginJob(idle, "parameterRefresh", {{"parameterRevision", "1"}}));
    const std::shared_ptr<parv::plugins::ControlWorker> worker = idle.control->worker;
    const int before = idlePlugin->cancelRequests.load();
    runtime.stopPlugins();
    EXPECT_EQ(hostState.sessionGeneration(), generation + 2);
    EXPECT_TRUE(hostState.instances().empty());
    EXPECT_TRUE(hostState.jobs().empty());
    EXPECT_GT(idlePlugin->cancelRequests.load(), before);
    EXPECT_FALSE(worker->submit([] {})) << "a remembered worker takes no job after a stop";
}
