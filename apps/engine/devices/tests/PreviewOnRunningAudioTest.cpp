// "previewGain", "previewMute", "monitorCopyPolicy" and "audioMode" while a leased session runs on the
// simulated default machine: the running audio host takes the level and the policy at once, and the mode
// cannot change under it. The device-work service is one per process: ctest runs this in its own.

#include "audio/WasapiAudio.h"
#include "devices/AudioDeviceState.h"
#include "devices/DeviceInventory.h"
#include "devices/StartupRouting.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/FirstInventory.h"
#include "sim/Simulator.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace parv::engine;
using namespace std::chrono_literals;
namespace sim = parv::platform::sim;

QString endpoint(const char *uid)
{
    return endpointIdForUid(QByteArray(uid));
}

// The microphone into "source-mic", the speakers playing the monitor mix and "Parv" the live mix.
StartupRoutingPlan defaultPlan()
{
    StartupRoutingPlan plan;
    plan.inputs = {QJsonObject{{"sourceId", "source-mic"}, {"endpointId", endpoint("BuiltInMicrophoneDevice")},
                               {"left", 0}, {"right", 0}}};
    plan.outputs = {QJsonObject{{"id", "binding-monitor"}, {"mixId", "mix-monitor"},
                                {"endpointId", endpoint("BuiltInSpeakerDevice")}, {"left", 0}, {"right", 1}},
                    QJsonObject{{"id", "binding-live"}, {"mixId", "mix-live"}, {"endpointId", endpoint("io.parv.live.v1")},
                                {"left", 0}, {"right", 1}}};
    plan.input = endpoint("BuiltInMicrophoneDevice");
    plan.monitor = endpoint("BuiltInSpeakerDevice");
    plan.output = endpoint("io.parv.live.v1");
    plan.preferredInputs = plan.inputs;
    plan.preferredOutputs = plan.outputs;
    return plan;
}

const QJsonObject accepted{{"ok", true}, {"error", ""}};

} // namespace

TEST(PreviewOnRunningAudio, TheHostTakesLevelAndPolicyAndTheModeStays)
{
    static int argc = 1;
    static char name[] = "engine_devices_tests";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
    QTemporaryDir root;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root.filePath("user"));
    sim::loadDefaultMachine();
    Runtime runtime(nullptr, false);
    ASSERT_TRUE(parv::testing::waitForFirstInventory(runtime));
    CoreState &core = runtime.coreState();
    auto pollUntil = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            runtime.pollAudioDeviceWork();
            std::this_thread::sleep_for(10ms);
        }
        return done();
    };

    QString error;
    ASSERT_TRUE(runtime.beginAudioDeviceStart(defaultPlan(), "shared", error, std::nullopt)) << error.toStdString();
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
