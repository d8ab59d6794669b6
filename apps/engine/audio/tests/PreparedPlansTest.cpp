#include "audio/WasapiAudio.h"

#include "HalRig.h"
#include "audio/EndpointTransport.h"
#include "audio/PreparedPlans.h"
#include "audio/realtime/WasapiAudioData.h"
#include "devices/DeviceInventory.h"
#include "audio/NativeResourceSafety.h"
#include "session/SessionValidation.h"
#include "session/SessionConfig.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

using namespace parv::engine;
using parv::audio::NativeResourceSafety;
using parv::audio::RunSafety;
namespace sim = parv::platform::sim;

namespace {

constexpr std::uint64_t Mix = 10, Mic = 20;

QString endpoint(const char *uid)
{
    return endpointIdForUid(QByteArray(uid));
}

} // namespace

// A host whose producer is played by the test: submissions land in its command ring, and applyInitialPlans
// does what the producer does with them (install, flush requests, witnesses, receipt state).
class PreparedPlansTest : public parv::testing::HalRig {
protected:
    void SetUp() override
    {
        HalRig::SetUp();
        sim::addDevice(parv::testing::simpleDevice(QStringLiteral("speakers"), false, {4}));
        sim::addDevice(parv::testing::simpleDevice(QStringLiteral("mic"), true, {2}));
        audio = std::make_unique<WasapiAudio>(emergency);
        auto &d = audio->data();
        d.safety = safety;
        d.stopContext = std::make_shared<AudioStopContext>();
        d.lease = std::make_unique<NativeResourceSafety>();
        d.lease->sessionId = 3;
        d.lease->resourceId = 1;
        config.sources = {{Mic, true}};
        config.mixes.resize(1);
        config.mixes[0].nodeId = Mix;
        outputs = {{endpoint("speakers"), Mix, 0, 1, true, true}, {endpoint("speakers"), Mix, 2, 3}};
        inputs = {{Mic, endpoint("mic"), 0, 1}};
    }

    bool prepare(QString &error) { return audio->prepareInitialPlans(plans, config, ports, inputs, outputs, error); }

    // The host as running with its producer ready.
    void run()
    {
        auto &d = audio->data();
        d.runningFlag = true;
        d.ready = true;
        d.sessionToken = 1;
    }

    // Prepares, runs the host and submits with the emergency switch off; the receipt.
    WasapiAudio::Receipt submitPrepared()
    {
        QString error;
        EXPECT_TRUE(prepare(error)) << error.toStdString();
        run();
        parv::Settings settings;
        settings.emergency = false;
        const auto receipt = audio->submitInitialPlans(plans, settings, error);
        EXPECT_NE(receipt.sequence, 0u) << error.toStdString();
        return receipt;
    }

    // What the producer does with the submission: installs the plans, asks every path for a flush and
    // records the witnesses before it publishes the receipt as applied.
    void applyInitialPlans()
    {
        auto &d = audio->data();
        WasapiAudio::Data::Command command;
        ASSERT_TRUE(d.commands.pop(command));
        ASSERT_EQ(command.kind, WasapiAudio::Data::Command::SubmitInitialPlans);
        d.currentOutputPlan = command.outputPlan;
        d.currentInputPlan = command.inputPlan;
        d.receiptOutputCount = 0;
        for (auto &route : command.outputPlan->routes) {
            route.path->active = true;
            d.receiptOutputs[d.receiptOutputCount++] = {route.path, ++route.path->flushRequested};
        }
        d.receiptInputCount = 0;
        for (auto &path : command.inputPlan->paths) {
            path->active = true;
            path->flushToken = path->device->requestFlush(0);
            d.receiptInputs[d.receiptInputCount++] = {path.get(), path->flushToken.load()};
        }
        d.hostEmergency = command.settings.emergency;
        d.receiptState.store(parv::engine::ReceiptState::Applied, std::memory_order_release);
    }

    // One producer tick's device work (flushes settled, a block of silence queued on every output lane),
    // then one device cycle each.
    void tick()
    {
        auto &d = audio->data();
        {
            parv::testing::RealtimeGuard guard;
            for (auto &path : d.currentOutputPlan->paths) {
                path->synchronizeFlush();
                (void)path->permitsWrite();
            }
            EXPECT_TRUE(guard.clean());
        }
        const float *silence[2] = {nullptr, nullptr};
        d.currentOutputPlan->paths[0]->device->writeOutputBatch(silence, 2, 512);
        for (auto &path : d.currentInputPlan->paths)
            path->device->synchronizeInputConsumer();
        for (const char *uid : {"speakers", "mic"})
            sim::runCycle(sim::deviceId(QString::fromLatin1(uid)), 512);
    }

    std::atomic<bool> emergency{false};
    std::unique_ptr<WasapiAudio> audio;
    WasapiAudio::PreparedPlans plans;
    parv::session::Config config;
    WasapiAudio::SessionPorts ports{Mic, 0, 0, 0, Mix, Mix};
    std::vector<WasapiAudio::OutputBinding> outputs;
    std::vector<WasapiAudio::InputBinding> inputs;
};

TEST_F(PreparedPlansTest, PreparationOpensAndStartsEveryDeviceOfBothPlans)
{
    QString error;
    ASSERT_TRUE(prepare(error)) << error.toStdString();
    const auto &s = plans.storage();
    ASSERT_TRUE(s.graph && s.monitorStage && s.outputPlan && s.inputPlan);
    EXPECT_EQ(s.outputPlan->bindings, outputs);
    EXPECT_EQ(s.inputPlan->bindings, inputs);
    EXPECT_TRUE(s.inputPlan->valid);
    EXPECT_EQ(s.outputPlan->paths[0]->device, s.outputPlan->paths[1]->device);
    EXPECT_TRUE(s.outputPlan->paths[1]->started.load());
    EXPECT_TRUE(s.inputPlan->paths[0]->started.load());
    EXPECT_EQ(sim::startedIoProcCount(sim::deviceId(QStringLiteral("speakers"))), 1u);
    EXPECT_EQ(sim::startedIoProcCount(sim::deviceId(QStringLiteral("mic"))), 1u);
    // Local generations from 2: two output records, two output lanes, one input record, one input lane.
    EXPECT_EQ(s.outputPlan->paths[0]->lease->resourceId, 2u);
    EXPECT_EQ(audio->data().deviceGeneration, 8u);
    // A second preparation into the same holder is refused.
    EXPECT_FALSE(prepare(error));
    EXPECT_EQ(error, QStringLiteral("初始音频计划无效，请检查场景和设备绑定"));
}

TEST_F(PreparedPlansTest, PreparationRefusals)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        const char *error;
        const char *branch;
    };
    const Case cases[] = {
        {"cancelled", [this] { audio->data().stopContext->request(); },
            "初始音频准备已取消，设备未启动", "none"},
        {"33 outputs", [this] { outputs.resize(33, outputs[1]); },
            "初始音频计划无效，请检查场景和设备绑定", "none"},
        {"graph refused", [this] { config.mixes[0].nodeId = 0; },
            "场景对象标识不能为零，请检查场景文档", "none"},
        {"equal channels", [this] { outputs[1].right = 2; }, "Core Audio 输出混音组或声道无效",
            "channel-pair"},
        {"id not Base64", [this] { outputs[1].endpointId = QStringLiteral("not Base64!"); },
            "Core Audio 设备标识无效，请重新选择原设备", "id-encoding"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange();
        QString error;
        EXPECT_FALSE(prepare(error));
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        const auto diagnostic = plans.initialOutputBindingDiagnostic();
        EXPECT_EQ(WasapiAudio::initialOutputBindingBranchName(diagnostic.branch), QString::fromLatin1(c.branch));
        if (diagnostic.branch != WasapiAudio::InitialOutputBindingBranch::None) {
            EXPECT_EQ(diagnostic.bindingIndex, 1);
        }
        EXPECT_EQ(sim::ioProcCount(sim::deviceId(QStringLiteral("speakers"))), 0u);
        plans.storage() = {};
        TearDown();
    }
    EXPECT_EQ(graphPreparationMessage(parv::session::Error::TransformPlacement),
        QStringLiteral("变声与音高校正必须相邻，且每条效果链各只能有一个，请检查效果顺序"));
    EXPECT_EQ(graphPreparationMessage(parv::session::Error(21)), QStringLiteral("音频图准备失败，请检查场景设置"));
}

// Receipt states: pending until the producer applied the submission, then until every recorded flush
// completed and every device was witnessed; confirmed once; failed with a message when a block failed.
TEST_F(PreparedPlansTest, ReceiptIsConfirmedOnceEveryWitnessedFlushCompleted)
{
    QString error;
    ASSERT_TRUE(prepare(error)) << error.toStdString();
    EXPECT_EQ(audio->submitInitialPlans(plans, {}, error).sequence, 0u);
    EXPECT_EQ(error, QStringLiteral("当前无法接管初始音频资源，请检查音频状态"));
    run();
    const auto receipt = audio->submitInitialPlans(plans, {}, error);
    ASSERT_NE(receipt.sequence, 0u) << error.toStdString();
    EXPECT_EQ(receipt.token, 1u);
    auto &d = audio->data();
    EXPECT_EQ(d.receiptState.load(), parv::engine::ReceiptState::Pending);
    EXPECT_EQ(d.outputPlans.at(d.outputPlanSerial), plans.storage().outputPlan);
    EXPECT_EQ(d.graphRegistry.size(), 1u);
    EXPECT_EQ(audio->submitSafety({}, false, error).sequence, 0u); // one receipt at a time
    EXPECT_EQ(error, QStringLiteral("当前无法提交音频安全命令，输出保持静音"));

    EXPECT_EQ(audio->pollReceipt(receipt, error), 0);
    applyInitialPlans();
    EXPECT_EQ(audio->pollReceipt(receipt, error), 0); // flushes requested, none completed yet
    EXPECT_EQ(audio->pollReceipt({receipt.token, receipt.sequence + 1}, error), 4);
    EXPECT_EQ(error, QStringLiteral("音频设备确认已取消或失败，输出保持静音，请检查音频状态"));
    int ticks = 0;
    std::int32_t result = 0;
    while (result == 0 && ticks++ < 10) {
        tick();
        result = audio->pollReceipt(receipt, error);
    }
    EXPECT_EQ(result, 1) << error.toStdString();
    EXPECT_EQ(d.receiptState.load(), parv::engine::ReceiptState::Idle);

    // A safety submission whose block then fails.
    const auto safetyReceipt = audio->submitSafety({}, true, error);
    ASSERT_NE(safetyReceipt.sequence, 0u);
    WasapiAudio::Data::Command command;
    ASSERT_TRUE(d.commands.pop(command));
    EXPECT_EQ(command.kind, WasapiAudio::Data::Command::SubmitSafety);
    EXPECT_TRUE(command.flag && command.flushMonitor && command.flushOutputs);
    d.receiptState.store(parv::engine::ReceiptState::Failed, std::memory_order_release);
    EXPECT_EQ(audio->pollReceipt(safetyReceipt, error), 4);
    EXPECT_EQ(error, QStringLiteral("音频设备未能应用命令，输出保持静音，请检查当前故障提示"));
}

// The session's lease: activation admits every device under the lease id, a gate token that moved on
// before the activation keeps every output silent until the lease is renewed under it, a failure found
// meanwhile waits and is latched by the renewal, and revocation withdraws everything.
TEST_F(PreparedPlansTest, LeasesFollowTheGateToken)
{
    QString error;
    const auto receipt = submitPrepared();
    applyInitialPlans();
    for (int i = 0; i < 3 && audio->pollReceipt(receipt, error) == 0; ++i)
        tick();
    auto &d = audio->data();
    const auto &outputPaths = plans.storage().outputPlan->paths;
    const auto &input = *plans.storage().inputPlan->paths[0];
    const auto admitted = [&] {
        return std::all_of(outputPaths.begin(), outputPaths.end(), [](const auto &p) { return p->permitsWrite(); });
    };
    const auto leasedTo = [](const std::unique_ptr<NativeResourceSafety> &lease) {
        return NativeResourceSafety::token(lease->state.load());
    };

    EXPECT_EQ(audio->activatePreparedResources(plans, 0), NativeResourceSafety::Inactive);
    EXPECT_EQ(d.lease->state.load(), 0u);
    const std::uint32_t stale = token;
    token = safety->issue(0, true, std::nullopt, false).gateToken; // the gate moves on before activation
    EXPECT_EQ(audio->activatePreparedResources(plans, stale), NativeResourceSafety::Healthy);
    EXPECT_EQ(leasedTo(outputPaths[0]->lease), stale);
    EXPECT_FALSE(std::any_of(outputPaths.begin(), outputPaths.end(), [](const auto &p) { return p->permitsWrite(); }));
    EXPECT_EQ(audio->refreshActiveResources(token), NativeResourceSafety::Healthy);
    EXPECT_TRUE(admitted());
    EXPECT_EQ(leasedTo(input.lease), token);
    EXPECT_EQ(leasedTo(d.lease), token);

    // A failure found while the gate belongs to another ticket waits, and the next renewal latches it.
    const std::uint32_t previous = token;
    token = safety->issue(0, true, std::nullopt, false).gateToken;
    EXPECT_EQ(outputPaths[0]->lease->record(*safety), NativeResourceSafety::Pending);
    EXPECT_FALSE(safety->state().faultLatched());
    EXPECT_EQ(audio->reconcileNativeFailures(), NativeResourceSafety::Pending);
    EXPECT_EQ(audio->pollReceipt(receipt, error), 0);
    EXPECT_EQ(leasedTo(outputPaths[0]->lease), previous);
    EXPECT_EQ(audio->refreshActiveResources(token), NativeResourceSafety::Latched);
    EXPECT_TRUE(safety->state().faultLatched());
    EXPECT_EQ(safety->state().faultEpoch, 1u);
    EXPECT_FALSE(admitted());

    audio->revokeResources();
    EXPECT_EQ(NativeResourceSafety::lease(d.lease->state.load()), NativeResourceSafety::Revoked);
    for (const auto &path : outputPaths)
        EXPECT_EQ(NativeResourceSafety::lease(path->lease->state.load()), NativeResourceSafety::Revoked);
    EXPECT_EQ(NativeResourceSafety::lease(input.lease->state.load()), NativeResourceSafety::Revoked);
    EXPECT_EQ(outputPaths[1]->device->reconcile(), NativeResourceSafety::Inactive);
    EXPECT_TRUE(input.device->inputTelemetry().privacyMuted);
}

TEST_F(PreparedPlansTest, ActivationUnderTheGateAdmitsEveryOutput)
{
    submitPrepared();
    applyInitialPlans();
    tick();
    const auto &paths = plans.storage().outputPlan->paths;
    // A failure recorded on a path before the lease keeps that path out.
    plans.storage().inputPlan->paths[0]->lease->record(*safety);
    EXPECT_EQ(audio->activatePreparedResources(plans, token), NativeResourceSafety::FailedBeforeLease);
    for (const auto &path : paths)
        EXPECT_TRUE(path->permitsWrite());
    emergency = true;
    EXPECT_FALSE(paths[0]->permitsWrite());
    emergency = false;
    audio->data().hostEmergency = true;
    EXPECT_FALSE(paths[0]->permitsWrite());
    audio->data().hostEmergency = false;
    paths[1]->active = false;
    EXPECT_FALSE(paths[1]->permitsWrite());
}
