// Automatic device recovery of a running engine on the simulated default machine, with every change
// arriving as it would on a Mac: the device list through the background device check, a stalled audio
// thread, a native failure of an output device, the microphone permission. The test calls the native poll.
// The device-work service is one per process: ctest runs each test in a process of its own.

#include "devices/tests/DevicesTestApplication.h"
#include "devices/tests/FakeIsolatedPlugin.h"

#include "control/ControlState.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioLifecycle.h"
#include "devices/DeviceInventory.h"
#include "devices/DeviceRecovery.h"
#include "audio/RunSafety.h"
#include "runtime/CoreState.h"
#include "runtime/PluginCapture.h"
#include "runtime/PluginInstance.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/RunningEngine.h"
#include "runtime/tests/SimulatedInventory.h"
#include "sim/DeviceIo.h"
#include "time/PlatformClock.h"
#include "runtime/tests/PluginHostAccess.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace parv;
using namespace parv::engine;
using namespace std::chrono_literals;
namespace sim = parv::platform::sim;

const sim::DeviceSpec kHeadphones = parv::testing::builtInOutput(true);
const QString kSpeakers = QStringLiteral("BuiltInSpeakerDevice");

const QString kWaitingDevice = QStringLiteral("等待可用设备连接或格式确认，原设备偏好已保留");
const QString kRebuilding = QStringLiteral("音频运行故障，正在重建；静音和路由保持不变");
const QString kReady = QStringLiteral("音频设备已安全恢复，音量和静音设置保持不变");

QString endpoint(const QString &uid)
{
    return endpointIdForUid(uid.toUtf8());
}

// The "ParvAudioRecovery" log lines, in order; any thread may log.
std::mutex logMutex;
QStringList recoveryLines;
QtMessageHandler previousHandler = nullptr;

void keepRecoveryLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("ParvAudioRecovery "))) {
        std::lock_guard lock(logMutex);
        recoveryLines << message;
    }
    previousHandler(type, context, message);
}

class RunningDeviceRecovery : public ::testing::Test, public parv::testing::RecoveryPolling {
public:
    static void SetUpTestSuite() { parv::testing::installDevicesTestApplication(); }

    void SetUp() override
    {
        sim::setMicrophonePermission(platform::MicrophonePermission::Granted);
        {
            std::lock_guard lock(logMutex);
            recoveryLines.clear(); // each test reads only its own lines
        }
        previousHandler = qInstallMessageHandler(keepRecoveryLines);
        ASSERT_TRUE(engine.control(*this, parv::testing::RunningEngine::Inventory::FirstCheck));
    }

    void TearDown() override
    {
        sim::releaseParked();
        sim::setManualClock(false);
        engine.stop();
        qInstallMessageHandler(previousHandler);
        sim::clearFaults();
    }

    CoreState &core() { return runtime->coreState(); }

    PluginHostAccess hostState() { return PluginHostAccess(*runtime); }
    audio::RunSafety::State word() { return core().runSafety->state(); }
    QString message() { return report().value("message").toString(); }
    QStringList logged()
    {
        std::lock_guard lock(logMutex);
        return recoveryLines;
    }

    bool sawRestart(int attempt)
    {
        const QJsonObject restart{{"status", "retrying"}, {"attempts", attempt}, {"maxAttempts", 3},
            {"message", QStringLiteral("正在恢复原设备（%1/3），保持原音量和静音设置").arg(attempt)}};
        return seen.contains(restart);
    }

    // The microphone, the monitor on the given output and the live mix on "Parv"; running, its routing written.
    void startAudio(const QString &monitor)
    {
        const QJsonObject reply = runtime->command("start", parv::testing::RunningEngine::firstStart(monitor));
        ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        ASSERT_TRUE(pollUntil([&] { return core().running && !runtime->audioMutationBusy(); }, 10s))
            << "running " << core().running << " pending start " << bool(runtime->deviceState().pendingDeviceStart)
            << " lifecycle " << runtime->coreState().lifecycle->pending().live() << " cleanup "
            << runtime->coreState().lifecycle->cleanupPending() << " receipt "
            << AudioDeviceState::outstanding(runtime->deviceState().safetyReceipt) << " routing write "
            << bool(runtime->deviceState().routingWriteInFlight) << " status " << core().statusError.toStdString();
        ASSERT_TRUE(core().routingInitialized);
    }

    bool listed(const QString &uid)
    {
        for (const QJsonValue &device : core().deviceCache.value("outputs").toArray())
            if (device.toObject().value("id").toString() == endpoint(uid))
                return true;
        return false;
    }
    QString appliedMonitor()
    {
        for (const QJsonValue &binding : core().appliedOutputBindings)
            if (binding.toObject().value("id") == QJsonValue("binding-monitor"))
                return binding.toObject().value("endpointId").toString();
        return {};
    }

    // Unplugs the monitor headphones while audio runs: the recovery arms and waits, costing no attempt.
    void unplugHeadphonesAndWait()
    {
        ASSERT_NO_FATAL_FAILURE(startAudio(kHeadphones.uid));
        sim::removeDevice(kHeadphones.uid);
        ASSERT_TRUE(pollUntil([&] { return message() == kWaitingDevice && !listed(kHeadphones.uid); }, 5s))
            << "last report: " << QJsonDocument(report()).toJson().toStdString();
        EXPECT_TRUE(seen.contains(QJsonObject{{"status", "waiting-device"}, {"attempts", 0}, {"maxAttempts", 3},
                                              {"message", "正在识别可用设备，原设备偏好已保留"}}))
            << "armed as a device recovery";
        EXPECT_FALSE(core().running);
        EXPECT_TRUE(word().faultLatched());
    }

    parv::testing::RunningEngine engine;
};

} // namespace

// The headphones the monitor plays on are unplugged while audio runs. The device check's inventory no longer
// lists them; no other headphones exist, so the saved monitor cannot be planned and the recovery waits
// without spending attempts. Plugged in again, they restart the same routing once, and the recovery is
// confirmed.
TEST_F(RunningDeviceRecovery, UnpluggedMonitorHeadphonesWaitAndTheirReturnRestartsTheSameRouting)
{
    const quint64 session = runtime->sessionState().revision;
    ASSERT_NO_FATAL_FAILURE(unplugHeadphonesAndWait());
    const quint64 routing = core().routingRevision;
    const std::uint32_t epoch = word().faultEpoch;
    const QJsonArray saved = core().savedOutputBindings;
    EXPECT_TRUE(runtime->deviceRecoveryActive());
    poll(1200ms);
    EXPECT_EQ(status(), "waiting-device");
    EXPECT_EQ(message(), kWaitingDevice);
    EXPECT_EQ(report().value("attempts").toInt(), 0);
    EXPECT_FALSE(core().running);

    seen.clear();
    sim::addDevice(kHeadphones);
    ASSERT_TRUE(pollUntil([&] { return status() == "ready"; }, 15s))
        << "last report: " << QJsonDocument(report()).toJson().toStdString();
    EXPECT_TRUE(core().running);
    EXPECT_EQ(report(), QJsonObject({{"status", "ready"}, {"attempts", 1}, {"maxAttempts", 3}, {"message", kReady}}));
    EXPECT_TRUE(sawRestart(1)) << "the restart was reported before it was confirmed";
    EXPECT_EQ(appliedMonitor(), endpoint(kHeadphones.uid)) << "the monitor plays on the headphones again";
    EXPECT_EQ(core().savedOutputBindings, saved) << "the user's routing choice is kept";
    EXPECT_EQ(core().routingRevision, routing + 1) << "the restart's own commit is the one routing change";
    EXPECT_FALSE(word().faultLatched());
    EXPECT_EQ(word().faultEpoch, epoch);

    EXPECT_EQ(logged(), (QStringList{
        QStringLiteral("ParvAudioRecovery state=armed owner=1 epoch=%1 session=%2 routing=%3")
            .arg(epoch).arg(session).arg(routing),
        QStringLiteral("ParvAudioRecovery state=retrying attempt=1 epoch=%1").arg(epoch),
        QStringLiteral("ParvAudioRecovery state=ready attempts=1 generation=%1")
            .arg(core().deviceRecovery->audioSessionGeneration)}));
}

// The headphones are pulled and put back twelve times in quick succession, gaps of 0 to 300 ms, some of them
// while the recovery's own restart opens them. A device that leaves during the restart is waited for again,
// never a reason to give up: once they stay, the recovery ends ready on them and the routing choice is kept.
TEST_F(RunningDeviceRecovery, QuickFlapsOfTheMonitorHeadphonesEndReadyWithTheBindingKept)
{
    ASSERT_NO_FATAL_FAILURE(startAudio(kHeadphones.uid));
    const QJsonArray saved = core().savedOutputBindings;
    std::mt19937 random(42);
    std::uniform_int_distribution<int> gapMs(0, 300);
    for (int cycle = 0; cycle < 12; ++cycle) {
        sim::removeDevice(kHeadphones.uid);
        poll(std::chrono::milliseconds(gapMs(random)));
        sim::addDevice(kHeadphones);
        poll(std::chrono::milliseconds(gapMs(random)));
    }
    ASSERT_TRUE(pollUntil([&] { return status() == "ready" && core().running; }, 30s))
        << "reports: " << QJsonDocument(QJsonArray::fromVariantList(QVariantList(seen.begin(), seen.end()))).toJson().toStdString()
        << "log: " << logged().join("\n").toStdString() << "\nstatus: " << core().statusError.toStdString();
    EXPECT_EQ(appliedMonitor(), endpoint(kHeadphones.uid)) << "the monitor plays on the headphones again";
    EXPECT_EQ(core().savedOutputBindings, saved) << "the user's routing choice is kept";
    for (const QJsonObject &passed : seen)
        EXPECT_NE(passed.value("status").toString(), "cancelled") << passed.value("message").toString().toStdString();
}

namespace {

// The microphone plays a steady tone that the monitor on the speakers carries, audio running.
class MicrophoneRecovery : public RunningDeviceRecovery {
public:
    void SetUp() override
    {
        RunningDeviceRecovery::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        microphone.signal = parv::testing::RunningEngine::tone(440);
        QString error;
        ASSERT_TRUE(sim::setInputSignal(sim::deviceId(microphone.uid), microphone.signal, error))
            << error.toStdString();
        ASSERT_NO_FATAL_FAILURE(startAudio(kSpeakers));
    }

    // The speakers' level over the next half second, in dBFS RMS of the left channel.
    double monitorDb()
    {
        const AudioObjectID speakers = sim::deviceId(kSpeakers);
        sim::takeRecorded(speakers);
        poll(500ms);
        const std::vector<float> played = sim::takeRecorded(speakers);
        double energy = 0;
        for (std::size_t at = 0; at < played.size(); at += 2)
            energy += double(played[at]) * played[at];
        return 10 * std::log10(energy / double(std::max<std::size_t>(played.size() / 2, 1)) + 1e-30);
    }
    bool heardAgain(std::chrono::milliseconds limit)
    {
        return pollUntil([&] { return core().running && monitorDb() > -40; }, limit);
    }
    std::string why()
    {
        return "reports: " + QJsonDocument(QJsonArray::fromVariantList(QVariantList(seen.begin(), seen.end())))
                                 .toJson().toStdString()
               + "applied inputs: " + QJsonDocument(core().appliedInputBindings).toJson().toStdString()
               + "log: " + logged().join("\n").toStdString();
    }

    sim::DeviceSpec microphone = parv::testing::builtInMicrophone();
};

} // namespace

// The microphone is unplugged while audio runs: the recovery restarts audio without it. Plugged in again, the
// device check sees the running session without the microphone its saved routing names and recovers again:
// it is heard on the monitor within seconds, with no "stop" and "start" from the user.
TEST_F(MicrophoneRecovery, AReturnedMicrophoneIsHeardAgainWithoutARestartByTheUser)
{
    ASSERT_TRUE(pollUntil([&] { return monitorDb() > -40; }, 5s)) << "the microphone plays on the monitor";
    sim::removeDevice(microphone.uid);
    ASSERT_TRUE(pollUntil([&] { return status() == "ready" && core().running && !runtime->audioMutationBusy(); }, 15s))
        << "last report: " << QJsonDocument(report()).toJson().toStdString();
    EXPECT_LT(monitorDb(), -90) << "audio runs on without the microphone";

    seen.clear();
    sim::setDefaultInput(sim::addDevice(microphone));
    EXPECT_TRUE(heardAgain(15s)) << why();
    EXPECT_EQ(status(), "ready");
    EXPECT_EQ(core().appliedInputBindings, core().savedInputBindings) << "the microphone binding is in use again";
    for (const QJsonObject &passed : seen)
        EXPECT_NE(passed.value("status").toString(), "cancelled") << passed.value("message").toString().toStdString();
}

// The microphone is pulled and put back in quick succession, some of it while a recovery's restart runs:
// once it stays, audio runs and the microphone is heard on the monitor again.
TEST_F(MicrophoneRecovery, QuickFlapsOfTheMicrophoneEndWithItHeard)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gapMs(0, 1500);
    for (int cycle = 0; cycle < 8; ++cycle) {
        sim::removeDevice(microphone.uid);
        poll(std::chrono::milliseconds(gapMs(random)));
        sim::setDefaultInput(sim::addDevice(microphone));
        poll(std::chrono::milliseconds(gapMs(random)));
    }
    EXPECT_TRUE(heardAgain(20s)) << why();
    EXPECT_EQ(core().appliedInputBindings, core().savedInputBindings) << "the microphone binding is in use";
}

// "audioRecover" sent as soon as the system reports the headphones back, before the device check has read
// them into the list: the refusal says the list is still being confirmed rather than that no headphones
// exist; once they are listed, the same request starts the audio on them.
TEST_F(RunningDeviceRecovery, ARecoverBeforeTheReturnedHeadphonesAreListedNamesTheListStillBeingConfirmed)
{
    ASSERT_NO_FATAL_FAILURE(unplugHeadphonesAndWait());
    sim::addDevice(kHeadphones);
    ASSERT_TRUE(pollUntil([&] { return core().deviceCheckPending; }, 2s));
    ASSERT_FALSE(listed(kHeadphones.uid)) << "the check coalesces notifications before it reads the devices";
    const QJsonObject early = runtime->command("audioRecover", {{"expectedFaultEpoch", double(word().faultEpoch)}});
    EXPECT_FALSE(early.value("ok").toBool());
    const QString refusal = early.value("error").toString();
    EXPECT_TRUE(refusal.startsWith(QStringLiteral("设备变化尚在确认中"))) << refusal.toStdString();

    ASSERT_TRUE(pollUntil([&] { return listed(kHeadphones.uid) && !runtime->audioMutationBusy(); }, 5s));
    if (!core().running) {
        const QJsonObject later = runtime->command("audioRecover", {{"expectedFaultEpoch", double(word().faultEpoch)}});
        EXPECT_TRUE(later.value("ok").toBool()) << later.value("error").toString().toStdString();
    }
    ASSERT_TRUE(pollUntil([&] { return core().running && !runtime->audioMutationBusy(); }, 10s));
    EXPECT_EQ(appliedMonitor(), endpoint(kHeadphones.uid));
}

// Back with the permission withheld: the recovery waits for it, never asks for it and spends no attempt;
// granted, it restarts.
TEST_F(RunningDeviceRecovery, ReturnedDevicesWaitForTheMicrophonePermission)
{
    ASSERT_NO_FATAL_FAILURE(unplugHeadphonesAndWait());
    sim::setMicrophonePermission(platform::MicrophonePermission::Denied);
    sim::addDevice(kHeadphones);
    ASSERT_TRUE(pollUntil([&] { return status() == "waiting-permission"; }, 5s))
        << "last report: " << QJsonDocument(report()).toJson().toStdString();
    for (const auto permission : {platform::MicrophonePermission::Denied, platform::MicrophonePermission::Undetermined}) {
        sim::setMicrophonePermission(permission);
        poll(1100ms);
        EXPECT_EQ(report(), QJsonObject({{"status", "waiting-permission"}, {"attempts", 0}, {"maxAttempts", 3},
                                         {"message", "等待麦克风权限；不会自动绕过系统权限"}}));
        EXPECT_EQ(platform::microphonePermission(), permission) << "the recovery never requests it";
        EXPECT_FALSE(core().running);
    }

    sim::setMicrophonePermission(platform::MicrophonePermission::Granted);
    ASSERT_TRUE(pollUntil([&] { return status() == "ready"; }, 15s))
        << "last report: " << QJsonDocument(report()).toJson().toStdString();
    EXPECT_TRUE(sawRestart(1));
    EXPECT_TRUE(core().running);
}

namespace {

// A fault of the running session that is no device change, and how the recovery that rebuilds it was armed.
struct RunningFault {
    const char *name;
    bool panic; // the user's panic (the emergency mute) came before it broke
    std::function<void(RunningDeviceRecovery &)> breakAudio;
    bool control; // the host's answers the recovery was armed with
    bool native;
};

void PrintTo(const RunningFault &row, std::ostream *out)
{
    *out << row.name;
}

class RunningFaultRecovery : public RunningDeviceRecovery, public ::testing::WithParamInterface<RunningFault> {};

// The speakers' IO thread stops inside its callback: a setting change waits for the device's flush
// confirmation that never comes, and the audio thread counts as no longer acknowledging control commands.
void stallTheAudioThread(RunningDeviceRecovery &test)
{
    sim::parkIoThread(sim::deviceId(kSpeakers), 1);
    ASSERT_TRUE(sim::waitParked(2'000'000'000));
    const QJsonObject reply = test.runtime->command("set", {{"path", "outputMuted"}, {"value", true}});
    sim::releaseParked();
    EXPECT_EQ(reply.value("ok"), QJsonValue(false));
    EXPECT_TRUE(test.core().settings.outputMuted) << "a rising output mute holds even when unconfirmed";
}

// The speakers deliver a cycle longer than their largest buffer: the device fails for a reason other than a
// device change, and the producer's next write to it latches a hard failure.
void breakTheSpeakersBufferContract(RunningDeviceRecovery &)
{
    sim::runCycle(sim::deviceId(kSpeakers), 8192);
}

} // namespace

// A running session broken by a stalled audio thread or a native failure is rebuilt and restarted without
// the user, also after a panic (only a device change waits for the user there); the user's mute choices
// stay as they were.
TEST_P(RunningFaultRecovery, IsRebuiltAndRestartedWithoutTheUser)
{
    const RunningFault &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startAudio(kSpeakers));
    if (row.panic) {
        ASSERT_EQ(runtime->command("panic", {}).value("ok"), QJsonValue(true));
        ASSERT_TRUE(pollUntil([&] { return !runtime->audioMutationBusy(); }, 5s));
        ASSERT_TRUE(core().settings.emergency);
        ASSERT_TRUE(core().running);
    }
    const std::uint32_t epoch = word().faultEpoch;
    ASSERT_NO_FATAL_FAILURE(row.breakAudio(*this));
    ASSERT_TRUE(pollUntil([&] { return runtime->deviceRecoveryActive() && !core().running; }, 5s))
        << "status: " << core().statusError.toStdString();
    EXPECT_EQ(core().deviceRecovery->controlRecovery, row.control);
    EXPECT_EQ(core().deviceRecovery->nativeRecovery, row.native);
    EXPECT_EQ(core().deviceRecovery->faultEpoch, epoch + 1);
    EXPECT_EQ(message(), kRebuilding);
    const bool outputMuted = core().settings.outputMuted;

    ASSERT_TRUE(pollUntil([&] { return status() == "ready"; }, 15s))
        << "last report: " << QJsonDocument(report()).toJson().toStdString();
    EXPECT_TRUE(sawRestart(1));
    EXPECT_TRUE(core().running);
    EXPECT_FALSE(word().faultLatched());
    EXPECT_EQ(core().settings.emergency, row.panic);
    EXPECT_EQ(core().settings.outputMuted, outputMuted);
    const QStringList lines = logged();
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("ParvAudioRecovery state=armed owner=1 epoch=%1 ").arg(epoch + 1)));
    EXPECT_EQ(lines[1], QStringLiteral("ParvAudioRecovery state=retrying attempt=1 epoch=%1").arg(epoch + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunningFaultRecovery,
    // An unacknowledged command also latches the host's hard failure: both answers are true.
    ::testing::Values(RunningFault{"control", false, stallTheAudioThread, true, true},
                      RunningFault{"native", false, breakTheSpeakersBufferContract, false, true},
                      RunningFault{"nativeAfterPanic", true, breakTheSpeakersBufferContract, false, true}),
    [](const ::testing::TestParamInfo<RunningFault> &info) { return std::string(info.param.name); });

// After a panic an unplugged monitor is the user's stop too: audio stops muted and nothing restarts it, even
// once the headphones are back.
TEST_F(RunningDeviceRecovery, AfterAPanicAnUnpluggedMonitorIsNotRecovered)
{
    ASSERT_NO_FATAL_FAILURE(startAudio(kHeadphones.uid));
    ASSERT_EQ(runtime->command("panic", {}).value("ok"), QJsonValue(true));
    ASSERT_TRUE(pollUntil([&] { return !runtime->audioMutationBusy(); }, 5s));
    sim::removeDevice(kHeadphones.uid);
    ASSERT_TRUE(pollUntil([&] { return !core().running && !listed(kHeadphones.uid); }, 5s));
    EXPECT_TRUE(word().faultLatched());
    sim::addDevice(kHeadphones);
    poll(1500ms);
    EXPECT_EQ(status(), "idle");
    EXPECT_FALSE(core().running);
    EXPECT_TRUE(logged().isEmpty()) << logged().join('\n').toStdString();
}

// A rebuilt session whose other engine work never ends (here a background scene store) keeps the recovery
// "preparing"; 60 s after the rebuild it gives up. The manual clock takes over from real time once audio
// has stopped, so the minute costs nothing.
TEST_F(RunningDeviceRecovery, PreparationGivesUpAfterSixtySeconds)
{
    ASSERT_NO_FATAL_FAILURE(startAudio(kSpeakers));
    hostState().sceneStore() = std::make_shared<parv::engine::PluginSceneStore>(); // still running
    breakTheSpeakersBufferContract(*this);
    ASSERT_TRUE(pollUntil([&] { return status() == "preparing"; }, 10s))
        << "last report: " << QJsonDocument(report()).toJson().toStdString();
    EXPECT_EQ(message(), "正在恢复已确认的音频配置，静音选择保持不变");
    ASSERT_TRUE(core().deviceRecovery->prepared);

    const std::int64_t preparedAtNs = core().deviceRecovery->preparedAt * 100;
    const std::int64_t real = platform::steadyNanoseconds();
    sim::setManualClock(true);
    sim::advanceClock(real - platform::steadyNanoseconds());
    const auto at = [&](std::int64_t sinceRebuildNs) {
        sim::advanceClock(preparedAtNs + sinceRebuildNs - platform::steadyNanoseconds());
        step();
    };
    at(60'000'000'000);
    EXPECT_EQ(status(), "preparing") << "60 s are allowed";
    at(60'500'000'000);
    EXPECT_EQ(report(), QJsonObject({{"status", "cancelled"}, {"attempts", 0}, {"maxAttempts", 3},
                                     {"message", "插件准备超时，请检查插件后手动恢复"}}));
    EXPECT_FALSE(runtime->deviceRecoveryActive());
    EXPECT_FALSE(core().running);
    EXPECT_TRUE(word().faultLatched()) << "audio stays stopped and muted";
    hostState().sceneStore().reset();
}

// A start whose plug-in instances are already prepared (a device-only recovery's restart, a workspace import's
// device start) plays them from its first buffer: nothing rebuilds the graph afterwards, so an instance the
// start did not link would stay out of the sound while reported ready.
TEST_F(RunningDeviceRecovery, AStartPlaysItsAlreadyPreparedPluginInstances)
{
    QString error;
    ASSERT_TRUE(runtime->sessionState().model.load(
        parv::testing::microphoneChainDocument(QJsonArray{parv::testing::vst3Effect("fx")}), error))
        << error.toStdString();
    auto plugin = std::make_shared<parv::testing::PassThroughPlugin>();
    Runtime::PluginInstance record;
    record.instanceId = "fx";
    record.plugin = plugin;
    hostState().instances().emplace("fx", record);

    ASSERT_NO_FATAL_FAILURE(startAudio(kSpeakers));
    ASSERT_EQ(hostState().instances().count("fx"), 1u);
    EXPECT_EQ(hostState().instances().at("fx").plugin, plugin) << "the start rebuilt no instance";
    EXPECT_TRUE(pollUntil([&] { return plugin->rendered.load(std::memory_order_relaxed) > 10; }, 5s))
        << "the microphone chain never reached the prepared instance";
}
