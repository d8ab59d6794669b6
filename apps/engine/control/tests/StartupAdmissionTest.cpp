// The start-up admission and the runtime's "startupRouting" block on an in-process runtime whose device
// inventory is a small simulated machine.

#include "audio/RunSafety.h"
#include "devices/tests/RoutingFixtures.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/EngineStore.h"
#include "sim/Simulator.h"
#include "runtime/tests/FirstInventory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using parv::engine::CoreState;
using parv::engine::Runtime;
using namespace routing_fixtures;

namespace {

class StartupAdmission : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parv::testing::clearEngineStore();
        QString error;
        parv::platform::sim::loadMachineJson(R"({"systemVersion": "13.0"})", error);
        runtime = std::make_unique<Runtime>(nullptr, false);
        ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
        core().deviceCache = machine({mic}, {phones, speakers}, true);
    }
    void TearDown() override { parv::platform::sim::loadDefaultMachine(); }

    CoreState &core() { return runtime->coreState(); }
    QString startError(const QJsonObject &args = {}) { return runtime->command("start", args).value("error").toString(); }
    // A start that went on to the device work is stopped and cleaned up before the next one is tried.
    void endDeviceStart()
    {
        runtime->stop();
        for (int i = 0; i < 500 && runtime->audioMutationBusy(); ++i) {
            runtime->pollAudioDeviceWork();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(runtime->audioMutationBusy());
    }

    // A confirmed routing: microphone, monitor on the speakers, live on the live device.
    void initialize()
    {
        core().routingInitialized = true;
        core().savedInputBindings = {in("source-mic", id("mic"))};
        core().savedOutputBindings = {out("binding-monitor", "mix-monitor", id("speakers")),
                                      out("binding-live", "mix-live", id("io.parv.live.v1"))};
    }

    std::unique_ptr<Runtime> runtime;
};

} // namespace

TEST_F(StartupAdmission, RefusalsInOrder)
{
    core().routingValid = false;
    core().routingError = "保存的设备初始化标记无效，已保留原配置";
    EXPECT_EQ(startError(), "保存的设备初始化标记无效，已保留原配置");
    core().routingValid = true;
    EXPECT_EQ(startError({{"mode", "exclusive-low-latency"}}), "Core Audio 当前仅支持共享模式");
    EXPECT_EQ(startError({{"mode", "Shared"}}), "未知音频模式");
    // Without "mode" the stored audio mode decides.
    core().audioMode = "exclusive-low-latency";
    EXPECT_EQ(startError(), "Core Audio 当前仅支持共享模式");
    // Passed on: the start itself goes on to the device start.
    EXPECT_NE(startError({{"mode", "shared"}}), "Core Audio 当前仅支持共享模式");
    endDeviceStart();
    core().audioMode = "shared";
    EXPECT_EQ(startError({{"device", "x"}}), "设备启动参数无效");
    EXPECT_EQ(core().deviceAutoSwitch.value("message").toString(), "设备启动参数无效");

    // While audio runs, or after a latched fault, the start decides alone (its own texts).
    core().running = true;
    EXPECT_EQ(startError({{"mode", "Shared"}}), "未知音频设备模式");
    core().running = false;
    core().runSafety->latchControlFault(core().runSafety->state().gateToken, core().runSafety->state().faultEpoch);
    EXPECT_EQ(startError({{"mode", "Shared"}}), "音频故障仍保持静音，需要明确恢复后才能启动");
}

TEST_F(StartupAdmission, FeedbackThroughTheLiveDeviceIsRefused)
{
    initialize();
    EXPECT_NE(startError(), "已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus");
    endDeviceStart();
    // The microphone records what the live device plays: a mix would hear itself.
    core().savedInputBindings = {in("source-mic", id("io.parv.live.v1"))};
    EXPECT_EQ(startError(), "已识别虚拟端点回送环路；请先移除回传发送或配置 Mix-minus");
}

TEST_F(StartupAdmission, StartupRoutingBlockCorrections)
{
    initialize();
    QJsonObject block = runtime->startupRouting();
    EXPECT_TRUE(block.value("ready").toBool()) << qPrintable(block.value("error").toString());
    EXPECT_EQ(block.value("preferred").toObject().value("outputs"), QJsonValue(core().savedOutputBindings));

    // Running: judged on the open routing, the saved live output still preferred ("binding-live" wins).
    core().running = true;
    core().appliedInputBindings = core().savedInputBindings;
    core().appliedOutputBindings = {out("binding-monitor", "mix-monitor", id("speakers"))};
    core().savedOutputBindings = {out("other", "mix-live", id("phones")), out("binding-live", "mix-live", id("io.parv.live.v1"))};
    block = runtime->startupRouting();
    QJsonObject autoResolved = block.value("autoResolved").toObject();
    EXPECT_EQ(autoResolved.value("preferredOutput"), QJsonValue(id("io.parv.live.v1")));
    EXPECT_TRUE(autoResolved.value("outputPending").toBool());
    EXPECT_EQ(block.value("preferred").toObject().value("outputs"), QJsonValue(core().savedOutputBindings));
    core().running = false;

    // An unfinished discovery: never ready.
    core().inventoryComplete = false;
    block = runtime->startupRouting();
    for (const char *key : {"ready", "inputReady", "monitorReady", "outputReady"})
        EXPECT_FALSE(block.value(key).toBool()) << key;
    EXPECT_EQ(block.value("error").toString(), "正在发现音频设备，尚未允许启动");
    autoResolved = block.value("autoResolved").toObject();
    EXPECT_TRUE(autoResolved.value("pending").toBool());
    EXPECT_FALSE(autoResolved.value("resolved").toBool());
    EXPECT_EQ(autoResolved.value("message").toString(), "正在发现音频设备，尚未允许启动");
    EXPECT_EQ(block.size(), 13);
}
