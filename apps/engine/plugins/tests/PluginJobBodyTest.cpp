// The job body on its own, run on the test's thread or on a real control thread with a scripted plug-in: the
// ways it ends without touching the plug-in, the parameter and editor steps with their failure rules, an
// exception that leaves the thread serving, and the preparation settings.

#include "plugins/ControlWorker.h"
#include "plugins/PluginJob.h"
#include "plugins/PluginJobBody.h"

#include "devices/tests/FakeIsolatedPlugin.h"
#include "parv/testing/ScriptedPlugin.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QFuture>
#include <QTemporaryDir>
#include <QJsonDocument>

#include <chrono>
#include <stdexcept>
#include <thread>

using namespace parv;
using engine::PluginJob;
using engine::PluginJobInputs;
using plugins::PluginStatus;
using parv::testing::ScriptedPlugin;

namespace {

// Lists parameter 7 alone, which is why a change of parameter 8 can be accepted by the plug-in and
// still fail the job.
const char *kMetadata = R"({"parameterRevision":"3","editorOpen":false,"editorGeneration":"1","parameters":[)"
                        R"({"id":7,"value":0.5,"readOnly":false,"valueValid":true,"valueSource":"controller","pending":false}]})";

// The job is shared because its results are written into it: the test keeps one holder and reads
// them after the body has run, possibly on another thread.
std::shared_ptr<PluginJob> job(const char *kind, QJsonObject args = {})
{
    auto made = std::make_shared<PluginJob>();
    made->kind = QString::fromLatin1(kind);
    made->args = std::move(args);
    return made;
}

// A null plug-in stands for an instance that is no longer live. Other fields keep their defaults
// until a test sets them.
PluginJobInputs inputs(std::shared_ptr<PluginJob> j, std::shared_ptr<plugins::IsolatedPlugin> plugin)
{
    PluginJobInputs in;
    in.job = std::move(j);
    in.plugin = std::move(plugin);
    return in;
}

// A plug-in whose control calls throw, as a broken plug-in library might.
class ThrowingPlugin final : public parv::testing::FakeIsolatedPlugin
{
public:
    // Throws a standard exception, whose text is expected to become the job's error.
    bool parameter(std::uint32_t, double, std::int32_t, std::string &) override
    {
        throw std::runtime_error("plug-in library fault");
    }
    // An int carries no text, so the job must fall back on a fixed message.
    bool resume(std::string &) override { throw 42; }
};

} // namespace

// The four refusals share one contract: the job finishes as failed with its own message, the
// plug-in gets no control call, and the promise is completed.
TEST(PluginJobBody, EndsWithoutTouchingThePlugInWhenItCannotRun)
{
    const struct
    {
        const char *name;
        const char *kind;
        bool cancelled;
        bool plugin;
        const char *error;
    } cases[] = {
        {"cancelled before it ran", "pluginParameter", true, true, "插件操作已取消"},
        {"no live instance", "pluginParameter", false, false, "插件实例已不可用，未执行该操作"},
        {"no live instance for a save", "pluginStateSave", false, false, "插件实例已不可用，未执行该操作"},
        {"a kind outside the table", "pluginRename", false, true, "未知插件控制操作，已拒绝执行"},
    };
    for (const auto &c : cases) {
        auto plugin = std::make_shared<ScriptedPlugin>();
        plugin->scriptControl(true, kMetadata);
        // The arguments would be valid for a parameter change, so only the condition named in the
        // row can end the job.
        auto j = job(c.kind, {{"parameter", 7}, {"value", 0.5}, {"offset", 0}});
        j->cancelled = c.cancelled;
        PluginJobInputs in = inputs(j, c.plugin ? plugin : nullptr);
        // Started here, so the future counts as finished only once the body completes it.
        in.promise = std::make_shared<QPromise<void>>();
        in.promise->start();
        engine::runPluginJob(in);
        EXPECT_TRUE(j->finished()) << c.name;
        EXPECT_FALSE(j->ok) << c.name;
        EXPECT_EQ(j->error, QString::fromUtf8(c.error)) << c.name;
        EXPECT_EQ(plugin->controlCalls(), 0u) << c.name;
        EXPECT_TRUE(in.promise->future().isFinished()) << c.name; // the main thread's poll runs at once
    }
}

// The call counts trace the steps. A successful change or editor open makes 2 calls, the action
// and then the metadata read; a refresh makes just the read; a refused action stops after 1.
TEST(PluginJobBody, ParameterAndEditorStepsAndTheirFailureRules)
{
    // A failed open leaves the instance alone, while a failed change or close contains it. A
    // failed close also cancels an instance that is Ready, but not one in DeadlineOverload.
    const struct
    {
        const char *name;
        const char *kind;
        QJsonObject args;
        bool succeeds;
        PluginStatus status;
        bool ok;
        std::uint64_t calls;
        bool contained;
        bool cancelled;
    } cases[] = {
        {"a parameter change reads the metadata", "pluginParameter", {{"parameter", 7}, {"value", 0.5}, {"offset", 3}},
         true, PluginStatus::Ready, true, 2, false, false},
        {"a refresh makes no parameter call", "parameterRefresh", {}, true, PluginStatus::Ready, true, 1, false, false},
        {"a refused change gives up the control", "pluginParameter", {{"parameter", 7}, {"value", 0.5}, {"offset", 0}},
         false, PluginStatus::Ready, false, 1, true, false},
        {"a change of a parameter the metadata lacks", "pluginParameter",
         {{"parameter", 8}, {"value", 0.5}, {"offset", 0}}, true, PluginStatus::Ready, false, 2, true, false},
        {"an editor open", "pluginEditor", {{"open", true}, {"owner", "0"}}, true, PluginStatus::Ready, true, 2, false,
         false},
        {"a failed open changes nothing else", "pluginEditor", {{"open", true}, {"owner", "0"}}, false,
         PluginStatus::Ready, false, 1, false, false},
        {"a failed close cancels a ready instance", "pluginEditor", {{"open", false}, {"owner", "0"}}, false,
         PluginStatus::Ready, false, 1, true, true},
        {"a failed close leaves an overloaded instance to its recovery", "pluginEditor",
         {{"open", false}, {"owner", "0"}}, false, PluginStatus::DeadlineOverload, false, 1, true, false},
        {"a reconfigure", "reconfigure", {}, true, PluginStatus::RestartRequired, true, 1, false, false},
    };
    for (const auto &c : cases) {
        auto plugin = std::make_shared<ScriptedPlugin>();
        // The third argument is the refusal text, which must reach the job's error unchanged.
        plugin->scriptControl(c.succeeds, kMetadata, "插件拒绝了该操作");
        plugin->setStatus(c.status);
        auto j = job(c.kind, c.args);
        PluginJobInputs in = inputs(j, plugin);
        engine::runPluginJob(in);
        ASSERT_TRUE(j->finished()) << c.name;
        EXPECT_EQ(j->ok, c.ok) << c.name << ": " << j->error.toStdString();
        EXPECT_EQ(plugin->controlCalls(), c.calls) << c.name;
        // Only whether it happened is compared, so a repeated containment would still pass.
        EXPECT_EQ(plugin->containCalls() > 0, c.contained) << c.name;
        EXPECT_EQ(plugin->cancelCalls() > 0, c.cancelled) << c.name;
        // Two calls and success mean that the metadata was read after the action, so its revision
        // must have arrived in the job.
        if (c.ok && c.calls == 2)
            EXPECT_EQ(j->metadata.value("parameterRevision"), "3") << c.name;
        // Leaves out the parameter 8 row: there the plug-in accepted both calls, so the error is
        // not the plug-in's text.
        if (!c.ok && c.calls == 1)
            EXPECT_EQ(j->error, "插件拒绝了该操作") << c.name;
    }
}

// Runs two throwing jobs in a row on one control thread. The second can finish only if the first
// exception did not end that thread.
TEST(PluginJobBody, AnExceptionFailsTheJobAndTheControlThreadTakesTheNext)
{
    std::shared_ptr<plugins::ControlWorker> worker = plugins::ControlWorker::create();
    ASSERT_TRUE(worker);
    auto plugin = std::make_shared<ThrowingPlugin>();
    const auto runOnWorker = [&](const std::shared_ptr<PluginJob> &j) {
        PluginJobInputs in = inputs(j, plugin);
        in.worker = worker;
        // The closure holds its own copy of the inputs, which keeps the job and the plug-in alive
        // after this lambda returns. A refused submit is simply tried again until the thread has
        // taken the earlier job.
        while (!worker->submit([in]() mutable { engine::runPluginJob(in); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the mailbox holds one job
    };
    auto thrown = job("pluginParameter", {{"parameter", 7}, {"value", 0.5}, {"offset", 0}});
    auto other = job("resume");
    runOnWorker(thrown);
    runOnWorker(other);
    // Waits at least 5 seconds before giving up; the assertion below then reports the timeout
    // instead of reading unfinished jobs.
    for (int i = 0; i < 5000 && !(thrown->finished() && other->finished()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(thrown->finished() && other->finished());
    EXPECT_FALSE(thrown->ok);
    EXPECT_EQ(thrown->error, "plug-in library fault");
    EXPECT_FALSE(other->ok);
    EXPECT_EQ(other->error, "插件控制线程发生异常");
}

// Only the options are computed: no plug-in is given and no worker starts, so the paths need not
// exist.
TEST(PluginJobBody, PreparationSettings)
{
    auto j = job("prepare");
    PluginJobInputs in = inputs(j, nullptr);
    in.workerPath = "/opt/parv/ParvPluginWorker";
    // The last key is one above the largest 32-bit value, 4294967295, and "x" is no number at all.
    // QJsonObject sorts its keys as text, giving "4294967296", "7", "x".
    in.effect = {{"modulePath", "/lib/vst3/X.vst3"}, {"classId", "0123456789ABCDEF0123456789ABCDEF"},
                 {"values", QJsonObject{{"7", 0.5}, {"x", 1}, {"4294967296", 0.25}}}, {"sidechainChannelId", "ch-2"}};
    const plugins::PrepareOptions o = engine::preparationOptions(in);
    EXPECT_EQ(o.workerPath, "/opt/parv/ParvPluginWorker");
    EXPECT_EQ(o.modulePath, "/lib/vst3/X.vst3");
    EXPECT_EQ(o.sampleRate, 48000u);
    EXPECT_EQ(o.maxBlockFrames, 256u);
    EXPECT_EQ(o.quantumFrames, 64u);
    EXPECT_EQ(o.timeoutMs, 15000);
    // Follows from the effect naming a sidechain channel.
    EXPECT_TRUE(o.sidechain);
    // The options point at the job's own flag and do not copy it, so a later cancel is seen during
    // preparation; the job must outlive the options.
    EXPECT_EQ(o.cancelFlag, &j->cancelled);
    // In key order; keys that are no 32-bit number become 0.
    ASSERT_EQ(o.initialValues.size(), 3u);
    EXPECT_EQ(o.initialValues[0].id, 0u);
    EXPECT_EQ(o.initialValues[0].value, 0.25);
    EXPECT_EQ(o.initialValues[1].id, 7u);
    EXPECT_EQ(o.initialValues[1].value, 0.5);
    EXPECT_EQ(o.initialValues[2].id, 0u);
    EXPECT_EQ(o.initialValues[2].value, 1.0);
}

// A real "prepare" on a control thread: the in-tree test module starts in a worker under a new run, its
// metadata is read, and the handle belongs to the control thread, which tears it down when the last holder
// lets it go elsewhere.
TEST(PluginJobBody, APrepareHandsItsInstanceToTheControlThread)
{
    // Holds the run-safety, quarantine and state folders, so the test leaves the user's own alone.
    // Declared first, it is removed after the other locals are gone.
    QTemporaryDir roots;
    std::shared_ptr<plugins::ControlWorker> worker = plugins::ControlWorker::create();
    ASSERT_TRUE(worker);
    // Taken while the worker handle still exists, since the test drops that handle before it waits
    // on the receipt.
    const std::shared_ptr<plugins::ControlWorker::CloseReceipt> receipt = worker->receipt();
    auto j = job("prepare");
    PluginJobInputs in = inputs(j, nullptr);
    in.worker = worker;
    in.workerPath = QFileInfo(QStringLiteral(PARV_ENGINE_EXE)).absolutePath() + "/ParvPluginWorker";
    in.instanceId = "fx";
    in.runSafetyRoot = roots.filePath("run-safety");
    in.quarantineRoot = roots.filePath("quarantine");
    in.stateStoreRoot = roots.filePath("state");
    // The class id is 16 raw bytes, 14 letters and two zeros, written as 32 hex digits. The
    // explicit length is needed, as the text would otherwise end at the first zero.
    in.effect = {{"modulePath", PARV_TEST_VST3_DIR "/ParvTestPlugin.vst3"},
                 {"classId", QString::fromLatin1(QByteArray("ParvTestClassA\0\0", 16).toHex().toUpper())},
                 {"state", ""}, {"values", QJsonObject{}}, {"sidechainChannelId", ""}};
    // One attempt is enough, because a new worker has nothing in its mailbox.
    ASSERT_TRUE(worker->submit([in]() mutable { engine::runPluginJob(in); }));
    // Allows at least 30 seconds, beyond the 15000 ms timeout of the preparation settings, so a
    // slow start ends with the job's own error.
    for (int i = 0; i < 30000 && !j->finished(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(j->finished());
    ASSERT_TRUE(j->ok) << j->error.toStdString();
    ASSERT_TRUE(j->prepared);
    EXPECT_TRUE(j->runSafety);
    EXPECT_FALSE(j->runSafetyRefused);
    EXPECT_EQ(j->prepared->sampleRate(), 48000);
    EXPECT_EQ(j->prepared->maxBurstFrames(), 256u);
    EXPECT_TRUE(j->metadata.contains("parameters"));
    EXPECT_TRUE(receipt->adoptionPending.load()) << "the control thread owns the handle";

    // Released here, on the test's thread: destroyed on the control thread, which then has nothing left.
    j->prepared.reset();
    in = {};
    // Dropped after the inputs were cleared, since they held the worker too. This thread then has
    // no handle on it left, and the receipt alone tells when the teardown is over.
    worker.reset();
    for (int i = 0; i < 20000 && !receipt->idle(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reached only through the other thread's progress, so it also fails if the teardown takes
    // longer than the wait above.
    EXPECT_TRUE(receipt->idle());
}
