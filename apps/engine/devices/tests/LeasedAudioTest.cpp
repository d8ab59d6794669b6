// Leased audio on the simulated default machine: a runtime starts, confirms, guards and stops a session
// through the device-work service, with the completion pass called by the test as the native poll would.
// The service is one per process: ctest runs every test here in a process of its own.

#include "audio/tests/SimMachine.h"
#include "devices/tests/DefaultMachinePlan.h"
#include "devices/tests/DeviceWorkPolling.h"
#include "devices/tests/DevicesTestApplication.h"
#include "session/tests/QtPrinters.h"

#include "audio/EndpointTransport.h"
#include "control/ControlState.h"
#include "devices/AudioDeviceRequest.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "devices/AudioLifecycle.h"
#include "devices/AudioSessionLease.h"
#include "devices/DeviceInventory.h"
#include "devices/LeasedAudio.h"
#include "devices/StartupRouting.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/FirstInventory.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QJsonArray>
#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace parv;
using namespace parv::engine;
using namespace std::chrono_literals;
namespace sim = parv::platform::sim;

constexpr const char *kMicrophone = parv::testing::kDefaultMicrophone;
constexpr const char *kSpeakers = parv::testing::kDefaultSpeakers;
constexpr const char *kLive = parv::testing::kLiveDevice;
using parv::testing::endpoint;

StartupRoutingPlan defaultPlan()
{
    return parv::testing::defaultMachinePlan();
}

const QString kMarker = QString::fromLatin1(routingWritePendingKey);

class LeasedAudio : public ::testing::Test {
protected:
    static void SetUpTestSuite() { parv::testing::installDevicesTestApplication(); }

    void SetUp() override
    {
        sim::loadDefaultMachine();
        runtime = std::make_unique<Runtime>(nullptr, false);
        ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    }

    void TearDown() override
    {
        runtime->stopLeasedAudio();
        pollUntil(5s, [this] { return !state().stopOperation.live() && !state().routingWriteInFlight; });
        runtime.reset();
    }

    AudioDeviceState &state() { return runtime->deviceState(); }
    // The engine's store as a fresh reader sees it on disk.
    std::unique_ptr<QSettings> stored() const
    {
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Parv"),
                                           QStringLiteral("Engine"));
    }
    CoreState &core() { return runtime->coreState(); }
    audio::RunSafety::State word() { return core().runSafety->state(); }

    // The native poll's pass every 10 ms until done() holds; false at the time-out.
    template <class Done>
    bool pollUntil(std::chrono::milliseconds timeout, Done done)
    {
        return parv::testing::pollDeviceWorkUntil(*runtime, timeout, done);
    }

    bool start(QString &error, std::optional<std::uint32_t> epoch = std::nullopt)
    {
        return runtime->beginAudioDeviceStart(defaultPlan(), QStringLiteral("shared"), error, epoch);
    }

    // A started session, confirmed and committed, its routing write finished.
    void startActive()
    {
        QString error;
        ASSERT_TRUE(start(error)) << error.toStdString();
        ASSERT_TRUE(pollUntil(5s, [this] { return state().activeLease != nullptr; })) << core().statusError.toStdString();
        ASSERT_TRUE(pollUntil(5s, [this] { return !state().routingWriteInFlight; }));
    }

    // Shifts a stored time into the past, as if that much time had gone by.
    static void age(std::int64_t &stamp, std::chrono::milliseconds by) { stamp -= by.count() * 10000; }

    std::unique_ptr<Runtime> runtime;
};

TEST_F(LeasedAudio, StartBecomesActiveAndCommitsOnlyItsRouting)
{
    const QJsonObject before = runtime->audioDeviceWorkSnapshot();
    EXPECT_EQ(before, (QJsonObject{{"preparation", QJsonObject{{"busy", false}}}, {"workers", 0}, {"preparing", 0},
                                   {"result", 0}, {"reserved", 0}, {"retiring", 0}, {"reservedInputs", 0},
                                   {"reservedOutputs", 0}, {"reservedEndpoints", 0}, {"submitted", "0"},
                                   {"completed", "0"}, {"destroyed", "0"}}));

    QString error;
    ASSERT_TRUE(start(error)) << error.toStdString();
    const QJsonObject preparing = runtime->audioDeviceWorkSnapshot();
    EXPECT_EQ(preparing.value("preparation").toObject(),
              (QJsonObject{{"busy", true}, {"status", "preparing"}, {"budgetMs", 5000}}));
    EXPECT_EQ(preparing.value("submitted"), QJsonValue("1"));
    EXPECT_TRUE(runtime->audioMutationBusy());
    EXPECT_FALSE(start(error));
    EXPECT_EQ(error, QStringLiteral("音频正在处理其他操作，请等待停止完成后再启动"));

    ASSERT_TRUE(pollUntil(5s, [this] { return state().activeLease != nullptr; })) << core().statusError.toStdString();
    EXPECT_TRUE(core().running);
    ASSERT_TRUE(core().audioHost);
    EXPECT_TRUE(core().audioHost->running());
    EXPECT_FALSE(state().pendingDeviceStart);
    EXPECT_EQ(core().outputId, endpoint(kLive));
    EXPECT_EQ(core().monitorId, endpoint(kSpeakers));
    EXPECT_EQ(core().inputId, endpoint(kMicrophone));
    EXPECT_TRUE(core().statusError.isEmpty()) << core().statusError.toStdString();
    EXPECT_FALSE(word().faultLatched());

    // The committed routing stays in the store; only the pending marker goes.
    ASSERT_TRUE(pollUntil(5s, [this] { return !state().routingWriteInFlight; }));
    const std::unique_ptr<QSettings> store = stored();
    EXPECT_FALSE(store->contains(kMarker));
    EXPECT_EQ(store->value("devices/audioMode").toString(), QStringLiteral("shared"));
    EXPECT_TRUE(store->value("devices/routingInitializedV1").toBool());
    EXPECT_EQ(store->value("devices/bindingsV1").toByteArray(),
              QJsonDocument(defaultPlan().preferredOutputs).toJson(QJsonDocument::Compact));
    EXPECT_FALSE(runtime->audioMutationBusy());
    const QJsonObject active = runtime->audioDeviceWorkSnapshot();
    EXPECT_EQ(active.value("preparation").toObject(), (QJsonObject{{"busy", false}}));
    EXPECT_EQ(active.value("workers"), QJsonValue(2));
    EXPECT_EQ(active.value("completed"), QJsonValue("1"));

    // The stop leaves nothing held; the clean-up ends it once the retire thread destroyed the session.
    EXPECT_TRUE(runtime->stopLeasedAudio());
    EXPECT_FALSE(core().running);
    EXPECT_FALSE(core().audioHost);
    ASSERT_TRUE(pollUntil(5s, [this] { return !runtime->audioMutationBusy(); }));
    EXPECT_TRUE(state().deviceWork->deviceIdle());
    EXPECT_EQ(runtime->audioDeviceWorkSnapshot().value("destroyed"), QJsonValue("2")); // session and routing leases
    EXPECT_FALSE(runtime->stopLeasedAudio());
}

// Without a session nothing is stopped (not even the sound effects are touched) and a panic is refused with the
// runtime's state, its counters as decimal text.
TEST_F(LeasedAudio, WithoutALeaseNothingIsStoppedOrGuarded)
{
    const quint64 loads = core().effectLoadGeneration;
    const quint64 sessions = core().audioGeneration;
    EXPECT_FALSE(runtime->stopLeasedAudio());
    EXPECT_EQ(core().effectLoadGeneration, loads);
    EXPECT_EQ(core().audioGeneration, sessions);
    EXPECT_FALSE(state().stopOperation.live());

    core().statusError = QStringLiteral("earlier failure");
    EXPECT_EQ(runtime->leasedAudioSafetyCommand(true),
              (QJsonObject{{"ok", false},
                           {"error", "earlier failure"},
                           {"pending", false},
                           {"generation", QString::number(core().lifecycle->generation())},
                           {"gateToken", QString::number(word().gateToken)}}));
    EXPECT_FALSE(core().settings.emergency);
}

// A result that no longer belongs to the runtime is ended without a fault or a message, and the routing it
// staged is rolled back: every earlier value comes back, the marker goes.
TEST_F(LeasedAudio, StaleResultIsCancelledSilentlyAndItsRoutingRestored)
{
    {
        const std::unique_ptr<QSettings> store = stored();
        store->setValue("devices/audioMode", "exclusive-low-latency");
        store->remove("devices/bindingsV1");
        store->sync();
    }
    QString error;
    ASSERT_TRUE(start(error)) << error.toStdString();
    ++runtime->controlState().ownerGeneration; // another controller took over
    ASSERT_TRUE(pollUntil(5s, [this] { return !state().pendingDeviceStart && !state().routingWriteInFlight; }));
    EXPECT_FALSE(state().activeLease);
    EXPECT_FALSE(core().running);
    EXPECT_TRUE(core().statusError.isEmpty()) << core().statusError.toStdString();
    EXPECT_FALSE(word().faultLatched());
    const std::unique_ptr<QSettings> store = stored();
    EXPECT_FALSE(store->contains(kMarker));
    EXPECT_EQ(store->value("devices/audioMode").toString(), QStringLiteral("exclusive-low-latency"));
    EXPECT_FALSE(store->contains("devices/bindingsV1"));
}

// The preparation budget and the 500 ms of the plans' receipt, each overrun by aging its stored time. One row
// per process (the service is one per process), so each row is a test of its own.
struct Expiry {
    const char *name;
    bool waitForPlans; // expire once the plans were handed to the host
    std::int64_t AudioDeviceState::*stamp;
    std::chrono::milliseconds by;
    const char *message;
};

void PrintTo(const Expiry &row, std::ostream *out)
{
    *out << row.name;
}

class ExpiredWatch : public LeasedAudio, public ::testing::WithParamInterface<Expiry> {};

TEST_P(ExpiredWatch, ExhaustsTheWordWithItsMessage)
{
    const Expiry &row = GetParam();
    QString error;
    ASSERT_TRUE(start(error)) << error.toStdString();
    if (row.waitForPlans)
        ASSERT_TRUE(pollUntil(5s, [this] { return state().preparedLease != nullptr; }));
    age(state().*row.stamp, row.by);
    runtime->pollAudioDeviceWork();
    EXPECT_EQ(core().statusError, QString::fromUtf8(row.message));
    EXPECT_TRUE(word().exhausted());
    EXPECT_FALSE(state().activeLease);
    EXPECT_FALSE(state().preparedLease);
    EXPECT_FALSE(core().running);
    EXPECT_TRUE(state().stopOperation.live());
}

INSTANTIATE_TEST_SUITE_P(
    Watches, ExpiredWatch,
    ::testing::Values(Expiry{"budget", false, &AudioDeviceState::deviceStartSubmittedAt, 5001ms,
                             "音频设备准备超过 5 秒，已保持静音，请重新启动程序"},
                      Expiry{"receipt", true, &AudioDeviceState::confirmationStartedAt, 501ms,
                             "音频设备确认超过 500 毫秒，已保持静音，请重新启动程序"}),
    [](const ::testing::TestParamInfo<Expiry> &info) { return std::string(info.param.name); });

// A submission the service refuses stops the start at once; "start" stays busy until the clean-up has
// completed that stop, and then succeeds.
TEST_F(LeasedAudio, RefusedSubmissionKeepsStartBusyUntilCleanUp)
{
    state().deviceWork = AudioDeviceWork::create();
    ASSERT_TRUE(state().deviceWork);
    QString error;
    std::shared_ptr<AudioSessionLease> held = state().deviceWork->reserveRoutingRetirement(error);
    ASSERT_TRUE(held) << error.toStdString();

    EXPECT_FALSE(start(error));
    EXPECT_EQ(error, QStringLiteral("音频设备正在处理其他操作，请等待完成后重试"));
    EXPECT_TRUE(runtime->audioMutationBusy());
    runtime->pollAudioDeviceWork();
    EXPECT_FALSE(start(error));
    EXPECT_EQ(error, QStringLiteral("音频正在处理其他操作，请等待停止完成后再启动"));

    held.reset();
    ASSERT_TRUE(pollUntil(5s, [this] { return !runtime->audioMutationBusy(); }));
    EXPECT_FALSE(state().pendingDeviceStart);
    EXPECT_FALSE(word().faultLatched());
    ASSERT_TRUE(start(error)) << error.toStdString();
    EXPECT_TRUE(pollUntil(5s, [this] { return state().activeLease != nullptr; })) << core().statusError.toStdString();
}

// A panic while the last safety receipt is outstanding submits nothing at once; the confirmation of that
// receipt submits the emergency settings again.
TEST_F(LeasedAudio, PanicWithReceiptOutstandingIsSubmittedAgain)
{
    startActive();
    const QJsonObject first = runtime->leasedAudioSafetyCommand(true);
    EXPECT_EQ(first.value("ok"), QJsonValue(true));
    EXPECT_EQ(first.value("accepted"), QJsonValue(true));
    EXPECT_EQ(first.value("pending"), QJsonValue(true));
    EXPECT_TRUE(first.value("generation").isString());
    EXPECT_EQ(first.value("gateToken"), QJsonValue(QString::number(word().gateToken)));
    const WasapiAudio::Receipt submitted = state().safetyReceipt;
    ASSERT_NE(submitted.sequence, 0u);

    const QJsonObject second = runtime->leasedAudioSafetyCommand(true);
    EXPECT_EQ(second.value("accepted"), QJsonValue(true));
    EXPECT_EQ(second.value("pending"), QJsonValue(true));
    EXPECT_TRUE(state().safetyResubmitPending);
    EXPECT_EQ(state().safetyReceipt.sequence, submitted.sequence);

    bool resubmitted = false;
    ASSERT_TRUE(pollUntil(3s, [&] {
        resubmitted = resubmitted || (state().safetyReceipt.sequence != 0
                                      && state().safetyReceipt.sequence != submitted.sequence);
        return !AudioDeviceState::outstanding(state().safetyReceipt);
    })) << core().statusError.toStdString();
    EXPECT_TRUE(resubmitted);
    EXPECT_FALSE(state().safetyResubmitPending);
    EXPECT_TRUE(state().activeLease);
    EXPECT_TRUE(core().settings.emergency);
    EXPECT_TRUE(core().outputSafetyHold.load());
    EXPECT_TRUE(stored()->value("safety/userEmergency").toBool());
}

// Panic, then resume: refused while the word carries a fault; confirmed otherwise, releasing the stored mute.
TEST_F(LeasedAudio, ResumeIsRefusedUnderAFaultAndConfirmedOtherwise)
{
    startActive();
    runtime->leasedAudioSafetyCommand(true);
    ASSERT_TRUE(pollUntil(3s, [this] { return !AudioDeviceState::outstanding(state().safetyReceipt); }));

    const QJsonObject resumed = runtime->leasedAudioSafetyCommand(false);
    EXPECT_EQ(resumed.value("accepted"), QJsonValue(true)) << QJsonDocument(resumed).toJson().toStdString();
    ASSERT_TRUE(pollUntil(3s, [this] { return !state().resumeOperation.live(); }));
    EXPECT_TRUE(core().statusError.isEmpty()) << core().statusError.toStdString();
    EXPECT_FALSE(core().settings.emergency);
    EXPECT_FALSE(core().outputSafetyHold.load());
    EXPECT_TRUE(stored()->contains("safety/userEmergency"));
    EXPECT_FALSE(stored()->value("safety/userEmergency").toBool());

    runtime->leasedAudioSafetyCommand(true);
    ASSERT_TRUE(pollUntil(3s, [this] { return !AudioDeviceState::outstanding(state().safetyReceipt); }));
    const audio::RunSafety::State now = word();
    ASSERT_TRUE(core().runSafety->latchControlFault(now.gateToken, now.faultEpoch));
    EXPECT_EQ(runtime->leasedAudioSafetyCommand(false),
              (QJsonObject{{"ok", false},
                           {"error", "当前音频故障或未完成的操作阻止恢复，请等待操作完成并检查故障提示"}}));
    EXPECT_FALSE(state().resumeOperation.live());
    EXPECT_TRUE(core().settings.emergency);
}

// The store refuses to write "safety/userEmergency" false: the resume is aborted, the earlier value put
// back, the mute stays in force and the failed write latches a fault.
TEST_F(LeasedAudio, StoreRefusingTheReleaseKeepsTheEmergencyMute)
{
    startActive();
    runtime->leasedAudioSafetyCommand(true);
    ASSERT_TRUE(pollUntil(3s, [this] { return !AudioDeviceState::outstanding(state().safetyReceipt); }));
    const QString file = core().store->fileName();
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QDir().mkpath(file)); // a folder where the store's file was: every sync now fails

    runtime->leasedAudioSafetyCommand(false);
    ASSERT_TRUE(pollUntil(3s, [this] { return !state().resumeOperation.live(); }));
    EXPECT_EQ(core().statusError, QStringLiteral("音频恢复未确认，原有静音状态保持生效，请检查当前故障提示"));
    EXPECT_TRUE(core().store->value("safety/userEmergency").toBool());
    EXPECT_TRUE(core().settings.emergency);
    EXPECT_TRUE(core().outputSafetyHold.load());
    EXPECT_TRUE(word().faultLatched());
    QDir(file).removeRecursively();
}

// The speakers go away: the host's native fault stops the session and locks the outputs; "start" is refused
// while the fault stands. Once the speakers are back, a start that acknowledges the fault epoch (what
// "audioRecover" passes) runs again.
TEST_F(LeasedAudio, RemovedDeviceFaultsAndARecoverStartsAgainOnceItReturns)
{
    startActive();
    sim::removeDevice(QString::fromLatin1(kSpeakers));
    ASSERT_TRUE(pollUntil(3s, [this] { return !state().activeLease; }));
    EXPECT_TRUE(word().faultLatched());
    EXPECT_FALSE(core().running);
    EXPECT_FALSE(core().audioHost);
    // Nothing recovers here, so the status names the host's failure code, whatever the host had recorded.
    static const QRegularExpression stopped(QStringLiteral("^原生音频设备失效 0x[0-9a-f]{8}，已停止并锁定静音$"));
    EXPECT_TRUE(stopped.match(core().statusError).hasMatch()) << core().statusError.toStdString();
    ASSERT_TRUE(pollUntil(5s, [this] { return !runtime->audioMutationBusy(); }));

    QString error;
    EXPECT_FALSE(start(error));
    EXPECT_EQ(error, QStringLiteral("当前音频状态无法启动，请等待正在处理的操作完成"));

    sim::DeviceSpec speakers;
    speakers.uid = QString::fromLatin1(kSpeakers);
    speakers.name = QStringLiteral("Built-in Speakers");
    speakers.modelUid = QStringLiteral("BuiltInSpeakers");
    speakers.output.streams = {{2, kAudioStreamTerminalTypeSpeaker}};
    sim::addDevice(speakers);
    ASSERT_TRUE(start(error, word().faultEpoch)) << error.toStdString();
    ASSERT_TRUE(pollUntil(5s, [this] { return state().activeLease != nullptr; })) << core().statusError.toStdString();
    EXPECT_TRUE(core().running);
    EXPECT_FALSE(word().faultLatched());
}

// The activated session is the graph's host, with the epoch of the graph it installed; the audio endpoint is
// the lease's transport while one runs and the runtime's own otherwise.
TEST_F(LeasedAudio, ActivationRecordsTheGraphHostAndServesTheLeasedTransport)
{
    EndpointTransport *own = core().endpointTransport.get();
    EXPECT_EQ(&runtime->audioEndpoint(), own);
    EXPECT_EQ(runtime->leasedTransport(), nullptr);

    startActive();
    const SessionState &session = runtime->sessionState();
    ASSERT_TRUE(core().audioHost);
    EXPECT_EQ(session.graphHost.lock(), core().audioHost);
    EXPECT_NE(session.comparisonEpoch, 0u);
    EXPECT_EQ(session.comparisonEpoch, core().audioHost->comparisonFormalEpoch());
    EndpointTransport *leased = state().activeLease->transport.get();
    EXPECT_EQ(runtime->leasedTransport(), leased);
    EXPECT_EQ(&runtime->audioEndpoint(), leased ? leased : own);

    EXPECT_TRUE(runtime->stopLeasedAudio());
    EXPECT_EQ(runtime->leasedTransport(), nullptr);
    EXPECT_EQ(&runtime->audioEndpoint(), own);
    EXPECT_EQ(core().virtualSlotMixes, (std::array<std::uint64_t, 5>{}));
    EXPECT_FALSE(core().liveSlotBound);
}

// "stop" ends what runs: a lease is handed to its retirement, and a stop without one ends the transport in use
// and leaves nothing that keeps the next start from running.
TEST_F(LeasedAudio, StopEndsTheTransportInUseAndTheNextStartRuns)
{
    startActive();
    runtime->stop();
    ASSERT_TRUE(pollUntil(5s, [this] { return !state().activeLease && !runtime->audioMutationBusy(); }));
    EXPECT_FALSE(core().running);
    EXPECT_FALSE(core().audioHost);

    runtime->stop(); // nothing leased: the runtime's own transport is the one in use
    EXPECT_EQ(&runtime->audioEndpoint(), core().endpointTransport.get());
    EXPECT_FALSE(runtime->audioEndpoint().ready());
    EXPECT_FALSE(core().liveSlotBound);
    EXPECT_FALSE(runtime->audioMutationBusy());

    QString error;
    ASSERT_TRUE(start(error)) << error.toStdString();
    ASSERT_TRUE(pollUntil(5s, [this] { return state().activeLease != nullptr; })) << core().statusError.toStdString();
    EXPECT_TRUE(core().running);
    EXPECT_TRUE(core().statusError.isEmpty()) << core().statusError.toStdString();
}

// A sound-effect slot playing when audio starts enters the start with its private path: a slot the document
// cannot carry refuses the start and leaves nothing in flight, one it can carry starts with the session.
TEST_F(LeasedAudio, PlayingEffectSlotEntersTheStart)
{
    core().effectRoutes[2].active = true;
    core().effectRoutes[2].controls = {{"mixes", QJsonObject{{"mix-gone", 0.5}}}};
    QString error;
    EXPECT_FALSE(start(error));
    EXPECT_EQ(error, QStringLiteral("音效发送引用了不存在的混音组：mix-gone"));
    EXPECT_FALSE(state().pendingDeviceStart);
    EXPECT_FALSE(runtime->audioMutationBusy());

    core().effectRoutes[2].controls = {{"monitor", 1}, {"live", 1}};
    ASSERT_TRUE(start(error)) << error.toStdString();
    ASSERT_TRUE(pollUntil(5s, [this] { return state().activeLease != nullptr; })) << core().statusError.toStdString();
    EXPECT_TRUE(core().running);
    EXPECT_TRUE(core().statusError.isEmpty()) << core().statusError.toStdString();
}

// The host's failure code as the status shows it: a 32-bit pattern, 8 lower-case hexadecimal digits.
TEST(NativeFailureMessage, WritesTheCodeAsEightHexDigits)
{
    const struct {
        double hresult;
        const char *digits;
    } rows[] = {{0, "00000000"}, {-3, "fffffffd"}, {2003332927, "77686f3f"}, {5.7, "00000005"}};
    for (const auto &row : rows)
        EXPECT_EQ(nativeFailureMessage(QJsonObject{{"hresult", row.hresult}}),
                  QStringLiteral("原生音频设备失效 0x%1，已停止并锁定静音").arg(QLatin1String(row.digits)));
}

} // namespace
