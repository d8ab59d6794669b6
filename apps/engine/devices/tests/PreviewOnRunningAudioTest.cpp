// "previewGain", "previewMute", "monitorCopyPolicy" and "audioMode" while a leased session runs on the
// simulated default machine: the running audio host takes the level and the policy at once, and the mode
// cannot change under it. The device-work service is one per process: ctest runs this in its own.

#include "devices/tests/DefaultMachinePlan.h"
#include "devices/tests/DeviceWorkPolling.h"
#include "devices/tests/DevicesTestApplication.h"

#include "audio/WasapiAudio.h"
#include "devices/AudioDeviceState.h"
#include "devices/DeviceInventory.h"
#include "devices/StartupRouting.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/FirstInventory.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace parv::engine;
using namespace std::chrono_literals;
namespace sim = parv::platform::sim;

const QJsonObject accepted{{"ok", true}, {"error", ""}};

} // namespace

TEST(PreviewOnRunningAudio, TheHostTakesLevelAndPolicyAndTheModeStays)
{
    parv::testing::installDevicesTestApplication();
    sim::loadDefaultMachine();
    Runtime runtime(nullptr, false);
    ASSERT_TRUE(parv::testing::waitForFirstInventory(runtime));
    CoreState &core = runtime.coreState();
    auto pollUntil = [&](auto done) { return parv::testing::pollDeviceWorkUntil(runtime, 5s, done); };

    QString error;
    ASSERT_TRUE(runtime.beginAudioDeviceStart(parv::testing::defaultMachinePlan(), "shared", error, std::nullopt))
        << error.toStdString();
    // Confirmed, and its routing committed: until then the dispatcher holds audio changes back.
    ASSERT_TRUE(pollUntil([&] {
        return runtime.deviceState().activeLease && core.running && core.audioHost && !runtime.audioMutationBusy();
    })) << core.statusError.toStdString();
    auto hostStatus = [&] { return core.audioHost->status(); };

    EXPECT_EQ(runtime.command("previewGain", {{"gainDb", -6}}), accepted);
    EXPECT_NEAR(hostStatus().value("previewGain").toDouble(), 0.501, 0.001);
    EXPECT_EQ(runtime.command("previewMute", {{"muted", true}}), accepted);
    EXPECT_EQ(hostStatus().value("previewGain").toDouble(), 0.0);
    EXPECT_EQ(runtime.command("previewGain", {{"gainDb", 0}}), accepted);
    EXPECT_EQ(hostStatus().value("previewGain").toDouble(), 0.0) << "still muted";
    EXPECT_EQ(runtime.command("previewMute", {{"muted", false}}), accepted);
    EXPECT_EQ(hostStatus().value("previewGain").toDouble(), 1.0);

    // The policy goes to the producer as a command; its status shows it once applied.
    for (const char *policy : {"allow-copy", "protect"}) {
        SCOPED_TRACE(policy);
        EXPECT_EQ(runtime.command("monitorCopyPolicy", {{"policy", policy}}), accepted);
        EXPECT_TRUE(pollUntil([&] {
            return hostStatus().value("monitorSafety").toObject().value("policy").toString() == QLatin1String(policy);
        }));
    }

    for (const char *mode : {"shared", "exclusive-low-latency"}) {
        EXPECT_EQ(runtime.command("audioMode", {{"mode", mode}}),
                  (QJsonObject{{"ok", false}, {"error", "请先停止音频，再更换设备模式"}}));
    }
    EXPECT_EQ(core.audioMode, "shared");

    runtime.stopLeasedAudio();
    pollUntil([&] { return !runtime.deviceState().stopOperation.live() && !runtime.deviceState().routingWriteInFlight; });
}
