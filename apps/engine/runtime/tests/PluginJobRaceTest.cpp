// A burst of captures, parameter changes, a tuning start, an undo and a redo sent without waiting for the
// answers, replayed many times with seeded jitter in the plug-ins' answers and between the requests: no
// instance left in the table is ever asked to stop, and once the burst has settled a capture succeeds.

#include "devices/tests/FakeIsolatedPlugin.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/EventLoopSpin.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>

using parv::engine::CoreState;
using parv::engine::Runtime;
using parv::engine::PluginHostAccess;
using parv::testing::spinEventLoopUntil;

namespace {

// A hosted plug-in whose control operations take a few milliseconds drawn from its own seeded stream, so
// that each replay interleaves the control threads and the main thread differently.
class SlowPlugin final : public parv::testing::FakeIsolatedPlugin
{
public:
    explicit SlowPlugin(std::uint32_t seed) : random_(seed) {}
    bool controlAvailable() const override { return true; }
    void requestCancel() override { cancelRequests.fetch_add(1, std::memory_order_relaxed); }
    parv::plugins::PluginSnapshot snapshot() const override
    {
        parv::plugins::PluginSnapshot s = FakeIsolatedPlugin::snapshot();
        s.controlAvailable = true;
        s.parameterRevision = revision_.load(std::memory_order_acquire);
        return s;
    }
    bool parameter(std::uint32_t id, double value, std::int32_t, std::string &) override
    {
        pause();
        std::lock_guard guard(lock_);
        values_[id] = value;
        revision_.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }
    bool metadataJson(std::string &reply, std::string &, bool) override
    {
        pause();
        std::lock_guard guard(lock_);
        std::string list;
        for (const auto &[id, value] : values_)
            list += (list.empty() ? "" : ",") + std::string(R"({"id":)") + std::to_string(id)
                    + R"(,"readOnly":false,"valueValid":true,"valueSource":"controller","pending":false,"value":)"
                    + std::to_string(value) + "}";
        reply = R"({"parameterRevision":")" + std::to_string(revision_.load()) + R"(","parameters":[)" + list + "]}";
        return true;
    }
    bool saveState(std::string &state, std::string &) override
    {
        pause();
        state = R"({"component":"c3RhdGU=","controller":""})";
        return true;
    }

    std::atomic<int> cancelRequests{0};

private:
    void pause()
    {
        int ms = 0;
        {
            std::lock_guard guard(lock_);
            ms = std::uniform_int_distribution<int>(1, 40)(random_);
        }
        QThread::msleep(ms);
    }

    std::mutex lock_;
    std::mt19937 random_;
    std::map<std::uint32_t, double> values_{{3, 0.5}, {4, 0.5}};
    std::atomic<std::uint64_t> revision_{1};
};

// A hosted plug-in whose state read waits while its gate is closed, and whose status the test sets (a
// plug-in asks for a restart when its latency follows a parameter).
class GatedPlugin final : public parv::testing::FakeIsolatedPlugin
{
public:
    bool controlAvailable() const override { return true; }
    void requestCancel() override { cancelRequests.fetch_add(1, std::memory_order_relaxed); }
    parv::plugins::PluginStatus status() const override { return shown.load(std::memory_order_acquire); }
    bool saveState(std::string &state, std::string &) override
    {
        reading.store(true, std::memory_order_release);
        while (closed.load(std::memory_order_acquire))
            QThread::msleep(1);
        state = R"({"component":"c3RhdGU=","controller":""})";
        reading.store(false, std::memory_order_release);
        return true;
    }
    bool metadataJson(std::string &reply, std::string &, bool) override
    {
        reply = R"({"parameterRevision":"1","parameters":[{"id":3,"readOnly":false,"valueValid":true,)"
                R"("valueSource":"controller","pending":false,"value":0.5}]})";
        return true;
    }
    bool reconfigure(std::string &) override
    {
        shown.store(parv::plugins::PluginStatus::Paused, std::memory_order_release);
        return true;
    }
    bool resume(std::string &) override
    {
        shown.store(parv::plugins::PluginStatus::Ready, std::memory_order_release);
        return true;
    }

    std::atomic<parv::plugins::PluginStatus> shown{parv::plugins::PluginStatus::Ready};
    std::atomic<bool> closed{true};
    std::atomic<bool> reading{false};
    std::atomic<int> cancelRequests{0};
};

struct Step
{
    int atMs;
    const char *op;
    QJsonObject args;
};

QJsonObject parameterArgs(const char *id, int parameter, double value)
{
    return {{"id", id}, {"parameter", parameter}, {"value", value}, {"offset", 0}};
}

// The burst as a user sent it, in milliseconds from its first request.
const Step kBurst[] = {
    {450, "sessionCapture", {}},
    {750, "sessionCapture", {}},
    {910, "pluginParameter", parameterArgs("maxim", 4, 0.372)},
    {1110, "pluginParameter", parameterArgs("maxim", 4, 0.731)},
    {1350, "sessionCapture", {}},
    {1610, "pluginParameter", parameterArgs("comp", 3, 0.132)},
    {1710, "tuningStart", {{"channelId", "channel-mic"}, {"sourceId", "source-mic"}}},
    {1830, "pluginParameter", parameterArgs("comp", 3, 0.539)},
    {1980, "sessionUndo", {}},
    {1985, "sessionRedo", {}},
};

class PluginJobRace : public ::testing::Test
{
protected:
    CoreState &core() { return runtime.coreState(); }
    PluginHostAccess hostState() { return PluginHostAccess(runtime); }

    // The two effects on the microphone's chain, each hosted by a slow handle.
    void host(std::uint32_t seed)
    {
        const QJsonObject document = parv::testing::microphoneChainDocument(
            {parv::testing::vst3Effect("maxim"), parv::testing::vst3Effect("comp")});
        const QJsonObject committed = runtime.command("sessionCommit", {{"document", document}, {"schemaVersion", 5}});
        ASSERT_EQ(committed.value("ok"), QJsonValue(true)) << committed.value("error").toString().toStdString();
        hostState().instances().clear();
        std::uint32_t offset = 0;
        for (const char *id : {"maxim", "comp"}) {
            Runtime::PluginInstance record;
            record.instanceId = id;
            record.effect = parv::testing::vst3Effect(id).value("parameters").toObject();
            auto plugin = std::make_shared<SlowPlugin>(seed * 7919u + ++offset);
            plugins.push_back(plugin);
            record.plugin = std::move(plugin);
            hostState().instances().emplace(id, std::move(record));
        }
    }

    // Turns the loop and polls the plug-ins every few milliseconds, as the native loop does, for ms.
    void run(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        spinEventLoopUntil(
            [&] {
                runtime.pollPlugins();
                return clock.elapsed() >= ms;
            },
            ms + 1000);
    }

    bool settled()
    {
        return spinEventLoopUntil(
            [&] {
                runtime.pollPlugins();
                return !hostState().capture() && hostState().jobs().empty() && !runtime.pluginHost().sceneStorePending();
            },
            20000);
    }

    // An edit of the document that a running capture does not hold back.
    void editDocument(double gainDb)
    {
        const QJsonObject edited = runtime.command(
            "sessionEdit", {{"action", "channel.update"}, {"id", "channel-mic"}, {"patch", QJsonObject{{"gainDb", gainDb}}}});
        ASSERT_EQ(edited.value("ok"), QJsonValue(true)) << edited.value("error").toString().toStdString();
    }

    std::vector<std::shared_ptr<SlowPlugin>> plugins;
    Runtime runtime{nullptr, false};
};

} // namespace

TEST_F(PluginJobRace, NoInstanceInTheTableIsCancelledByABurstOfCapturesChangesAndHistory)
{
    constexpr int kRuns = 24;
    int leftCancelled = 0;
    for (std::uint32_t seed = 1; seed <= kRuns; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        plugins.clear();
        host(seed);
        std::mt19937 random(seed);
        // The burst at a third of its pace, each request up to 25 ms early or late.
        int now = 0;
        for (const Step &step : kBurst) {
            const int at = std::max(now, step.atMs / 3 + std::uniform_int_distribution<int>(-25, 25)(random));
            run(at - now);
            now = at;
            runtime.command(step.op, step.args);
        }
        ASSERT_TRUE(settled());
        bool cancelled = false;
        for (const auto &[key, instance] : hostState().instances()) {
            const auto *plugin = dynamic_cast<const SlowPlugin *>(instance.plugin.get());
            if (plugin && plugin->cancelRequests.load() != 0) {
                cancelled = true;
                ADD_FAILURE() << key.toStdString() << " stays in the table but was asked to stop";
            }
        }
        leftCancelled += cancelled ? 1 : 0;
        const QJsonObject pending = runtime.command("sessionCapture", {});
        ASSERT_EQ(pending.value("ok"), QJsonValue(true)) << pending.value("error").toString().toStdString();
        // An instance the undo or redo replaced has no handle here: without one the capture answers at once.
        const std::shared_ptr<parv::engine::PluginCapture> capture = hostState().capture();
        ASSERT_TRUE(settled());
        const QJsonObject answer = capture ? capture->reply : pending;
        EXPECT_EQ(answer.value("ok"), QJsonValue(true)) << answer.value("error").toString().toStdString();
    }
    EXPECT_EQ(leftCancelled, 0) << "of " << kRuns << " runs";
}

// A capture given up while its instance's state is still being read leaves the instance busy until the read
// has ended: no second job is put on the control thread behind it, and a restart the plug-in asks for
// meanwhile waits for the thread instead of finding it full and stopping the plug-in for good.
TEST_F(PluginJobRace, AnAbandonedReadKeepsItsInstanceBusyUntilItEnds)
{
    const QJsonObject document =
        parv::testing::microphoneChainDocument({parv::testing::vst3Effect("maxim")});
    ASSERT_EQ(runtime.command("sessionCommit", {{"document", document}, {"schemaVersion", 5}}).value("ok"), QJsonValue(true));
    hostState().instances().clear();
    auto plugin = std::make_shared<GatedPlugin>();
    Runtime::PluginInstance record;
    record.instanceId = "maxim";
    record.effect = parv::testing::vst3Effect("maxim").value("parameters").toObject();
    record.plugin = plugin;
    hostState().instances().emplace("maxim", std::move(record));
    // Every edit builds the table again: the record is looked up each time.
    const auto control = [&] { return hostState().instances().at("maxim").control; };

    // Two captures, each given up by an edit while the first read still hangs.
    for (double gainDb : {1.0, 2.0}) {
        SCOPED_TRACE(gainDb);
        const QJsonObject pending = runtime.command("sessionCapture", {});
        if (pending.value("ok") != QJsonValue(true)) {
            EXPECT_EQ(pending.value("error").toString(), "插件控制操作尚未结束，未保存过期状态；请稍后重试");
            continue;
        }
        ASSERT_TRUE(spinEventLoopUntil([&] { return plugin->reading.load(); }));
        editDocument(gainDb);
        runtime.pollPlugins();
        ASSERT_FALSE(hostState().capture()) << "the edit gave the capture up";
        EXPECT_TRUE(plugin->reading.load()) << "the read still runs on the control thread";
        const QJsonObject entry = runtime.pluginSnapshot().value("instances").toObject().value("maxim").toObject();
        EXPECT_EQ(entry.value("controlBusy"), QJsonValue(true)) << "the instance stays busy while its read runs";
    }
    plugin->shown.store(parv::plugins::PluginStatus::RestartRequired);
    run(50);
    EXPECT_EQ(plugin->cancelRequests.load(), 0) << "a restart found the control thread full";

    plugin->closed.store(false);
    ASSERT_TRUE(spinEventLoopUntil(
        [&] {
            runtime.pollPlugins();
            return !plugin->reading.load() && hostState().jobs().empty() && control() && !control()->running
                   && plugin->shown.load() == parv::plugins::PluginStatus::Ready;
        },
        5000))
        << "the restart runs once the read has ended";
    EXPECT_EQ(plugin->cancelRequests.load(), 0);
    const QJsonObject pending = runtime.command("sessionCapture", {});
    ASSERT_EQ(pending.value("ok"), QJsonValue(true)) << pending.value("error").toString().toStdString();
    const std::shared_ptr<parv::engine::PluginCapture> capture = hostState().capture();
    ASSERT_TRUE(capture);
    ASSERT_TRUE(settled());
    EXPECT_EQ(capture->reply.value("ok"), QJsonValue(true)) << capture->reply.value("error").toString().toStdString();
}
