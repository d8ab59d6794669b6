// The comparison chain's build on its control thread: the running plug-ins checked against the baseline,
// an independent instance for every VST3 effect loaded with the captured state, the session graph, and
// the instances retired on that thread once nothing refers to the graph.

#include "graph/tests/GraphBuilders.h"

#include "plugins/ControlWorker.h"
#include "session/SessionModel.h"
#include "tuning/TuningComparison.h"
#include "tuning/TuningGraphJob.h"

#include <parv/testing/ScriptedPlugin.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace parv;
using namespace parv::engine;

namespace {

// An independent instance that says on which thread it died.
class RetiringPlugin final : public plugins::IsolatedPlugin {
public:
    // The atomic is borrowed, not owned, and the destructor writes through it, so its owner must
    // outlive every instance made here.
    explicit RetiringPlugin(std::atomic<std::thread::id> &diedOn) : diedOn_(diedOn) {}
    ~RetiringPlugin() override { diedOn_.store(std::this_thread::get_id()); }
    std::int32_t sampleRate() const override { return 48000; }
    std::uint32_t maxBurstFrames() const override { return 256; }
    bool sidechainEnabled() const override { return false; }
    std::uint32_t latencyFrames() const override { return 32; }
    std::uint32_t tailFrames() const override { return 0xffffffffu; }
    std::uint64_t streamGeneration() const override { return 1; }
    bool dryFallbackAllowed() const override { return true; }
    plugins::PluginStatus status() const override { return plugins::PluginStatus::Ready; }
    plugins::RenderResult renderState(std::int64_t) const override { return plugins::kRenderOk; }
    // Writes silence as interleaved stereo: two samples per frame, so 256 frames clear 512 floats.
    plugins::RenderResult render(float const *, float const *, float *output, std::uint32_t frames,
        std::uint64_t) override
    {
        std::fill(output, output + 2 * frames, 0.0f);
        return plugins::kRenderOk;
    }
    void invalidateHistory() override {}
    plugins::PluginSnapshot snapshot() const override { return {}; }

private:
    std::atomic<std::thread::id> &diedOn_;
};

// Ties the two sides of the build together: the job's target is filed under this key, and the
// effect in the chain gets its number from SessionModel::graphId of the same key.
const QString kKey = QStringLiteral("effect-vst");

// Runs one whole comparison build: the constructor sets the scene, submits the work and waits for
// the job to finish, so a test only reads results. Each script value changes one thing against
// Fine.
struct Build {
    enum Script { Fine, RuntimeKey, Moved, NoTarget, Refused, Cancelled };

    QTemporaryDir folder;
    std::shared_ptr<parv::testing::ScriptedPlugin> running = std::make_shared<parv::testing::ScriptedPlugin>();
    std::shared_ptr<TuningGraphJob> job = std::make_shared<TuningGraphJob>();
    std::shared_ptr<plugins::ControlWorker> worker = plugins::ControlWorker::create();
    // Taken while the worker handle still exists, because the destructor asks it for idleness
    // after giving that handle up.
    std::shared_ptr<plugins::ControlWorker::CloseReceipt> receipt = worker->receipt();
    // A default id means that no instance has died yet. Members are destroyed in reverse order, so
    // this goes before the job and its graph; the destructor body must therefore drop the graph
    // itself.
    std::atomic<std::thread::id> diedOn{};
    plugins::PrepareOptions seen;

    // The instances die on the control thread and write to this build as they go: the thread finishes with
    // them before the build does (it would otherwise write into a build gone, or run past the process's end).
    ~Build()
    {
        // The graph goes first because it holds the instances; only then is the worker handle
        // given up and the receipt polled.
        job->graph.reset();
        worker.reset();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!receipt->idle() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(receipt->idle());
    }

    explicit Build(Script script)
    {
        // The journal fingerprints the module and the worker program: both exist.
        for (const char *name : {"Voice.vst3", "ParvPluginWorker"}) {
            // The file object lives for one pass of the loop, so its destructor closes the file
            // and the content is on disk before the build starts.
            QFile file(folder.filePath(name));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("binary");
        }
        running->setActiveStateSnapshot(true);
        // This text is the state captured below, and the same text is expected later in the
        // options handed to prepare.
        running->scriptControl(true, "{\"component\":\"AA==\"}");
        TuningGraphJob::Target target{{{"modulePath", folder.filePath("Voice.vst3")}, {"classId", QString(32, '0')}},
                                      running,
                                      {}};
        std::string message;
        // Captures the baseline before the Moved script bumps the revision. Taken after the bump,
        // it would match the running plug-in again and the case would prove nothing.
        EXPECT_TRUE(running->snapshotActiveState(target.state, message));
        // A target is found under the effect's own key or under "runtime:" followed by its graph
        // id. NoTarget files it under a key that fits neither, so the lookup comes up empty.
        const QString key = script == RuntimeKey ? QStringLiteral("runtime:") + QString::number(SessionModel::graphId(kKey))
                            : script == NoTarget ? QStringLiteral("effect-other")
                                                 : kKey;
        job->targets.emplace(key, target);
        if (script == Moved)
            running->bumpParameterRevision();
        // Set before the work is submitted, so the outcome does not depend on how the two threads
        // interleave.
        if (script == Cancelled)
            job->cancelled = true;

        auto build = std::make_shared<TuningComparisonBuild>();
        build->job = job;
        build->worker = worker;
        build->config = parv::testing::chainConfig({parv::testing::effectOf(SessionModel::graphId(kKey), session::EffectType::Vst3)});
        QString error;
        EXPECT_TRUE(build->model.load(SessionModel::defaults(), error)) << qPrintable(error);
        build->workerPath = folder.filePath("ParvPluginWorker");
        build->safetyRoot = folder.filePath("plugin-run-safety");
        build->quarantine = folder.filePath("plugin-quarantine");
        // Stands in for loading a real module. It writes to this object without a lock, which
        // works because the test reads those fields only after the constructor has waited for the
        // job.
        build->prepare = [this, script](const plugins::PrepareOptions &options, std::string &message)
            -> std::unique_ptr<plugins::IsolatedPlugin> {
            seen.workerPath = options.workerPath;
            seen.modulePath = options.modulePath;
            seen.state = options.state;
            seen.maxBlockFrames = options.maxBlockFrames;
            seen.quantumFrames = options.quantumFrames;
            seen.timeoutMs = options.timeoutMs;
            // The options are recorded above before the refusal, so the Refused case can check
            // them too. The message set here comes back as the job's detail.
            if (script == Refused) {
                message = "状态不对";
                return {};
            }
            return std::make_unique<RetiringPlugin>(diedOn);
        };
        EXPECT_TRUE(worker);
        // The closure drops its reference on the control thread as soon as the build has run,
        // since the build itself holds a reference to the worker. Resetting a captured pointer is
        // what requires mutable.
        EXPECT_TRUE(worker->submit([build]() mutable {
            runTuningComparisonBuild(*build);
            build.reset();
        }));
        // The wait is bounded, so a build that hangs becomes a failed expectation instead of a
        // test run that never ends.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!job->finished() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(job->finished());
    }
};

} // namespace

TEST(TuningComparisonBuild, BuildsAnIndependentChainOrSaysWhyNot)
{
    struct Case {
        Build::Script script;
        const char *error;
        const char *detail;
    } const cases[] = {
        {Build::Fine, "", ""},
        {Build::RuntimeKey, "", ""},
        {Build::Moved, "插件完整状态或处理水位已改变；比较已取消，正式链保持不变", ""},
        {Build::NoTarget, "插件实例或比较准备已失效，整链比较未安装", ""},
        {Build::Refused, "插件拒绝完整状态或独立比较实例，正式链保持不变", "状态不对"},
        {Build::Cancelled, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.script));
        Build build(c.script);
        // An empty error alone does not mean success: a cancelled build also ends without a
        // message, yet it has no graph and is not ok.
        const bool ok = *c.error == 0 && c.script != Build::Cancelled;
        EXPECT_EQ(build.job->ok, ok);
        EXPECT_EQ(build.job->error, QString::fromUtf8(c.error));
        EXPECT_EQ(build.job->detail, QString::fromUtf8(c.detail));
        EXPECT_EQ(bool(build.job->graph), ok);
        if (c.script == Build::Fine || c.script == Build::Refused) {
            // The instance is loaded with exactly the captured state, in the comparison's blocks.
            EXPECT_EQ(build.seen.state, "{\"component\":\"AA==\"}");
            EXPECT_EQ(build.seen.modulePath, build.folder.filePath("Voice.vst3").toStdString());
            EXPECT_EQ(build.seen.maxBlockFrames, 256u);
            EXPECT_EQ(build.seen.quantumFrames, 64u);
            EXPECT_EQ(build.seen.timeoutMs, 15000);
        }
    }
}

TEST(TuningComparisonBuild, IndependentInstancesDieOnTheComparisonsControlThread)
{
    Build build(Build::Fine);
    ASSERT_TRUE(build.job->graph);
    // The atomic still has its initial value, so no destructor has run while the graph is alive.
    EXPECT_EQ(build.diedOn.load(), std::thread::id{}) << "the graph still holds the instance";
    // The last graph reference is dropped on the test thread on purpose: an instance destroyed
    // directly by this reset would record this thread's id and fail the final check. The fixture's
    // destructor resets both pointers again, which does nothing once they are empty.
    build.job->graph.reset();
    build.worker.reset();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (build.diedOn.load() == std::thread::id{} && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(build.diedOn.load(), std::thread::id{});
    EXPECT_NE(build.diedOn.load(), std::this_thread::get_id());
}
