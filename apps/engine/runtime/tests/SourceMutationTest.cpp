// Two-phase session changes while audio runs on the simulated default machine, with real control threads and
// handles that answer like hosted plug-ins (this test environment starts no plug-in worker, so every fresh
// instance's preparation is refused): a removal that touches a running plug-in first reads its state while it
// plays; every failure leaves document, instance table and microphone as they were, with its own text; the
// roads that need no transaction; the commit's mirroring failure; the guarded unmute's start and cancel.

#include "control/ControlState.h"
#include "devices/tests/FakeIsolatedPlugin.h"
#include "plugins/IsolatedPlugin.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/SettingsApplyRefusal.h"
#include "runtime/SourceTransfer.h"
#include "runtime/tests/EventLoopSpin.h"
#include "runtime/tests/RunningEngine.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

using parv::engine::CoreState;
using parv::engine::PluginCapture;
using parv::engine::Runtime;
using parv::engine::PluginHostAccess;
using parv::plugins::PluginStatus;
using parv::testing::spinEventLoopUntil;

namespace {

const QJsonObject kRemoveSend{{"action", "send.remove"}, {"id", "send-effects-monitor"}};

// Where the state reads of several plug-ins wait for each other: a read goes on once `expected` reads have
// arrived, or after two seconds, so reads that run one after another never overlap.
struct Meeting
{
    std::atomic<int> arrived{0};
    int expected = 0;

    void join()
    {
        arrived.fetch_add(1);
        for (int i = 0; i < 1000 && arrived.load() < expected; ++i)
            QThread::msleep(2);
    }
};

// A running plug-in whose state can be read while it plays (or, once its history is invalid, as it retires);
// its revision counters move only when a test moves them.
class LivePlugin final : public parv::testing::FakeIsolatedPlugin
{
public:
    std::atomic<std::uint64_t> generation{3};
    std::atomic<std::uint64_t> revision{4};
    std::atomic<std::uint64_t> processed{1000};
    std::shared_ptr<Meeting> meeting; // set before a read starts
    bool refuseRead = false;          // likewise
    std::atomic<bool> holdParameters{false}; // a parameter read waits while set
    std::atomic<int> parameterReads{0};

    LivePlugin() { currentStatus = PluginStatus::Ready; }
    bool controlAvailable() const override { return true; }
    bool dryFallbackAllowed() const override { return true; }
    bool supportsActiveStateSnapshot() const override { return true; }
    std::uint64_t streamGeneration() const override { return generation.load(); }
    parv::plugins::PluginSnapshot snapshot() const override
    {
        parv::plugins::PluginSnapshot s;
        s.status = currentStatus;
        s.controlAvailable = true;
        s.parameterRevision = revision.load();
        s.processedBlocks = processed.load();
        s.streamGeneration = generation.load();
        return s;
    }
    bool snapshotActiveState(parv::plugins::ActivePluginState &result, std::string &error) override
    {
        if (meeting)
            meeting->join();
        if (refuseRead) {
            error = "插件拒绝读取状态";
            return false;
        }
        result.state = R"({"component":"bGl2ZQ==","controller":""})";
        result.parameterRevision = revision.load();
        result.streamGeneration = generation.load();
        return true;
    }
    bool saveRetiringState(std::string &state, std::string &information, std::string &error) override
    {
        state = R"({"component":"cmV0aXJlZA==","controller":""})";
        return metadataJson(information, error, false);
    }
    bool metadataJson(std::string &reply, std::string &, bool) override
    {
        parameterReads.fetch_add(1);
        while (holdParameters.load())
            QThread::msleep(2);
        reply = R"({"parameterRevision":")" + std::to_string(revision.load())
                + R"(","editorOpen":false,"parameters":[{"id":7,"readOnly":false,"valueValid":true,)"
                  R"("valueSource":"controller","pending":false,"value":0.25}]})";
        return true;
    }
};

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

class SourceMutationTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        running.start(); // each test starts from the default workspace
        if (HasFatalFailure())
            return;
        connectController();
    }
    void TearDown() override
    {
        parv::engine::detail::settingsApplyRefusal = nullptr;
        // A read still on its control thread finishes before its handle goes.
        for (auto &[key, instance] : hostState().instances())
            if (instance.control && instance.control->running)
                instance.control->running->cancelled = true;
        spinEventLoopUntil([&] { return hostState().jobs().empty() || (runtime().pollPlugins(), false); }, 5000);
    }

    Runtime &runtime() { return *running.runtime; }
    CoreState &core() { return runtime().coreState(); }
    PluginHostAccess hostState() { return PluginHostAccess(runtime()); }
    QJsonObject document() { return runtime().sessionState().model.document(); }

    void connectController()
    {
        ASSERT_TRUE(server.listen(QStringLiteral("parv-transfer-test-%1").arg(QCoreApplication::applicationPid())));
        client.connectToServer(server.serverName());
        ASSERT_TRUE(spinEventLoopUntil([&] { return server.hasPendingConnections(); }));
        engineSide = server.nextPendingConnection();
        runtime().controlState().controller = engineSide;
        runtime().controlState().ownerGeneration = 1;
    }

    // Puts a VST3 effect on an owner's chain and hosts it by a live handle.
    std::shared_ptr<LivePlugin> host(const QString &id, const char *ownerType = "mix", const char *ownerId = "mix-monitor",
                                     bool enabled = true)
    {
        const QJsonObject ack = runtime().command("sessionEdit", {{"action", "effect.add"}, {"ownerType", ownerType},
                                                                  {"ownerId", ownerId},
                                                                  {"item", parv::testing::vst3Effect(id, enabled)}});
        EXPECT_EQ(ack.value("ok"), QJsonValue(true)) << qPrintable(text(ack));
        auto plugin = std::make_shared<LivePlugin>();
        Runtime::PluginInstance record;
        record.instanceId = id;
        record.effect = parv::testing::vst3Effect(id).value("parameters").toObject();
        record.plugin = plugin;
        record.metadata = {{"parameterRevision", "4"}, {"editorOpen", false}}; // mirrored: no refresh is due
        record.serial = ++core().jobSequence;
        hostState().instances()[id] = std::move(record);
        return plugin;
    }

    // Polls as the native loop does.
    bool pollUntil(const std::function<bool()> &done, int timeoutMs = 20000)
    {
        return spinEventLoopUntil(
            [&] {
                runtime().pollPlugins();
                return done();
            },
            timeoutMs);
    }

    // Sends a change as the dispatcher does and parks a pending answer for the controller. The capture is kept
    // here: it can finish, and leave the state, before the test settles it.
    QJsonObject edit(const QJsonObject &args)
    {
        const QJsonObject answer = runtime().command("sessionEdit", args);
        pendingCapture.reset();
        if (answer.contains("pendingPluginCapture")) {
            pendingCapture = hostState().capture();
            EXPECT_TRUE(pendingCapture);
            EXPECT_TRUE(runtime().deferPluginReply(answer, engineSide, 41));
        }
        return answer;
    }

    // The final answer of a pending change.
    QJsonObject settle(const QJsonObject &answer)
    {
        if (!answer.contains("pendingPluginCapture"))
            return answer;
        const quint64 id = quint64(answer.value("pendingPluginCapture").toDouble());
        const std::shared_ptr<PluginCapture> capture =
            pendingCapture && pendingCapture->id == id ? pendingCapture : hostState().capture();
        EXPECT_TRUE(capture);
        if (!capture)
            return {};
        EXPECT_TRUE(pollUntil([&] { return !hostState().capture(); }));
        return capture->reply;
    }

    // The next acknowledgement the controller reads, past the state packets; empty when none came.
    QJsonObject ackRead(int timeoutMs = 3000)
    {
        QJsonObject ack;
        spinEventLoopUntil(
            [&] {
                while (ack.isEmpty() && client.canReadLine()) {
                    const QJsonObject packet = QJsonDocument::fromJson(client.readLine()).object();
                    if (packet.contains("ok"))
                        ack = packet;
                }
                return !ack.isEmpty();
            },
            timeoutMs);
        return ack;
    }

    // Waits until the pending transfer's job for the key is done on its control thread, without running the
    // main loop (which would take it).
    std::shared_ptr<parv::engine::PluginJob> heldJob(const QString &key)
    {
        for (int i = 0; i < 10000 && hostState().transfer(); ++i) {
            const auto found = hostState().transfer()->jobs.find(key);
            if (found != hostState().transfer()->jobs.end() && found->second->finished())
                return found->second;
            QThread::msleep(2);
        }
        return nullptr;
    }

    QLocalServer server;
    QLocalSocket client;
    QLocalSocket *engineSide = nullptr;
    std::shared_ptr<PluginCapture> pendingCapture;
    // Last: the engine stops before its controller's sockets go.
    parv::testing::RunningEngine running;
};

} // namespace

// An idle control record of the instance, as its first job leaves it.
void giveControl(Runtime::PluginInstance &record)
{
    record.control = std::make_shared<parv::engine::PluginControl>();
    record.control->worker = parv::plugins::ControlWorker::create();
    record.control->plugin = record.plugin;
}

QJsonObject mixEffect(const QJsonObject &document, const QString &id)
{
    for (const QJsonValue &mix : document.value("mixes").toArray())
        for (const QJsonValue &effect : mix.toObject().value("effects").toArray())
            if (effect.toObject().value("id") == id)
                return effect.toObject();
    return {};
}

// A send removed from a mix whose chain runs a plug-in: the plug-in's state is read while it plays into the
// proposed document, then a fresh instance is prepared from it; here the preparation is refused, so nothing
// changes and the controller is told why.
TEST_F(SourceMutationTest, ARemovalReadsTheRunningStateFirstAndCommitsNothingWhenThePrepareFails)
{
    const std::shared_ptr<LivePlugin> plugin = host("fx");
    const QJsonObject before = document();
    const QJsonObject pending = edit(kRemoveSend);
    ASSERT_TRUE(pending.contains("pendingPluginCapture")) << qPrintable(text(pending));
    EXPECT_EQ(runtime().pluginSnapshot().value("captureOperation"), "sessionRemoval");
    EXPECT_EQ(runtime().command("sessionEdit", {{"action", "send.remove"}, {"id", "send-effects-live"}}).value("error"),
              "配置或插件状态正在保存，请稍后重试");
    const std::shared_ptr<PluginCapture> capture = pendingCapture; // the state's may end before it is read
    ASSERT_TRUE(capture);
    ASSERT_TRUE(pollUntil([&] { return !hostState().transfer() || hostState().transfer()->preparing; }));
    ASSERT_EQ(capture->captured.count("fx"), 1u);
    const QJsonObject captured = capture->captured.at("fx");
    EXPECT_EQ(captured.value("values").toObject(), (QJsonObject{{"7", 0.25}}));
    EXPECT_FALSE(captured.value("state").toString().isEmpty());
    EXPECT_EQ(mixEffect(capture->document.document(), "fx").value("parameters").toObject(), captured)
        << "the state went into the proposed document";

    const QJsonObject final = settle(pending);
    EXPECT_EQ(final.value("ok"), QJsonValue(false));
    EXPECT_EQ(final.value("error"), "当前平台尚不支持隔离的 VST3 处理") << qPrintable(text(final));
    EXPECT_TRUE(final.value("committedRevision").isDouble());
    const QJsonObject ack = ackRead();
    EXPECT_EQ(ack.value("id"), 41);
    EXPECT_EQ(ack.value("error"), final.value("error"));
    EXPECT_EQ(document(), before);
    EXPECT_EQ(hostState().instances().at("fx").plugin, plugin);
    EXPECT_FALSE(hostState().transfer());
}

// A change that comes while the engine reads a plug-in's parameters by itself is taken at once: its state read
// waits behind the engine's, what the engine's read found changes nothing under the change, and once the change
// has ended the engine reads again and the document gets the values.
TEST_F(SourceMutationTest, AChangeDuringTheEnginesOwnParameterReadWaitsForIt)
{
    const std::shared_ptr<LivePlugin> plugin = host("fx");
    const QJsonObject before = document();
    Runtime::PluginInstance &record = hostState().instances().at("fx");
    giveControl(record);
    plugin->holdParameters = true;
    plugin->revision = 5; // moved inside the plug-in: the poll reads it by itself
    runtime().pollPlugins();
    ASSERT_TRUE(record.control && record.control->running);
    ASSERT_EQ(record.control->running->kind, "parameterRefresh");
    ASSERT_TRUE(spinEventLoopUntil([&] { return plugin->parameterReads.load() == 1; }));

    const QJsonObject pending = edit(kRemoveSend);
    ASSERT_TRUE(pending.contains("pendingPluginCapture")) << qPrintable(text(pending));
    ASSERT_TRUE(hostState().transfer() && hostState().transfer()->jobs.count("fx"));
    EXPECT_EQ(record.control->queued, hostState().transfer()->jobs.at("fx")) << "the state read waits";
    const std::shared_ptr<PluginCapture> capture = pendingCapture;
    plugin->holdParameters = false;
    ASSERT_TRUE(pollUntil([&] { return !hostState().transfer() || hostState().transfer()->preparing; }));
    ASSERT_EQ(capture->captured.count("fx"), 1u) << qPrintable(text(capture->reply));
    EXPECT_EQ(capture->captured.at("fx").value("values").toObject(), (QJsonObject{{"7", 0.25}}));
    // This environment refuses every fresh instance: the change got past everything the engine's read held.
    const QJsonObject final = settle(pending);
    EXPECT_EQ(final.value("error"), "当前平台尚不支持隔离的 VST3 处理") << qPrintable(text(final));
    EXPECT_EQ(ackRead().value("error"), final.value("error"));
    EXPECT_EQ(document().value("sends"), before.value("sends")) << "the removal is not committed";

    ASSERT_TRUE(pollUntil([&] {
        return hostState().jobs().empty()
               && mixEffect(document(), "fx").value("parameters").toObject().value("values").toObject()
                      == QJsonObject{{"7", 0.25}};
    })) << "read again after the change: " << qPrintable(text(mixEffect(document(), "fx")));
    EXPECT_EQ(hostState().instances().at("fx").metadata.value("parameterRevision"), "5");
    EXPECT_EQ(plugin->parameterReads.load(), 3) << "the engine's read, the state read's, and the read again";
}

// Every way a transaction is refused or fails on the way leaves document, instance table and audio as they
// were, with its own text.
TEST_F(SourceMutationTest, EveryFailureLeavesEverythingAsItWasWithItsOwnText)
{
    const std::shared_ptr<LivePlugin> plugin = host("fx");
    struct Case
    {
        const char *name;
        std::function<void(SourceMutationTest &, LivePlugin &)> before; // ahead of the change
        std::function<void(SourceMutationTest &, LivePlugin &)> during; // once the state read is done
        QString error;
    };
    const QString changed = QStringLiteral("转移期间连接、配置或安全状态已更改，未应用旧结果");
    const QString instance = QStringLiteral("准备期间插件实例、参数或安全状态已改变，原配置保持不变：fx");
    const auto record = [](SourceMutationTest &t) -> Runtime::PluginInstance & { return t.hostState().instances().at("fx"); };
    const Case cases[] = {
        {"deadline", {}, [](SourceMutationTest &t, LivePlugin &) {
             t.hostState().transfer()->deadline = std::chrono::steady_clock::now(); },
         QStringLiteral("音源转移准备超时，原配置保持不变")},
        {"routing revision", {}, [](SourceMutationTest &t, LivePlugin &) { ++t.core().routingRevision; }, changed},
        {"audio generation", {}, [](SourceMutationTest &t, LivePlugin &) { ++t.core().audioGeneration; }, changed},
        {"plug-in session", {}, [](SourceMutationTest &t, LivePlugin &) { ++t.hostState().sessionGeneration(); }, changed},
        {"stream generation", {}, [](SourceMutationTest &, LivePlugin &p) { ++p.generation; }, instance},
        {"parameter revision", {},
         [](SourceMutationTest &t, LivePlugin &) { ++t.hostState().transfer()->parameterRevisions["fx"]; }, instance},
        {"crashed meanwhile", {}, [](SourceMutationTest &, LivePlugin &p) { p.currentStatus = PluginStatus::Crashed; },
         instance},
        {"slot route", {}, [](SourceMutationTest &t, LivePlugin &) { ++t.core().effectRoutes[3].generation; },
         QStringLiteral("音效播放路径在转移准备期间改变，请重新转移；当前播放保持不变")},
        {"busy control",
         [&record](SourceMutationTest &t, LivePlugin &) {
             giveControl(record(t));
             record(t).control->queued = std::make_shared<parv::engine::PluginJob>();
         },
         {}, QStringLiteral("受影响插件控制繁忙，原配置保持不变：fx")},
        {"editor open", [&record](SourceMutationTest &t, LivePlugin &) { record(t).metadata.insert("editorOpen", true); },
         {}, QStringLiteral("请先关闭编辑器并恢复受影响插件，原配置保持不变：fx (ready)")},
        {"crashed", [](SourceMutationTest &, LivePlugin &p) { p.currentStatus = PluginStatus::Crashed; }, {},
         QStringLiteral("请先关闭编辑器并恢复受影响插件，原配置保持不变：fx (crashed)")},
        {"starting", [](SourceMutationTest &, LivePlugin &p) { p.currentStatus = PluginStatus::Starting; }, {},
         QStringLiteral("请先关闭编辑器并恢复受影响插件，原配置保持不变：fx (starting)")},
        {"not prepared", [&record](SourceMutationTest &t, LivePlugin &) { record(t).plugin.reset(); }, {},
         QStringLiteral("受影响插件尚未准备，原配置保持不变：fx")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject before = document();
        const Runtime::PluginInstance kept = record(*this);
        const quint64 routing = core().routingRevision;
        const auto routes = core().effectRoutes;
        if (c.before)
            c.before(*this, *plugin);
        const QJsonObject answer = edit(kRemoveSend);
        if (!c.during) {
            EXPECT_EQ(answer.value("ok"), QJsonValue(false));
            EXPECT_EQ(answer.value("error").toString(), c.error) << qPrintable(text(answer));
        } else {
            ASSERT_TRUE(answer.contains("pendingPluginCapture")) << qPrintable(text(answer));
            ASSERT_TRUE(heldJob("fx"));
            c.during(*this, *plugin);
            const QJsonObject final = settle(answer);
            EXPECT_EQ(final.value("ok"), QJsonValue(false));
            EXPECT_EQ(final.value("error").toString(), c.error) << qPrintable(text(final));
            EXPECT_EQ(ackRead().value("error").toString(), c.error);
            EXPECT_EQ(core().statusError, c.error);
        }
        EXPECT_EQ(document(), before);
        EXPECT_FALSE(hostState().transfer());
        EXPECT_FALSE(hostState().capture());
        EXPECT_TRUE(pollUntil([&] { return hostState().jobs().empty(); }));
        if (record(*this).control)
            record(*this).control->queued.reset();
        record(*this) = kept;
        EXPECT_EQ(record(*this).plugin, plugin);
        core().routingRevision = routing;
        core().effectRoutes = routes;
        plugin->currentStatus = PluginStatus::Ready;
        plugin->revision = 4;
    }
}

// A controller that reconnects while the change prepares gets no acknowledgement, and nothing is applied.
TEST_F(SourceMutationTest, AReconnectedControllerGetsNoAnswerAndNothingIsApplied)
{
    const std::shared_ptr<LivePlugin> plugin = host("fx");
    const QJsonObject before = document();
    const QJsonObject answer = edit(kRemoveSend);
    ASSERT_TRUE(answer.contains("pendingPluginCapture"));
    ASSERT_TRUE(heldJob("fx"));
    ++runtime().controlState().ownerGeneration; // the same socket, a new controller session
    const QJsonObject final = settle(answer);
    EXPECT_EQ(final.value("error").toString(), "音源转移期间控制连接已失效，未应用结果");
    EXPECT_TRUE(ackRead(500).isEmpty()) << "no acknowledgement at all";
    EXPECT_EQ(document(), before);
    EXPECT_EQ(hostState().instances().at("fx").plugin, plugin);
}

// The commit of a transfer whose fresh instance is ready: document and instance become current together with
// one undo entry. When the settings cannot be mirrored after the new graph was configured, the fresh instance
// the graph plays stays in the table, supervised, and the change is answered as not committed, without an undo
// entry.
TEST_F(SourceMutationTest, ACommitInstallsTheFreshInstanceAndAFailedMirroringKeepsIt)
{
    for (const bool mirrorFails : {false, true}) {
        SCOPED_TRACE(mirrorFails ? "mirroring fails" : "commits");
        const std::shared_ptr<LivePlugin> old = host(mirrorFails ? "fx-b" : "fx-a");
        const QString key = mirrorFails ? "fx-b" : "fx-a";
        parv::engine::SessionModel proposed = runtime().sessionState().model;
        QString error;
        ASSERT_TRUE(proposed.apply("send.remove", {{"id", mirrorFails ? "send-effects-live" : "send-effects-monitor"}}, error));
        auto transfer = std::make_unique<Runtime::SourceTransfer>();
        transfer->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        transfer->routingRevision = core().routingRevision;
        transfer->audioGeneration = core().audioGeneration;
        transfer->gateToken = core().runSafety->state().gateToken;
        transfer->plainRemoval = true;
        transfer->preparing = true;
        Runtime::PluginInstance fresh = hostState().instances().at(key);
        fresh.plugin = std::make_shared<LivePlugin>();
        fresh.serial = ++core().jobSequence;
        giveControl(fresh);
        transfer->preparedInstances.emplace(key, fresh);
        auto capture = std::make_shared<PluginCapture>();
        capture->id = ++core().jobSequence;
        capture->command = "sessionRemoval";
        capture->document = proposed;
        capture->pluginGeneration = hostState().sessionGeneration();
        capture->sessionRevision = runtime().sessionState().revision;
        capture->waiting.push_back({engineSide, 5, 1, 0});
        hostState().transfer() = std::move(transfer);
        hostState().capture() = capture;
        const std::size_t undo = runtime().sessionState().undoStack.size();
        if (mirrorFails)
            parv::engine::detail::settingsApplyRefusal = [](const parv::Settings &, QString &message) {
                message = QStringLiteral("设置镜像失败");
                return false;
            };
        runtime().finishSourceTransfer(true, QString());
        parv::engine::detail::settingsApplyRefusal = nullptr;
        const QJsonObject final = capture->reply;
        EXPECT_EQ(final.value("ok"), QJsonValue(!mirrorFails)) << qPrintable(text(final));
        EXPECT_EQ(ackRead().value("ok"), QJsonValue(!mirrorFails));
        EXPECT_EQ(hostState().instances().at(key).plugin, fresh.plugin) << "the instance the running graph plays";
        EXPECT_FALSE(hostState().transfer());
        EXPECT_FALSE(hostState().capture());
        if (mirrorFails) {
            EXPECT_EQ(final.value("error"), "设置镜像失败");
            EXPECT_EQ(runtime().sessionState().undoStack.size(), undo);
        } else {
            EXPECT_EQ(final.value("schemaVersion"), 5);
            EXPECT_EQ(final.value("document").toObject(), document());
            bool sendLeft = false;
            for (const QJsonValue &send : document().value("sends").toArray())
                sendLeft = sendLeft || send.toObject().value("id") == "send-effects-monitor";
            EXPECT_FALSE(sendLeft);
            EXPECT_EQ(runtime().sessionState().undoStack.size(), undo + 1);
        }
    }
}

// The roads that need no transaction while audio runs: a toggle of a built-in effect, and a toggle of a VST3
// effect whose instance is healthy, idle and prepared as the effect now is; with its editor open the change
// needs a transaction, which refuses it. Enabling a crashed one first prepares it and answers with the job; a
// disable cancels that preparation.
TEST_F(SourceMutationTest, TogglesCommitAtOnceAndARecoveringEnableAnswersWithItsJob)
{
    const std::shared_ptr<LivePlugin> plugin = host("fx");
    giveControl(hostState().instances().at("fx"));
    QJsonObject answer = runtime().command(
        "sessionEdit", {{"action", "effect.add"}, {"ownerType", "send"}, {"ownerId", "send-mic-monitor"},
                        {"item", QJsonObject{{"id", "level"}, {"type", "gain"}, {"enabled", true},
                                             {"parameters", QJsonObject{{"gainDb", -6.0}}}}}});
    ASSERT_EQ(answer.value("ok"), QJsonValue(true)) << qPrintable(text(answer));
    const QJsonObject gain{{"action", "effect.update"}, {"ownerType", "send"}, {"ownerId", "send-mic-monitor"},
                           {"id", "level"}, {"patch", QJsonObject{{"enabled", false}}}};
    answer = runtime().command("sessionEdit", gain);
    EXPECT_EQ(answer.value("schemaVersion"), 5) << qPrintable(text(answer));

    const auto toggle = [](bool enabled) {
        return QJsonObject{{"action", "effect.update"}, {"ownerType", "mix"}, {"ownerId", "mix-monitor"},
                           {"id", "fx"}, {"patch", QJsonObject{{"enabled", enabled}}}};
    };
    const quint64 sequence = core().jobSequence;
    answer = runtime().command("sessionEdit", toggle(false));
    EXPECT_EQ(answer.value("schemaVersion"), 5) << qPrintable(text(answer));
    EXPECT_EQ(core().jobSequence, sequence) << "switched in place: no transaction was opened";
    EXPECT_EQ(hostState().instances().at("fx").plugin, plugin);

    hostState().instances().at("fx").metadata.insert("editorOpen", true);
    EXPECT_EQ(runtime().command("sessionEdit", toggle(true)).value("error"),
              "请先关闭编辑器并恢复受影响插件，原配置保持不变：fx (ready)");
    hostState().instances().at("fx").metadata.insert("editorOpen", false);

    // Crashed while disabled: the enable prepares it first and answers with the job.
    plugin->currentStatus = PluginStatus::Crashed;
    const QJsonObject before = document();
    answer = runtime().command("sessionEdit", toggle(true));
    ASSERT_TRUE(answer.contains("pendingPluginJob")) << qPrintable(text(answer));
    EXPECT_EQ(document(), before) << "not enabled before the job has a ready plug-in";
    const Runtime::PluginInstance &record = hostState().instances().at("fx");
    ASSERT_TRUE(record.control && record.control->running);
    const std::shared_ptr<parv::engine::PluginJob> job = record.control->running;
    EXPECT_EQ(double(job->id), answer.value("pendingPluginJob").toDouble());
    EXPECT_EQ(job->args.value("enableIntent").toObject(), toggle(true));
    EXPECT_TRUE(record.suspendedControl) << "the old control record waits aside";
    EXPECT_TRUE(record.automaticRecovery.inFlight);
    EXPECT_EQ(runtime().command("sessionEdit", toggle(true)).value("error"), "插件控制正在准备，请稍后重新开启");
    // A disable before it is ready cancels it and goes through as an ordinary change.
    answer = settle(runtime().command("sessionEdit", toggle(false)));
    EXPECT_TRUE(job->cancelled.load());
    EXPECT_EQ(answer.value("ok"), QJsonValue(true)) << qPrintable(text(answer));
}

// Without audio a removal commits at once, like an ordinary edit.
TEST(SourceMutationIdle, ARemovalWithoutAudioCommitsAtOnce)
{
    Runtime runtime{nullptr, false};
    const QJsonObject answer = runtime.command("sessionEdit", {{"action", "channel.remove"}, {"id", "channel-system"}});
    EXPECT_EQ(answer.value("ok"), QJsonValue(true)) << qPrintable(text(answer));
    EXPECT_EQ(answer.value("schemaVersion"), 5);
    EXPECT_EQ(answer.value("document").toObject(), runtime.sessionState().model.document());
    EXPECT_FALSE(PluginHostAccess(runtime).capture());
}

// The guarded unmute: once the mute invalidated the history of the microphone's plug-in, the unmute keeps the
// microphone muted while the plug-in's state is read for a fresh instance; the transfer compares the
// plug-in's parameter revision, which the processed block count would never equal. A new mute cancels it.
TEST_F(SourceMutationTest, AGuardedUnmuteStartsARebuildAndANewMuteCancelsIt)
{
    const std::shared_ptr<LivePlugin> plugin = host("mic-fx", "channel", "channel-mic");
    giveControl(hostState().instances().at("mic-fx"));
    ASSERT_EQ(runtime().command("set", {{"path", "micMuted"}, {"value", true}}).value("ok"), QJsonValue(true));
    ASSERT_EQ(core().micPrivacyTickets.count("mic-fx"), 1u);
    plugin->currentStatus = PluginStatus::HistoryInvalidated; // what the muted chain's reset does

    QJsonObject answer = runtime().command("set", {{"path", "micMuted"}, {"value", false}});
    ASSERT_TRUE(answer.contains("pendingPluginCapture")) << qPrintable(text(answer));
    ASSERT_TRUE(runtime().deferPluginReply(answer, engineSide, 9));
    EXPECT_TRUE(runtime().micRecoveryPending());
    EXPECT_TRUE(core().settings.micMuted) << "muted until the rebuild commits";
    EXPECT_EQ(runtime().command("set", {{"path", "micMuted"}, {"value", false}}).value("pending"), QJsonValue(true));
    const std::shared_ptr<parv::engine::PluginJob> read = heldJob("mic-fx");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, "privacyState");
    EXPECT_EQ(runtime().command("set", {{"path", "micMuted"}, {"value", true}}).value("ok"), QJsonValue(true));
    const QJsonObject ack = ackRead();
    EXPECT_EQ(ack.value("id"), 9);
    EXPECT_EQ(ack.value("error"), "新的麦克风操作已取消旧解除静音准备，麦克风保持静音");
    EXPECT_TRUE(core().settings.micMuted);
    EXPECT_FALSE(hostState().transfer());
    EXPECT_FALSE(runtime().micRecoveryPending());
    EXPECT_EQ(hostState().instances().at("mic-fx").plugin, plugin);

    // The same unmute left to run: the fresh instance cannot be prepared here, so the microphone stays muted.
    plugin->currentStatus = PluginStatus::HistoryInvalidated;
    ASSERT_EQ(core().micPrivacyTickets.count("mic-fx"), 1u);
    answer = runtime().command("set", {{"path", "micMuted"}, {"value", false}});
    ASSERT_TRUE(answer.contains("pendingPluginCapture")) << qPrintable(text(answer));
    const QJsonObject final = settle(answer);
    EXPECT_EQ(final.value("ok"), QJsonValue(false)) << qPrintable(text(final));
    EXPECT_TRUE(core().settings.micMuted);
}

// The reads of the affected plug-ins run side by side, each on its instance's control thread, as the jobs' own
// records of when they ran show; then every fresh instance's preparation starts at once, and since they fail
// here, nothing of the change is applied.
TEST_F(SourceMutationTest, TheAffectedPluginsAreReadAndPreparedSideBySide)
{
    const QStringList keys{"fx-a", "fx-b"};
    auto meeting = std::make_shared<Meeting>();
    meeting->expected = int(keys.size());
    std::vector<std::shared_ptr<LivePlugin>> plugins;
    for (const QString &key : keys) {
        plugins.push_back(host(key));
        plugins.back()->meeting = meeting;
    }
    const QJsonObject before = document();
    const QJsonObject pending = edit(kRemoveSend);
    ASSERT_TRUE(pending.contains("pendingPluginCapture")) << qPrintable(text(pending));
    ASSERT_TRUE(hostState().transfer());
    EXPECT_EQ(hostState().transfer()->jobs.size(), std::size_t(keys.size())) << "every read started with the change";

    std::vector<std::shared_ptr<parv::engine::PluginJob>> reads;
    for (const QString &key : keys) {
        reads.push_back(heldJob(key));
        ASSERT_TRUE(reads.back()) << key.toStdString();
    }
    const auto lastStart = std::max(reads[0]->ranFrom, reads[1]->ranFrom);
    const auto firstEnd = std::min(reads[0]->ranUntil, reads[1]->ranUntil);
    EXPECT_LT(lastStart, firstEnd) << "each read began before the other ended";

    ASSERT_TRUE(pollUntil([&] { return !hostState().transfer() || hostState().transfer()->preparing; }));
    ASSERT_TRUE(hostState().transfer());
    EXPECT_EQ(hostState().transfer()->jobs.size(), std::size_t(keys.size()))
        << "every fresh instance's preparation started together";
    const QJsonObject final = settle(pending);
    EXPECT_EQ(final.value("ok"), QJsonValue(false));
    EXPECT_EQ(document(), before);
    for (std::size_t i = 0; i < plugins.size(); ++i)
        EXPECT_EQ(hostState().instances().at(keys[int(i)]).plugin, plugins[i]) << "the running instances stay";
    EXPECT_TRUE(pollUntil([&] { return hostState().jobs().empty(); })) << "every job of the change was completed";
}

// One read failing beside others that succeed ends the whole change: nothing is applied, and the read that
// is still on its way is completed with the failure.
TEST_F(SourceMutationTest, OneFailedReadAmongSeveralCommitsNothing)
{
    const QStringList keys{"fx-a", "fx-b", "fx-c"};
    std::vector<std::shared_ptr<LivePlugin>> plugins;
    for (const QString &key : keys)
        plugins.push_back(host(key));
    plugins[1]->refuseRead = true;
    const QJsonObject before = document();
    std::map<QString, Runtime::PluginInstance> kept = hostState().instances();
    const QJsonObject pending = edit(kRemoveSend);
    ASSERT_TRUE(pending.contains("pendingPluginCapture")) << qPrintable(text(pending));
    const QJsonObject final = settle(pending);
    EXPECT_EQ(final.value("ok"), QJsonValue(false));
    EXPECT_EQ(final.value("error"), "插件拒绝读取状态") << qPrintable(text(final));
    EXPECT_EQ(ackRead().value("error"), final.value("error"));
    EXPECT_EQ(document(), before);
    EXPECT_FALSE(hostState().transfer());
    for (const QString &key : keys) {
        EXPECT_EQ(hostState().instances().at(key).plugin, kept.at(key).plugin) << key.toStdString();
        EXPECT_EQ(hostState().instances().at(key).effect, kept.at(key).effect) << key.toStdString();
    }
    EXPECT_TRUE(pollUntil([&] { return hostState().jobs().empty(); }));
}
