// The plug-in state capture before saves, scene switches and shutdown, with real control threads and handles
// that answer like a hosted plug-in: states are read side by side, as many at once as the state store admits,
// into the document before the command runs; a hung plug-in, the shutdown budget and the instance limit; several shutdown requests each
// get the final acknowledgement; the background scene store writes the scene and reports a failing sync.

#include "control/ControlState.h"
#include "devices/tests/FakeIsolatedPlugin.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/PluginSceneStore.h"
#include "runtime/SourceTransfer.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/EventLoopSpin.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using parv::engine::CoreState;
using parv::engine::PluginCapture;
using parv::engine::PluginSceneStore;
using parv::engine::Runtime;
using parv::engine::PluginHostAccess;
using parv::testing::spinEventLoopUntil;

namespace {

// What every handle of one test shares: the order of the state reads, how many run at once, and a gate
// that holds a read while closed. The handles own it with the test: a timed-out read's control thread is left
// running and may start the next read after the test has gone.
struct Reads
{
    // Guards the order list alone; the counters and gates are atomic because control threads and
    // the test thread use them at the same time.
    std::mutex lock;
    QStringList order;
    std::atomic<int> inFlight{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> fail{false};
    std::atomic<bool> holdParameters{false}; // a parameter read waits while set
    std::atomic<int> parameterReads{0};
    QString failing; // the one handle whose reads fail; set before a capture starts
};

// A fake plug-in whose state and parameter reads wait in short sleeps while their gate is closed.
// It counts each state read on entry and on both ways out, so a test can see how many are running
// and the tear-down can wait for zero.
class StatefulPlugin final : public parv::testing::FakeIsolatedPlugin
{
public:
    StatefulPlugin(QString name, std::shared_ptr<Reads> reads) : name_(std::move(name)), shared_(std::move(reads)) {}
    bool controlAvailable() const override { return true; }
    bool saveState(std::string &state, std::string &error) override
    {
        // The old count plus one includes this read. A failed exchange reloads the recorded
        // maximum, so the loop ends once that is at least this count: with 1 recorded, a read that
        // counts 2 stores 2, and a later one that counts 1 leaves it alone.
        const int now = reads_.inFlight.fetch_add(1) + 1;
        int most = reads_.mostAtOnce.load();
        while (now > most && !reads_.mostAtOnce.compare_exchange_weak(most, now)) {
        }
        while (reads_.hold.load())
            QThread::msleep(2);
        // Failure is decided after the gate opens, and a failed read leaves no entry in the order
        // list.
        if (reads_.fail.load() || name_ == reads_.failing) {
            reads_.inFlight.fetch_sub(1);
            error = "插件拒绝保存状态";
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(reads_.lock);
            reads_.order << name_;
        }
        // The name in base64 makes each handle's state different and needs no escaping inside the
        // JSON text.
        state = R"({"component":")" + name_.toUtf8().toBase64().toStdString() + R"(","controller":""})";
        reads_.inFlight.fetch_sub(1);
        return true;
    }
    bool metadataJson(std::string &reply, std::string &, bool) override
    {
        reads_.parameterReads.fetch_add(1);
        while (reads_.holdParameters.load())
            QThread::msleep(2);
        // Parameter 7 can be written and parameter 9 is read-only, so a capture of this reply
        // should put only 7 with 0.25 into the saved values.
        reply = R"({"parameterRevision":"4","parameters":[{"id":7,"readOnly":false,"valueValid":true,)"
                R"("valueSource":"controller","pending":false,"value":0.25},{"id":9,"readOnly":true,)"
                R"("valueValid":true,"valueSource":"controller","pending":false,"value":0.5}]})";
        return true;
    }

private:
    QString name_;
    std::shared_ptr<Reads> shared_;
    // Must stay below the shared pointer: members are initialised in the order of declaration, and
    // this reference is taken from it.
    Reads &reads_ = *shared_;
};

QString effectName(int i)
{
    // Two digits with a leading zero make text order equal to number order, fx-02 before fx-10.
    // Comparing the sorted reads with the document order depends on this.
    return QStringLiteral("fx-%1").arg(i, 2, 10, QLatin1Char('0'));
}

// Holds a runtime whose hosted plug-ins are replaced by fake ones, and the gates that control
// their reads. A test usually fills the document, closes a gate, sends a command, checks the
// pending capture, then opens the gate and polls until the capture has answered.
class PluginCaptureTest : public ::testing::Test
{
protected:
    // A held read still runs on its control thread: let it finish before the reads it writes to go.
    void TearDown() override
    {
        reads.hold = false;
        // At most 2500 rounds of 2 ms, about 5 seconds, so a read that never ends cannot hold the
        // tear-down for good.
        for (int i = 0; i < 2500 && reads.inFlight.load() != 0; ++i)
            QThread::msleep(2);
    }

    CoreState &core() { return runtime.coreState(); }

    // The access object is a temporary, but what it hands out belongs to the runtime, so clearing
    // or assigning through it changes the runtime itself.
    PluginHostAccess hostState() { return PluginHostAccess(runtime); }

    // The default document with `count` VST3 effects, 16 to a chain over its channels and then its mixes, each
    // hosted by a stateful handle. documentOrder is the order a capture reads them in.
    void host(int count)
    {
        QJsonObject document = parv::engine::SessionModel::defaults();
        int next = 0;
        documentOrder.clear();
        for (const char *owners : {"channels", "mixes"}) {
            QJsonArray list = document.value(owners).toArray();
            for (int o = 0; o < list.size() && next < count; ++o) {
                QJsonObject owner = list.at(o).toObject();
                QJsonArray chain = owner.value("effects").toArray();
                // Effects already in a chain count towards its 16. With empty chains, 65 effects
                // fill four owners and put one into the fifth.
                for (int k = chain.size(); k < 16 && next < count; ++k, ++next) {
                    chain.append(parv::testing::vst3Effect(effectName(next)));
                    documentOrder << effectName(next);
                }
                owner.insert("effects", chain);
                list.replace(o, owner);
            }
            document.insert(owners, list);
        }
        ASSERT_EQ(next, count) << "the default document has room for every effect";
        const QJsonObject committed =
            runtime.command("sessionCommit", {{"document", document}, {"schemaVersion", 5}});
        ASSERT_EQ(committed.value("ok"), QJsonValue(true)) << committed.value("error").toString().toStdString();
        // The commit comes first, and whatever records it left are then replaced, so that each
        // effect in the document is served by a fake handle under the same id.
        hostState().instances().clear();
        for (int i = 0; i < count; ++i) {
            Runtime::PluginInstance record;
            record.instanceId = effectName(i);
            // The record starts with the same parameters as the document; tests compare against
            // them to see whether a capture changed the record.
            record.effect = parv::testing::vst3Effect(effectName(i)).value("parameters").toObject();
            record.plugin = std::make_shared<StatefulPlugin>(effectName(i), sharedReads);
            hostState().instances().emplace(effectName(i), std::move(record));
        }
    }

    // Searches channels, sends and mixes and returns the parameters of the first match, or an
    // empty object when no effect has the id.
    QJsonObject effectInDocument(const QString &id)
    {
        const QJsonObject document = runtime.sessionState().model.document();
        for (const char *owners : {"channels", "sends", "mixes"})
            for (const QJsonValue &owner : document.value(owners).toArray())
                for (const QJsonValue &effect : owner["effects"].toArray())
                    if (effect["id"] == id)
                        return effect["parameters"].toObject();
        return {};
    }

    // A controller connection: the client end for the test, the engine's end made the runtime's controller.
    void connectController(QLocalServer &server, QLocalSocket &client, QLocalSocket *&engineSide)
    {
        // The process id in the name keeps test programs running at the same time from meeting on
        // one server.
        ASSERT_TRUE(server.listen(QStringLiteral("parv-capture-test-%1").arg(QCoreApplication::applicationPid())));
        client.connectToServer(server.serverName());
        ASSERT_TRUE(spinEventLoopUntil([&] { return server.hasPendingConnections(); }));
        engineSide = server.nextPendingConnection();
        runtime.controlState().controller = engineSide;
    }

    // Polls as the native loop does until the capture has answered.
    bool settle(int timeoutMs = 20000)
    {
        // The condition polls before it looks, so the runtime is polled at least once. The runtime
        // lets go of the capture when it ends, so a test that wants the reply must take its own
        // shared pointer beforehand.
        return spinEventLoopUntil(
            [&] {
                runtime.pollPlugins();
                return !hostState().capture();
            },
            timeoutMs);
    }

    // Declared before the runtime and so destroyed after it. The reference below depends on this
    // member being initialised first.
    std::shared_ptr<Reads> sharedReads = std::make_shared<Reads>();
    Reads &reads = *sharedReads;
    QStringList documentOrder;
    Runtime runtime{nullptr, false};
};

} // namespace

// The reads that finished, in document order.
QStringList sortedReads(Reads &reads)
{
    // Reads finish in whatever order their threads run, so the list is copied under the lock and
    // sorted before it is compared.
    std::lock_guard<std::mutex> guard(reads.lock);
    QStringList order = reads.order;
    order.sort();
    return order;
}

// Every read starts at once on its instance's control thread; the state store lets two run together.
TEST_F(PluginCaptureTest, EachCommandReadsEveryStateSideBySideThenRuns)
{
    struct Case
    {
        const char *command;
        int instances;
    };
    for (const Case &c : {Case{"sessionCapture", 1}, Case{"sceneSave", 3}, Case{"sessionCapture", 5}}) {
        SCOPED_TRACE(std::string(c.command) + " with " + std::to_string(c.instances));
        reads.order.clear();
        reads.mostAtOnce = 0;
        host(c.instances);
        // The gate closes before the command, so every job can be seen as started while none has
        // finished.
        reads.hold = true;
        const QJsonObject pending = runtime.command(c.command, {});
        ASSERT_EQ(pending.value("ok"), QJsonValue(true)) << pending.value("error").toString().toStdString();
        ASSERT_TRUE(pending.contains("pendingPluginCapture"));
        const std::shared_ptr<PluginCapture> capture = hostState().capture();
        EXPECT_EQ(capture->jobs.size(), std::size_t(c.instances)) << "every read started with the command";
        EXPECT_EQ(capture->started, std::size_t(c.instances));
        // One instance gives 1; three and five both give 2, the number of state reads that may run
        // together.
        const int together = std::min(c.instances, 2);
        EXPECT_TRUE(spinEventLoopUntil([&] { return reads.inFlight.load() == together; }))
            << "the held reads run together";
        reads.hold = false;
        EXPECT_EQ(runtime.pluginSnapshot().value("captureOperation"), c.command);
        EXPECT_EQ(runtime.command("sceneSave", {}).value("error"), "插件状态保存尚未完成，请勿重复保存");
        ASSERT_TRUE(settle());
        EXPECT_EQ(capture->reply.value("ok"), QJsonValue(true)) << capture->reply.value("error").toString().toStdString();
        // Waiting for the scene store keeps the next round from changing the document while a
        // write is still pending.
        ASSERT_TRUE(spinEventLoopUntil([&] { return !runtime.pluginHost().sceneStorePending(); }));

        EXPECT_EQ(sortedReads(reads), documentOrder);
        EXPECT_EQ(reads.mostAtOnce.load(), together) << "no more reads at once than the store admits";
        for (int i = 0; i < c.instances; ++i) {
            const QJsonObject parameters = effectInDocument(effectName(i));
            EXPECT_FALSE(parameters.value("state").toString().isEmpty()) << effectName(i).toStdString();
            EXPECT_EQ(parameters.value("values").toObject(), (QJsonObject{{"7", 0.25}})) << "read-only values stay out";
            EXPECT_EQ(hostState().instances().at(effectName(i)).effect, parameters) << "the record runs what is saved";
        }
        EXPECT_TRUE(hostState().jobs().empty());
        EXPECT_FALSE(runtime.pluginSnapshot().value("captureBusy").toBool());
    }
}

// With nothing to read, the command answers directly with the committed revision, and no capture
// is left behind to poll.
TEST_F(PluginCaptureTest, WithoutPluginsTheCommandRunsAtOnce)
{
    host(0);
    const QJsonObject answer = runtime.command("sessionCapture", {});
    EXPECT_EQ(answer.value("ok"), QJsonValue(true));
    EXPECT_TRUE(answer.value("committedRevision").isDouble());
    EXPECT_FALSE(answer.contains("pendingPluginCapture"));
    EXPECT_FALSE(hostState().capture());
}

TEST_F(PluginCaptureTest, RefusalsLeaveEverythingAsItWas)
{
    // One more than the 64 instances that a capture accepts, so the first case reaches the limit.
    host(65);
    const QJsonObject before = runtime.sessionState().model.document();
    struct Case
    {
        const char *command;
        QJsonObject args;
        const char *error;
    };
    const Case cases[] = {
        {"sceneSave", {}, "插件状态捕获超过实例上限"},
        {"sessionCapture", {{"x", 1}}, "保存状态不接受额外参数"},
        {"scene", {{"name", "nowhere"}}, "场景保存目标无效"},
        {"scene", {{"name", "workspace"}, {"x", 1}}, "场景保存目标无效"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // The scene switch checks its name itself before it hands over; the capture checks again.
        const QJsonObject answer = runtime.capturePlugins(c.command, c.args);
        EXPECT_EQ(answer.value("ok"), QJsonValue(false));
        EXPECT_EQ(answer.value("error").toString(), c.error);
        EXPECT_FALSE(hostState().capture());
    }
    EXPECT_EQ(runtime.command("scene", {{"name", "workspace"}}), (QJsonObject{{"ok", true}, {"error", ""}}))
        << "the active scene is answered at once";
    EXPECT_EQ(runtime.sessionState().model.document(), before);
    EXPECT_TRUE(reads.order.isEmpty());

    // A user's own job, here waiting behind the engine's parameter read, refuses a save before anything is read.
    hostState().instances().erase(effectName(64));
    Runtime::PluginInstance &first = hostState().instances().at(effectName(0));
    // With one record erased, 64 remain and the limit no longer answers first. The refresh takes
    // the control and the parameter change queues behind it, which makes the save fail on the busy
    // control.
    ASSERT_TRUE(runtime.startPluginJob(first, "parameterRefresh", {{"parameterRevision", "1"}}));
    ASSERT_TRUE(runtime.startPluginJob(first, "pluginParameter", {{"parameter", 7}, {"value", 0.5}}));
    ASSERT_TRUE(first.control->queued);
    EXPECT_EQ(runtime.command("sceneSave", {}).value("error"), "插件控制操作尚未结束，未保存过期状态；请稍后重试");
    EXPECT_TRUE(reads.order.isEmpty());
}

// The engine's own parameter read may hold a plug-in's control when a save comes: the save is taken, its read
// of that plug-in waits behind the engine's, and the values the engine read change nothing under the save.
TEST_F(PluginCaptureTest, ASaveDuringTheEnginesOwnParameterReadWaitsForIt)
{
    host(2);
    reads.holdParameters = true;
    Runtime::PluginInstance &first = hostState().instances().at(effectName(0));
    ASSERT_TRUE(runtime.startPluginJob(first, "parameterRefresh", {{"parameterRevision", "4"}}));
    // The count rises inside the read, so from here on the control thread is known to be held
    // there when the save arrives.
    ASSERT_TRUE(spinEventLoopUntil([&] { return reads.parameterReads.load() == 1; }));

    const QJsonObject pending = runtime.command("sceneSave", {});
    ASSERT_EQ(pending.value("ok"), QJsonValue(true)) << pending.value("error").toString().toStdString();
    ASSERT_TRUE(pending.contains("pendingPluginCapture"));
    const std::shared_ptr<PluginCapture> capture = hostState().capture();
    ASSERT_TRUE(capture->jobs.count(effectName(0)));
    EXPECT_EQ(first.control->queued, capture->jobs.at(effectName(0))) << "the state read waits";
    reads.holdParameters = false;
    ASSERT_TRUE(settle());
    EXPECT_EQ(capture->reply.value("ok"), QJsonValue(true)) << capture->reply.value("error").toString().toStdString();
    ASSERT_TRUE(spinEventLoopUntil([&] { return !runtime.pluginHost().sceneStorePending(); }));
    EXPECT_EQ(sortedReads(reads), documentOrder);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject parameters = effectInDocument(effectName(i));
        EXPECT_FALSE(parameters.value("state").toString().isEmpty()) << effectName(i).toStdString();
        EXPECT_EQ(parameters.value("values").toObject(), (QJsonObject{{"7", 0.25}}));
    }
    EXPECT_TRUE(hostState().jobs().empty());
}

// The same 65 instances that make a scene save fail do not stop a shutdown. It skips the reads,
// goes straight to storing the scene and reports in its answer that the latest state was not
// saved.
TEST_F(PluginCaptureTest, ShutdownOverTheLimitStillShutsDownWithoutFreshState)
{
    host(65);
    ASSERT_TRUE(runtime.command("shutdown", {}).contains("pendingPluginCapture")) << "the scene is stored first";
    const std::shared_ptr<PluginCapture> capture = hostState().capture();
    ASSERT_TRUE(capture && capture->store);
    ASSERT_TRUE(settle());
    const QJsonObject answer = capture->reply;
    EXPECT_EQ(answer.value("ok"), QJsonValue(true)) << answer.value("error").toString().toStdString();
    EXPECT_EQ(answer.value("accepted"), QJsonValue(true));
    EXPECT_EQ(answer.value("stateSaved"), QJsonValue(false));
    EXPECT_EQ(answer.value("warning").toString(), "退出继续；未确认保存最新插件状态：插件控制或保存仍忙；已保留最近确认状态");
    EXPECT_TRUE(reads.order.isEmpty());
}

TEST_F(PluginCaptureTest, AHungPluginHoldsAShutdownOnlyForItsBudget)
{
    host(2);
    reads.hold = true;
    const QJsonObject pending = runtime.command("shutdown", {});
    ASSERT_TRUE(pending.contains("pendingPluginCapture"));
    ASSERT_TRUE(spinEventLoopUntil([&] { return reads.inFlight.load() == 2; })) << "both reads are held";
    for (int i = 0; i < 5; ++i)
        runtime.pollPlugins();
    ASSERT_TRUE(hostState().capture()) << "a read in flight is waited for within the budget";
    const QJsonObject before = runtime.sessionState().model.document();
    // The edit names a send that exists, so its refusal comes from the pending capture and not
    // from an unknown id.
    const QString send = before["sends"][0]["id"].toString();
    ASSERT_FALSE(send.isEmpty());
    EXPECT_EQ(runtime.command("sessionEdit", {{"action", "send.remove"}, {"id", send}}).value("error").toString(),
              "配置或插件状态正在保存，请稍后重试");
    EXPECT_EQ(runtime.sessionState().model.document(), before);
    const std::shared_ptr<PluginCapture> capture = hostState().capture();
    // Moving the start back by 3000 ms uses up the budget without waiting for it, and the next
    // poll ends the capture although both reads are still held.
    capture->createdAt -= std::chrono::milliseconds(3000);
    runtime.pollPlugins();
    ASSERT_FALSE(hostState().capture());
    EXPECT_EQ(capture->reply.value("ok"), QJsonValue(true));
    EXPECT_EQ(capture->reply.value("stateSaved"), QJsonValue(false));
    EXPECT_EQ(capture->reply.value("warning").toString().toStdString(),
              "退出继续；未确认保存最新插件状态：退出保存已达到 3 秒预算；保留最近确认状态");
    EXPECT_TRUE(capture->currentJob == nullptr);
    EXPECT_FALSE(core().running);
}

// The two texts are joined by a full-width semicolon. A second text equal to the first is not
// repeated, an empty one adds nothing, and two empty ones give the default sentence.
TEST(PluginCaptureWarning, EachMessageAppearsOnce)
{
    using parv::engine::joinCaptureWarning;
    EXPECT_EQ(joinCaptureWarning("", ""), "未捕获新的插件状态；保留最近确认状态");
    EXPECT_EQ(joinCaptureWarning("", "甲"), "甲");
    EXPECT_EQ(joinCaptureWarning("甲", "甲"), "甲");
    EXPECT_EQ(joinCaptureWarning("甲", "乙"), "甲；乙");
    EXPECT_EQ(joinCaptureWarning("甲；乙", ""), "甲；乙");
}

TEST_F(PluginCaptureTest, EveryShutdownRequestGetsTheFinalAcknowledgement)
{
    host(1);
    QLocalServer server;
    QLocalSocket client;
    QLocalSocket *engineSide = nullptr;
    ASSERT_NO_FATAL_FAILURE(connectController(server, client, engineSide));

    reads.hold = true;
    const QJsonObject first = runtime.command("shutdown", {});
    ASSERT_TRUE(first.contains("pendingPluginCapture"));
    ASSERT_TRUE(runtime.deferPluginReply(first, engineSide, 1));
    const QJsonObject second = runtime.command("shutdown", {});
    // The second request joins the pending shutdown: it gets the same capture value as the first,
    // so both deferred replies, ids 1 and 2, wait for one end.
    EXPECT_EQ(second, (QJsonObject{{"ok", true}, {"pendingPluginCapture", first.value("pendingPluginCapture")}}));
    ASSERT_TRUE(runtime.deferPluginReply(second, engineSide, 2));
    reads.hold = false;
    ASSERT_TRUE(settle());
    // Pushes out what the socket still buffers, so that the client can read the acknowledgements.
    engineSide->flush();

    QList<QJsonValue> acknowledged;
    ASSERT_TRUE(spinEventLoopUntil([&] {
        // Only complete lines are taken, since a packet may arrive in pieces over several turns of
        // the loop. State packets on the same connection are passed over.
        while (client.canReadLine()) {
            const QJsonObject packet = QJsonDocument::fromJson(client.readLine()).object();
            if (packet.contains("id") && packet.value("type") != "state") {
                acknowledged << packet.value("id");
                EXPECT_EQ(packet.value("ok"), QJsonValue(true));
                EXPECT_EQ(packet.value("stateSaved"), QJsonValue(true));
            }
        }
        return acknowledged.size() >= 2;
    })) << acknowledged.size();
    EXPECT_EQ(acknowledged, (QList<QJsonValue>{1, 2}));
    // The engine's end belongs to the local server, which is destroyed before the fixture's
    // runtime, so the runtime must let go of the pointer here.
    runtime.controlState().controller = nullptr;
}

TEST(PluginSceneStoreTask, WritesTheSceneOnceBacksUpAndReportsAFailingSync)
{
    QTemporaryDir folder;
    const QString file = folder.filePath("engine.ini");
    {
        // The inner scope destroys this object, which writes its values to the file before the
        // file is copied below.
        QSettings seed(file, QSettings::IniFormat);
        seed.setValue("panelScenes/v4/chat", QByteArray("old"));
    }
    // The task opens its store by names; an ini path under the folder stands for the user's one here.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
    // Runs the task directly on the calling thread, so the store is already marked done when the
    // call returns.
    const auto run = [&](const QString &scene, QByteArray v4) {
        parv::engine::SceneStoreTask task;
        task.store = std::make_shared<PluginSceneStore>();
        task.values = {{"panelScenes/active", scene}, {"panelScenes/v4/" + scene, v4}};
        task.scene = scene;
        task.organisation = "Parv";
        task.application = "Engine";
        task.format = QSettings::IniFormat;
        parv::engine::runSceneStore(task);
        EXPECT_TRUE(task.store->done.load());
        return task.store;
    };
    // For the ini format, QSettings puts the organisation and application names under the user
    // path as folder and file, which gives this location.
    const QString stored = folder.filePath("Parv/Engine.ini");
    ASSERT_TRUE(QDir().mkpath(folder.filePath("Parv")));
    ASSERT_TRUE(QFile::copy(file, stored));

    // The first run finds "old", backs it up and writes "new". The second finds a backup already
    // there, leaves it at "old" and writes "newer". The radio scene had no value before, so it
    // gets no backup.
    EXPECT_TRUE(run("chat", "new")->ok);
    EXPECT_TRUE(run("chat", "newer")->ok);
    EXPECT_TRUE(run("radio", "first")->ok);
    {
        QSettings check(stored, QSettings::IniFormat);
        EXPECT_EQ(check.value("panelScenes/migrationBackup/v4/chat").toByteArray(), "old") << "written once";
        EXPECT_EQ(check.value("panelScenes/v4/chat").toByteArray(), "newer");
        EXPECT_FALSE(check.contains("panelScenes/migrationBackup/v4/radio")) << "nothing to back up";
        EXPECT_EQ(check.value("panelScenes/active").toString(), "radio");
    }

    // A store that cannot be written keeps the captured state in memory and says so.
    ASSERT_TRUE(QFile::remove(stored));
    // A folder in the place of the ini file makes the write fail whatever rights the user has,
    // which file permissions would not do for root.
    ASSERT_TRUE(QDir().mkpath(stored));
    const std::shared_ptr<PluginSceneStore> failed = run("chat", "lost");
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->message, "场景保存失败，已捕获的状态保留在内存中");
}

TEST_F(PluginCaptureTest, ASceneSwitchAnswersAfterStoringBothScenes)
{
    host(2);
    const QJsonObject pending = runtime.command("scene", {{"name", "chat"}});
    ASSERT_TRUE(pending.contains("pendingPluginCapture")) << pending.value("error").toString().toStdString();
    const std::shared_ptr<PluginCapture> capture = hostState().capture();
    ASSERT_TRUE(settle());
    EXPECT_EQ(capture->reply.value("ok"), QJsonValue(true)) << capture->reply.value("error").toString().toStdString();
    EXPECT_TRUE(capture->rerun) << "the new scene's store was waited for too";
    EXPECT_EQ(core().activeScene, "chat");
    // Each name appears exactly once, so storing two scenes took one read of each plug-in.
    EXPECT_EQ(sortedReads(reads), documentOrder);
    QSettings &store = *core().store;
    // Syncing takes in what was written to the file through another settings object before the
    // keys are checked.
    store.sync();
    EXPECT_EQ(store.value("panelScenes/active").toString(), "chat");
    EXPECT_TRUE(store.contains("panelScenes/v5/chat")) << "the new scene is stored as well";
    // The scene that was active before the switch; its stored document must hold the state read
    // during the switch, not the one from before it.
    const QJsonObject left = QJsonDocument::fromJson(store.value("panelScenes/v5/workspace").toByteArray()).object();
    bool found = false;
    for (const QJsonValue &effect : left["channels"][0]["effects"].toArray())
        if (effect["id"] == effectName(0)) {
            found = true;
            EXPECT_FALSE(effect["parameters"]["state"].toString().isEmpty()) << "the scene left keeps the read state";
        }
    EXPECT_TRUE(found);
}

// Ends a save in three ways: all reads fail, one of three fails, or the owner changes while the
// reads succeed. In each, the document, the records and the store must stay as they were, and the
// reads that did finish must not be applied in part.
TEST_F(PluginCaptureTest, AFailedReadOrAWithdrawnControllerRunsNothing)
{
    struct Case
    {
        const char *name;
        bool failRead;
        QString failing; // one read of three fails while the others succeed beside it
        const char *error;
    };
    for (const Case &c : {Case{"failed read", true, {}, "插件拒绝保存状态"},
                          Case{"one failed read", true, effectName(1), "插件拒绝保存状态"},
                          Case{"controller gone", false, {}, "插件状态保存期间控制连接已失效，未继续执行后续操作"}}) {
        SCOPED_TRACE(c.name);
        host(3);
        const QJsonObject before = runtime.sessionState().model.document();
        QLocalServer server;
        QLocalSocket client;
        QLocalSocket *engineSide = nullptr;
        ASSERT_NO_FATAL_FAILURE(connectController(server, client, engineSide));
        // With a name given, the general flag stays off and only that handle fails. The name is a
        // plain string that control threads read without a lock, so it is set before the command
        // starts them.
        reads.fail = c.failRead && c.failing.isEmpty();
        reads.failing = c.failing;
        const QJsonObject pending = runtime.command("sceneSave", {});
        ASSERT_TRUE(pending.contains("pendingPluginCapture"));
        ASSERT_TRUE(runtime.deferPluginReply(pending, engineSide, 5));
        const std::shared_ptr<PluginCapture> capture = hostState().capture();
        // The reply was deferred under the earlier generation, so raising the number now makes its
        // owner out of date while the connection itself stays open.
        if (!c.failRead)
            ++runtime.controlState().ownerGeneration; // another owner took the controller over
        ASSERT_TRUE(settle());
        EXPECT_EQ(capture->reply.value("ok"), QJsonValue(false));
        EXPECT_EQ(capture->reply.value("error").toString(), c.error);
        EXPECT_FALSE(capture->store) << "nothing was stored";
        EXPECT_FALSE(capture->applied);
        EXPECT_EQ(runtime.sessionState().model.document(), before);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(hostState().instances().at(effectName(i)).effect,
                      parv::testing::vst3Effect(effectName(i)).value("parameters").toObject())
                << "no record took a read state";
        EXPECT_TRUE(capture->jobs.empty());
        // The capture ends without waiting for the other reads, so polling goes on until their
        // jobs are gone; otherwise the next case would replace the instances under them.
        EXPECT_TRUE(spinEventLoopUntil([&] { return (runtime.pollPlugins(), hostState().jobs().empty()); }))
            << "the reads beside the failed one were completed too";
        engineSide->flush();
        // The condition never holds, so this simply turns the loop for about 50 ms to let packets
        // reach the client. The false result is expected and ignored.
        spinEventLoopUntil([] { return false; }, 50);
        bool acknowledged = false;
        while (client.canReadLine())
            acknowledged |= QJsonDocument::fromJson(client.readLine()).object().value("id") == QJsonValue(5);
        EXPECT_EQ(acknowledged, c.failRead) << "only the same owner hears the end";
        runtime.controlState().controller = nullptr;
        reads.fail = false;
        reads.failing.clear();
        reads.order.clear();
    }
}

// The largest number a capture accepts. All 64 jobs are created at once, yet only two reads get in
// at a time, so the rest wait for their turn and the time-out is longer than usual.
TEST_F(PluginCaptureTest, SixtyFourInstancesAreAllRead)
{
    host(64);
    reads.hold = true;
    ASSERT_TRUE(runtime.command("sessionCapture", {}).contains("pendingPluginCapture"));
    const std::shared_ptr<PluginCapture> capture = hostState().capture();
    EXPECT_EQ(capture->jobs.size(), 64u);
    EXPECT_TRUE(spinEventLoopUntil([&] { return reads.inFlight.load() == 2; }));
    reads.hold = false;
    ASSERT_TRUE(settle(60000));
    EXPECT_EQ(capture->reply.value("ok"), QJsonValue(true)) << capture->reply.value("error").toString().toStdString();
    EXPECT_EQ(sortedReads(reads), documentOrder);
    EXPECT_EQ(reads.mostAtOnce.load(), 2) << "the store admits two large state operations at once";
    EXPECT_TRUE(capture->jobs.empty());
}

TEST_F(PluginCaptureTest, AWorkspaceCaptureGivesUpWhenTheRoutingChangesMeanwhile)
{
    host(1);
    reads.hold = true;
    ASSERT_TRUE(runtime.command("sessionCapture", {}).contains("pendingPluginCapture"));
    const std::shared_ptr<PluginCapture> capture = hostState().capture();
    // The read is held, so this change falls between the start and the end of the capture. The
    // capture must then answer with an error and apply nothing.
    core().previewMuted = !core().previewMuted;
    reads.hold = false;
    ASSERT_TRUE(settle());
    EXPECT_EQ(capture->reply.value("error").toString(), "设备或监听配置在捕获期间已更改，未导出不一致的工作区");
    EXPECT_FALSE(capture->applied);
}

TEST_F(PluginCaptureTest, AShutdownEndsAPendingSaveAndTakesItsPlace)
{
    host(1);
    reads.hold = true;
    ASSERT_TRUE(runtime.command("sceneSave", {}).contains("pendingPluginCapture"));
    const std::shared_ptr<PluginCapture> save = hostState().capture();
    ASSERT_TRUE(spinEventLoopUntil([&] { return reads.inFlight.load() == 1; }));
    const QJsonObject pending = runtime.command("shutdown", {});
    ASSERT_TRUE(pending.contains("pendingPluginCapture"));
    // The save is answered inside the shutdown command itself, before any poll, although its read
    // is still held.
    EXPECT_EQ(save->reply.value("ok"), QJsonValue(false));
    EXPECT_EQ(save->reply.value("error").toString(), "退出已取消未完成的保存；保留最近确认状态");
    // A different capture object now fills the slot. The old one is kept alive only so that its
    // reply can be checked.
    ASSERT_TRUE(hostState().capture() && hostState().capture() != save);
    EXPECT_EQ(hostState().capture()->command, "shutdown");
    const std::shared_ptr<PluginCapture> shutdown = hostState().capture();
    reads.hold = false;
    ASSERT_TRUE(settle());
    EXPECT_EQ(shutdown->reply.value("ok"), QJsonValue(true));
    EXPECT_EQ(shutdown->reply.value("accepted"), QJsonValue(true));
}

// The capture gate, request by request, during each kind of pending capture. A save, scene or shutdown
// capture holds every instance operation but an editor close; the capture of a two-phase change holds only
// the operations on an instance its transfer replaces (fx-00 here), an editor close included, ahead of the
// instance's busy control (fx-00 runs a held state read). Whatever the gate lets through is answered as
// without a capture.
TEST_F(PluginCaptureTest, TheCaptureGateHoldsOnlyWhatItsKindCovers)
{
    host(2);
    reads.hold = true;
    // The gate is closed, so this job keeps the control of fx-00 busy for the whole test while
    // fx-01 stays free.
    const QJsonObject started = runtime.command("pluginStateSave", {{"id", "fx-00"}});
    ASSERT_TRUE(started.contains("pendingPluginJob")) << QJsonDocument(started).toJson().toStdString();

    const QString held = QStringLiteral("正在捕获插件状态，请等待保存完成");
    const auto compact = [](const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); };
    struct Request
    {
        const char *op;
        QJsonObject args;
    };
    // Two scan requests and six for each instance make 14. Each is sent once without a capture and
    // once for each of the seven kinds, so its plain answer must not change when it is repeated.
    std::vector<Request> requests{
        {"pluginScanCancel", {{"x", 1}}},
        {"pluginScan", {{"directories", 5}}},
    };
    for (const char *id : {"fx-00", "fx-01"}) {
        requests.push_back({"pluginParameter", {{"id", id}, {"parameter", 7}, {"value", 0.5}, {"offset", 0}}});
        requests.push_back({"pluginStateSave", {{"id", id}, {"x", 1}}});
        requests.push_back({"pluginEditor", {{"id", id}, {"open", true}}});
        requests.push_back({"pluginEditor", {{"id", id}, {"open", false}}}); // a close, without its owner
        requests.push_back({"pluginRecover", {{"id", id}, {"retry", true}}});
        requests.push_back({"pluginRename", {{"id", id}}});
    }
    // These answers are the reference for whatever the gate lets through. Index 2 is the parameter
    // change on fx-00, the first request after the two scans.
    std::vector<QJsonObject> without;
    for (const Request &r : requests)
        without.push_back(runtime.command(r.op, r.args));
    EXPECT_EQ(without[2].value("error"), "插件控制操作尚未完成，请稍后重试") << "fx-00's control is busy";

    // Names which instance operations a kind holds back; scan requests pass under every kind.
    enum class Holds { All, TransferredOnly, Nothing };
    const struct
    {
        const char *kind;
        bool transfer; // a pending transfer that replaces fx-00
        Holds holds;
    } kinds[] = {
        {"sessionCapture", false, Holds::All},
        {"sceneSave", false, Holds::All},
        {"scene", false, Holds::All},
        {"shutdown", false, Holds::All},
        {"sourceTransfer", true, Holds::TransferredOnly},
        {"sessionRemoval", true, Holds::TransferredOnly},
        {"sessionRemoval", false, Holds::Nothing},
    };
    for (const auto &k : kinds) {
        // A bare capture with only its command set is enough, because the gate is tested and not
        // the reads. Nothing polls here, so it stays in place until it is reset.
        hostState().capture() = std::make_shared<PluginCapture>();
        hostState().capture()->command = k.kind;
        if (k.transfer) {
            hostState().transfer() = std::make_unique<Runtime::SourceTransfer>();
            hostState().transfer()->affected = QStringList{"fx-00"};
        }
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const Request &r = requests[i];
            SCOPED_TRACE(std::string(k.kind) + " " + r.op + " " + compact(r.args));
            const bool scan = QString(r.op).startsWith("pluginScan");
            const bool close = QString(r.op) == "pluginEditor" && r.args.value("open") == QJsonValue(false);
            const bool transferred = r.args.value("id") == "fx-00";
            // Closing the editor of fx-00 passes during a scene save but is held during a source
            // transfer, which replaces that instance. The same close on fx-01 passes in both.
            const bool gated = !scan
                && (k.holds == Holds::All ? !close : k.holds == Holds::TransferredOnly && transferred);
            // A held request on fx-00 must give the capture message even though its control is
            // busy, which shows that the gate is checked first.
            const QJsonObject expected = gated ? QJsonObject{{"ok", false}, {"error", held}} : without[i];
            EXPECT_EQ(compact(runtime.command(r.op, r.args)), compact(expected));
        }
        // Both are removed after each kind; a transfer left over from one removal case would make
        // the last one, which has none, hold back fx-00.
        hostState().transfer().reset();
        hostState().capture().reset();
    }
}
