// The plug-in phase of a workspace import begun while audio ran, on an in-process runtime with a controller
// connected in the same thread: the import's preparation jobs are finished by hand (fake handles), then one
// poll decides. Which effects must be ready, the parameter confirmation, the 60 s limit on the deadline clock,
// a controller lost while the jobs run, and a failure leaving the previous workspace and no marked job. On
// the simulated default machine, a successful import's instance is committed and played.

#include "EngineProcess.h"

#include "audio/RunSafety.h"
#include "control/ControlState.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioLifecycle.h"
#include "devices/WorkspaceImport.h"
#include "devices/tests/FakeIsolatedPlugin.h"
#include "devices/tests/RoutingFixtures.h"
#include "plugins/PluginJob.h"
#include "runtime/CoreState.h"
#include "runtime/PluginInstance.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/EngineStore.h"
#include "runtime/tests/FirstInventory.h"
#include "sim/Simulator.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QDir>
#include <QJsonArray>
#include <QLocalSocket>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

using parv::engine::AudioDeadlineClock;
using parv::engine::CoreState;
using parv::engine::PluginControl;
using parv::engine::PluginJob;
using parv::engine::Runtime;
using parv::engine::PluginHostAccess;
using parv::enginetest::ControlClient;
using parv::enginetest::pumpUntil;
using parv::plugins::PluginStatus;
using routing_fixtures::id;
using routing_fixtures::in;
using routing_fixtures::out;

namespace {

const QString kChanged = "导入期间连接、配置或安全状态已改变，保留原工作区";
const QString kNotSafe = "导入的效果链尚未安全准备，保留原工作区：";

using ImportedPlugin = parv::testing::PassThroughPlugin;

// The default document with one VST3 effect "fx" (parameter 7 asked at 0.5) in the first object of `group`,
// whose `flag` is set to `value` (none when `flag` is null).
QJsonObject documentWith(const char *group, const char *flag, bool value, bool effectEnabled)
{
    QJsonObject document = parv::engine::SessionModel::defaults();
    QJsonArray owners = document.value(QLatin1String(group)).toArray();
    QJsonObject owner = owners.at(0).toObject();
    QJsonObject effect = parv::testing::vst3Effect("fx", effectEnabled);
    QJsonObject parameters = effect.value("parameters").toObject();
    parameters.insert("values", QJsonObject{{"7", 0.5}});
    effect.insert("parameters", parameters);
    QJsonArray chain = owner.value("effects").toArray();
    chain.append(effect);
    owner.insert("effects", chain);
    if (flag)
        owner.insert(QLatin1String(flag), value);
    owners.replace(0, owner);
    document.insert(QLatin1String(group), owners);
    return document;
}

// How the import's "prepare" job for "fx" ended; none: no entry was prepared for it.
struct Prepared {
    bool done = true;
    bool ok = true;
    QString error;
    double reported = 0.5; // the value parameter 7 came back with
    PluginStatus status = PluginStatus::Ready;
};

Prepared stillPreparing()
{
    Prepared prepared;
    prepared.done = false;
    return prepared;
}

class WorkspaceImportPlugins : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parv::testing::clearEngineStore();
        QString error;
        if (quiet)
            parv::platform::sim::loadMachineJson(R"({"systemVersion": "13.0"})", error);
        ASSERT_TRUE(parv::testing::waitForFirstInventory(runtime));
        name = "parv-test-" + QUuid::createUuid().toString(QUuid::Id128);
        ASSERT_TRUE(runtime.listen(name));
        ASSERT_TRUE(client.connectTo(QDir::tempPath() + "/" + name));
        ASSERT_TRUE(pumpUntil([this] { return !runtime.controlState().controller.isNull(); }));
        // An instance of the workspace in place, which a failed import must leave as it was.
        Runtime::PluginInstance old;
        old.instanceId = "old";
        hostState.instances().emplace("old", old);
    }
    void TearDown() override
    {
        if (core.workspaceImport)
            runtime.finishWorkspaceImport(false, "test over");
        parv::platform::sim::loadDefaultMachine();
    }

    // An import of `document` that stopped running audio and is preparing its plug-ins (phase 1), begun
    // `ageMs` ago under the runtime's current identity.
    std::shared_ptr<Runtime::WorkspaceImport> preparing(const QJsonObject &document, std::int64_t ageMs = 0)
    {
        auto import = std::make_shared<Runtime::WorkspaceImport>();
        QString error;
        EXPECT_TRUE(import->model.load(document, error)) << error.toStdString();
        // The default machine's microphone, speakers and "Parv".
        import->routing = QJsonObject{{"inputs", QJsonArray{in("source-mic", id("BuiltInMicrophoneDevice"))}},
                                      {"outputs", QJsonArray{out("binding-monitor", "mix-monitor", id("BuiltInSpeakerDevice")),
                                                             out("binding-live", "mix-live", id("io.parv.live.v1"))}},
                                      {"preview", QJsonObject()},
                                      {"previewMix", "mix-monitor"},
                                      {"audioMode", "shared"}};
        import->settings = core.settings;
        import->phase = 1;
        import->audioWasRunning = true;
        import->id = ++core.jobSequence;
        import->ownerGeneration = runtime.controlState().ownerGeneration;
        import->sessionRevision = runtime.sessionState().revision;
        import->routingRevision = core.routingRevision;
        import->faultEpoch = core.runSafety->state().faultEpoch;
        import->startedAt = AudioDeadlineClock::now() - AudioDeadlineClock::fromNanoseconds(ageMs * 1000000);
        core.workspaceImport = import;
        return import;
    }

    // The entry "fx" of the import and its marked job, ended as `prepared` says.
    std::shared_ptr<PluginJob> prepare(Runtime::WorkspaceImport &import, const Prepared &prepared)
    {
        Runtime::PluginInstance entry;
        entry.instanceId = "fx";
        entry.effect = QJsonObject{{"values", QJsonObject{{"7", 0.5}}}};
        entry.control = std::make_shared<PluginControl>();
        auto job = std::make_shared<PluginJob>();
        job->kind = "prepare";
        job->args = QJsonObject{{"workspaceImport", true}};
        job->id = ++core.jobSequence;
        job->control = entry.control;
        plugin = std::make_shared<ImportedPlugin>();
        plugin->currentStatus = prepared.status;
        entry.plugin = nullptr;
        if (prepared.done) {
            job->ok = prepared.ok;
            job->error = prepared.error;
            if (prepared.ok) {
                job->prepared = plugin;
                job->metadata = QJsonObject{
                    {"parameters", QJsonArray{QJsonObject{{"id", 7}, {"value", prepared.reported}}}}};
            }
            job->done.store(true, std::memory_order_release);
        } else {
            entry.plugin = plugin; // the handle being prepared, asked to stop should the import fail
        }
        entry.control->running = job;
        hostState.jobs().emplace(job->id, job);
        import.plugins.emplace("fx", std::move(entry));
        return job;
    }

    bool markedJobLeft() const
    {
        for (const auto &[id, job] : hostState.jobs())
            if (job->args.value("workspaceImport") == QJsonValue(true))
                return true;
        return false;
    }

    bool quiet = true; // no devices: a device start gets no further than its bindings
    Runtime runtime{nullptr, false};
    CoreState &core = runtime.coreState();
    PluginHostAccess hostState{runtime};
    QString name;
    ControlClient client;
    std::shared_ptr<ImportedPlugin> plugin;
};

} // namespace

TEST_F(WorkspaceImportPlugins, OnePollDecidesWhetherTheImportedPluginsCarryTheDocument)
{
    enum Outcome { StartsDevices, Waits, Refused };
    const struct {
        const char *name;
        QJsonObject document;
        std::optional<Prepared> prepared;
        std::int64_t ageMs;
        Outcome outcome;
        QString error;
    } cases[] = {
        // Not required: nothing is asked of an instance (here none was prepared at all).
        {"disabled effect", documentWith("channels", nullptr, false, false), std::nullopt, 0, StartsDevices, {}},
        {"muted channel", documentWith("channels", "muted", true, true), std::nullopt, 0, StartsDevices, {}},
        {"disabled send", documentWith("sends", "enabled", false, true), std::nullopt, 0, StartsDevices, {}},
        {"muted mix", documentWith("mixes", "muted", true, true), std::nullopt, 0, StartsDevices, {}},
        // A not-required instance may even have failed.
        {"failed in a muted channel", documentWith("channels", "muted", true, true),
         Prepared{true, false, "boom"}, 0, StartsDevices, {}},
        {"required, missing", documentWith("channels", nullptr, false, true), std::nullopt, 0, Refused,
         "导入的必需插件实例缺失，保留原工作区：fx"},
        {"required in an enabled send", documentWith("sends", "enabled", true, true), std::nullopt, 0, Refused,
         "导入的必需插件实例缺失，保留原工作区：fx"},
        // The parameter confirmation: within 1e-6 of the value asked.
        {"value within 1e-6", documentWith("channels", nullptr, false, true), Prepared{true, true, {}, 0.5000001},
         0, StartsDevices, {}},
        {"value off by 1e-5", documentWith("channels", nullptr, false, true), Prepared{true, true, {}, 0.50001}, 0,
         Refused, kNotSafe + "fx 导入的插件参数未确认，未发布新图"},
        {"failed without a message", documentWith("channels", nullptr, false, true), Prepared{true, false, {}}, 0,
         Refused, kNotSafe + "fx 导入的插件准备失败"},
        {"failed with its message", documentWith("mixes", nullptr, false, true), Prepared{true, false, "插件崩溃"}, 0,
         Refused, kNotSafe + "fx 插件崩溃"},
        {"not ready", documentWith("channels", nullptr, false, true),
         Prepared{true, true, {}, 0.5, PluginStatus::Starting}, 0, Refused, "导入的插件未就绪，保留原工作区：fx"},
        {"late counts as ready", documentWith("channels", nullptr, false, true),
         Prepared{true, true, {}, 0.5, PluginStatus::Late}, 0, StartsDevices, {}},
        // The 60 s limit on the deadline clock, measured from the request.
        {"still preparing at 59 s", documentWith("channels", nullptr, false, true), stillPreparing(), 59000, Waits, {}},
        {"still preparing after 60 s", documentWith("channels", nullptr, false, true), stillPreparing(), 60001, Refused,
         "工作区导入超过 60 秒，保留原配置并停止音频"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject before = runtime.sessionState().model.document();
        const quint64 revision = runtime.sessionState().revision;
        const std::shared_ptr<Runtime::WorkspaceImport> import = preparing(c.document, c.ageMs);
        std::shared_ptr<PluginJob> job;
        if (c.prepared)
            job = prepare(*import, *c.prepared);
        runtime.pollWorkspaceImport();

        switch (c.outcome) {
        case Waits:
            EXPECT_EQ(core.workspaceImport, import);
            EXPECT_EQ(import->phase, 1);
            EXPECT_TRUE(markedJobLeft());
            break;
        case StartsDevices:
            // Past the plug-in checks: the device start was tried with the imported workspace in place.
            EXPECT_EQ(import->phase, 2) << import->reply.value("error").toString().toStdString();
            EXPECT_FALSE(markedJobLeft()) << "the import completes its own jobs";
            break;
        case Refused:
            EXPECT_EQ(core.workspaceImport, nullptr);
            EXPECT_EQ(import->phase, 1);
            EXPECT_EQ(import->reply.value("error").toString(), c.error);
            EXPECT_TRUE(import->reply.value("documentPreserved").toBool());
            EXPECT_EQ(core.statusError, c.error);
            // The previous workspace, stopped audio and no job of the import left behind.
            EXPECT_EQ(runtime.sessionState().model.document(), before);
            EXPECT_EQ(runtime.sessionState().revision, revision);
            EXPECT_EQ(hostState.instances().size(), 1u);
            EXPECT_EQ(hostState.instances().count("old"), 1u);
            EXPECT_FALSE(core.running);
            EXPECT_FALSE(runtime.deviceState().pendingDeviceStart);
            EXPECT_FALSE(markedJobLeft());
            if (job)
                EXPECT_TRUE(job->cancelled.load() || job->finished());
            if (c.prepared && !c.prepared->done)
                EXPECT_GE(plugin->cancelRequests.load(), 1) << "a handle still preparing is asked to stop";
            break;
        }
        // Here no device start can succeed: every case ends with the previous workspace in place.
        if (core.workspaceImport)
            runtime.finishWorkspaceImport(false, "next case");
        EXPECT_FALSE(markedJobLeft());
        EXPECT_EQ(hostState.instances().count("fx"), 0u) << "the imported instances stay the import's";
        EXPECT_EQ(hostState.instances().count("old"), 1u);
        EXPECT_EQ(runtime.sessionState().model.document(), before);
        EXPECT_FALSE(core.running);
    }
}

// The controller goes away while the import's jobs run: the next poll ends the import, cancels its jobs and
// asks their handles to stop; the reply has nowhere to go.
TEST_F(WorkspaceImportPlugins, AControllerLostWhilePreparingEndsTheImportWithoutAnAck)
{
    const QJsonObject before = runtime.sessionState().model.document();
    const std::shared_ptr<Runtime::WorkspaceImport> import = preparing(documentWith("channels", nullptr, false, true));
    const std::shared_ptr<PluginJob> job = prepare(*import, stillPreparing());
    import->replySocket = runtime.controlState().controller.data();
    import->replyId = 41;
    runtime.pollWorkspaceImport();
    ASSERT_EQ(core.workspaceImport, import) << "waits for its job";

    client.close();
    ASSERT_TRUE(pumpUntil([this] { return runtime.controlState().controller.isNull(); }));
    runtime.pollWorkspaceImport();
    EXPECT_EQ(core.workspaceImport, nullptr);
    EXPECT_EQ(import->reply.value("error").toString(), kChanged);
    EXPECT_TRUE(import->reply.value("documentPreserved").toBool());
    EXPECT_TRUE(job->cancelled.load());
    EXPECT_FALSE(markedJobLeft());
    EXPECT_GE(plugin->cancelRequests.load(), 1);
    EXPECT_EQ(runtime.sessionState().model.document(), before);
    EXPECT_EQ(hostState.instances().count("fx"), 0u);
    EXPECT_FALSE(runtime.deviceState().pendingDeviceStart);

    // A controller that connects afterwards hears nothing of the old request.
    ControlClient next;
    ASSERT_TRUE(next.connectTo(QDir::tempPath() + "/" + name));
    ASSERT_TRUE(pumpUntil([this] { return !runtime.controlState().controller.isNull(); }));
    for (int i = 0; i < 20; ++i) {
        parv::enginetest::pump(10);
        while (auto line = next.readLine(10))
            EXPECT_FALSE(line->contains("\"id\":41")) << line->toStdString();
    }
}

// On the simulated default machine with audio running: the import stops it, its prepared instance passes,
// the devices start with the imported workspace, and the commit installs the instance, which the new graph
// plays from its first buffer (the device start links it; nothing rebuilds the graph later).
class WorkspaceImportPluginsRunning : public WorkspaceImportPlugins
{
protected:
    void SetUp() override
    {
        quiet = false;
        parv::platform::sim::setMicrophonePermission(parv::platform::MicrophonePermission::Granted);
        WorkspaceImportPlugins::SetUp();
        core.settings.emergency = false;
    }
    bool turnUntil(const std::function<bool()> &done)
    {
        return pumpUntil([&] {
            runtime.pollNative();
            return done();
        }, 15000);
    }
};

TEST_F(WorkspaceImportPluginsRunning, ThePreparedInstanceIsCommittedAndHeard)
{
    const QJsonObject devices{{"input", id("BuiltInMicrophoneDevice")},
                              {"monitor", id("BuiltInSpeakerDevice")},
                              {"output", id("io.parv.live.v1")}};
    const QJsonObject started = runtime.command("start", devices);
    ASSERT_TRUE(started.value("ok").toBool()) << started.value("error").toString().toStdString();
    ASSERT_TRUE(turnUntil([&] { return core.running && !runtime.audioMutationBusy(); }));
    // What the request does before its first poll: audio stops.
    runtime.command("stop", {});
    ASSERT_TRUE(turnUntil([&] { return !core.running && !runtime.audioMutationBusy() && !runtime.pluginRetirementPending(); }));

    const QJsonObject document = documentWith("channels", nullptr, false, true);
    const std::shared_ptr<Runtime::WorkspaceImport> import = preparing(document);
    prepare(*import, Prepared{});
    runtime.pollWorkspaceImport();
    ASSERT_EQ(import->phase, 2) << import->reply.value("error").toString().toStdString();
    ASSERT_TRUE(turnUntil([&] { return !core.workspaceImport; }));
    EXPECT_TRUE(import->reply.value("ok").toBool()) << import->reply.value("error").toString().toStdString();
    EXPECT_TRUE(core.running);
    // The imported document, with the latency and tail the instance runs with in place of the declared ones.
    QJsonArray channels = document.value("channels").toArray();
    QJsonObject channel = channels.at(0).toObject();
    QJsonArray effects = channel.value("effects").toArray();
    QJsonObject effect = effects.at(0).toObject();
    QJsonObject parameters = effect.value("parameters").toObject();
    ASSERT_NE(parameters.value("latencyFrames"), QJsonValue(double(plugin->latencyFrames())));
    parameters.insert("latencyFrames", double(plugin->latencyFrames()));
    parameters.insert("tailFrames", double(plugin->tailFrames()));
    effect.insert("parameters", parameters);
    effects.replace(0, effect);
    channel.insert("effects", effects);
    channels.replace(0, channel);
    EXPECT_EQ(runtime.sessionState().model.document().value("channels"), QJsonValue(channels));
    ASSERT_EQ(hostState.instances().count("fx"), 1u);
    EXPECT_EQ(hostState.instances().at("fx").effect.value("latencyFrames"), parameters.value("latencyFrames"))
        << "the instance keeps what its document says";
    EXPECT_EQ(hostState.instances().at("fx").plugin, plugin);
    EXPECT_EQ(hostState.instances().count("old"), 0u) << "the previous instances are replaced";
    EXPECT_TRUE(turnUntil([&] { return plugin->rendered.load(std::memory_order_relaxed) > 10; }))
        << "the imported chain never reached its prepared instance";
    runtime.command("stop", {});
    turnUntil([&] { return !runtime.audioMutationBusy(); });
}
