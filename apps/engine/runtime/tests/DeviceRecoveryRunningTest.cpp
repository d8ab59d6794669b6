// Automatic device recovery with the running engine on the simulated default machine: the outputs go
// away and come back, a restart that never confirms, and the arming by a panic-free control fault. The
// native poll is called by the test; the inventory is refreshed by the test whenever the machine changes.
// The device-work service is one per process: ctest runs each test in a process of its own.

#include "control/ControlState.h"
#include "devices/DeviceRecovery.h"
#include "audio/RunSafety.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/RunningEngine.h"
#include "runtime/tests/SimulatedInventory.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace parv;
using namespace parv::engine;
using namespace std::chrono_literals;
namespace sim = parv::platform::sim;

using parv::testing::simulatedInventory;

// The built-in outputs of the default machine: with both gone no monitor can be planned.
const sim::DeviceSpec kSpeakers = parv::testing::builtInOutput(false);
const sim::DeviceSpec kHeadphones = parv::testing::builtInOutput(true);

class RunningRecovery : public ::testing::Test, public parv::testing::RecoveryPolling {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine.control(*this, parv::testing::RunningEngine::Inventory::Simulated));
    }

    CoreState &core() { return runtime->coreState(); }

    void startAudio()
    {
        const QJsonObject reply = runtime->command("start", parv::testing::RunningEngine::firstStart());
        ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
        ASSERT_TRUE(pollUntil([&] { return core().running; }, 10s)) << core().statusError.toStdString();
        ASSERT_TRUE(core().routingInitialized);
    }

    void removeOutputs()
    {
        sim::removeDevice(kSpeakers.uid);
        sim::removeDevice(kHeadphones.uid);
        core().deviceCache = simulatedInventory();
    }
    void returnOutputs()
    {
        sim::setDefaultOutput(sim::addDevice(kSpeakers));
        sim::addDevice(kHeadphones);
        core().deviceCache = simulatedInventory();
    }

    parv::testing::RunningEngine engine;
};

} // namespace

TEST_F(RunningRecovery, RemovedOutputsWaitThenTheirReturnRestartsAudio)
{
    startAudio();
    const quint64 routing = core().routingRevision;
    removeOutputs();
    ASSERT_TRUE(pollUntil([&] { return !core().running && runtime->deviceRecoveryActive(); }, 5s))
        << "the lost device arms a recovery and stops audio: " << core().statusError.toStdString();
    EXPECT_EQ(report().value("message").toString(), "正在识别可用设备，原设备偏好已保留");
    // Waiting costs no attempt, however long it lasts.
    poll(1200ms);
    EXPECT_EQ(status(), "waiting-device");
    EXPECT_EQ(report().value("message").toString(), "等待可用设备连接或格式确认，原设备偏好已保留");
    EXPECT_EQ(report().value("attempts").toInt(), 0);
    EXPECT_FALSE(core().running);

    seen.clear();
    returnOutputs();
    ASSERT_TRUE(pollUntil([&] { return status() == "ready"; }, 15s))
        << "last report: " << QJsonDocument(report()).toJson().toStdString();
    EXPECT_TRUE(core().running);
    EXPECT_EQ(report().value("attempts").toInt(), 1);
    EXPECT_EQ(report().value("message").toString(), "音频设备已安全恢复，音量和静音设置保持不变");
    bool retried = false;
    for (const QJsonObject &r : seen)
        retried = retried
                  || (r.value("status") == QJsonValue("retrying") && r.value("attempts") == QJsonValue(1)
                      && r.value("message") == QJsonValue("正在恢复原设备（1/3），保持原音量和静音设置"));
    EXPECT_TRUE(retried) << "the restart was reported before it was confirmed";
    EXPECT_EQ(core().routingRevision, routing + 1) << "the restart's own commit is the one routing change";
    EXPECT_FALSE(core().runSafety->state().faultLatched());
}

// The outputs come back but every device start fails as a stopped device does (a failure that may cure
// itself): each restart fails before it confirms. After three the recovery gives up, visibly.
TEST_F(RunningRecovery, ThreeUnconfirmedRestartsExhaustIt)
{
    startAudio();
    removeOutputs();
    ASSERT_TRUE(pollUntil([&] { return report().value("message") == QJsonValue("等待可用设备连接或格式确认，原设备偏好已保留"); }, 5s));
    sim::Fault stopped;
    stopped.call = sim::Call::Start;
    stopped.nth = 0;
    stopped.status = kAudioHardwareNotRunningError;
    sim::injectFault(stopped);
    returnOutputs();
    ASSERT_TRUE(pollUntil([&] { return status() == "exhausted"; }, 20s))
        << "last report: " << QJsonDocument(report()).toJson().toStdString();
    EXPECT_EQ(report().value("attempts").toInt(), 3);
    EXPECT_EQ(report().value("message").toString(), "原设备自动恢复已尝试 3 次，请检查连接后手动恢复");
    QStringList restarts;
    for (const QJsonObject &r : seen)
        if (r.value("status") == QJsonValue("retrying"))
            restarts << r.value("message").toString();
    EXPECT_EQ(restarts, (QStringList{"正在恢复原设备（1/3），保持原音量和静音设置", "正在恢复原设备（2/3），保持原音量和静音设置",
                                     "正在恢复原设备（3/3），保持原音量和静音设置"}));
    EXPECT_FALSE(core().running);
    EXPECT_FALSE(runtime->deviceRecoveryActive());
    sim::clearFaults();
}

// A panic while a device recovery waits is the user's stop: the recovery is cancelled, audio stays off.
TEST_F(RunningRecovery, PanicCancelsAWaitingRecovery)
{
    startAudio();
    removeOutputs();
    ASSERT_TRUE(pollUntil([&] { return status() == "waiting-device"; }, 5s));
    runtime->command("panic", {});
    EXPECT_EQ(status(), "cancelled");
    EXPECT_EQ(report().value("message").toString(), "用户操作已取消待恢复请求");
    returnOutputs();
    poll(1500ms);
    EXPECT_EQ(status(), "cancelled");
    EXPECT_FALSE(core().running);
}
