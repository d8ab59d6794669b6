// A device start whose plug-in instances are already prepared (a workspace import's devices, a device-only
// recovery) plays them from its first buffer: nothing rebuilds the graph afterwards, so an instance the
// start does not link stays out of the sound while reported ready. In-process engine on the simulated
// default machine; the test drives the native poll. One device-work service per process.

#include "devices/tests/DevicesTestApplication.h"
#include "devices/tests/FakeIsolatedPlugin.h"

#include "base/EndpointIds.h"
#include "control/ControlState.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioDeviceWork.h"
#include "runtime/CoreState.h"
#include "runtime/PluginInstance.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/EngineStore.h"
#include "runtime/tests/FirstInventory.h"
#include "runtime/tests/RecoveryPolling.h"
#include "sim/Simulator.h"

#include <QJsonArray>
#include <QLocalSocket>

#include <gtest/gtest.h>


namespace {

using namespace parv;
using namespace parv::engine;
using namespace std::chrono_literals;
namespace sim = parv::platform::sim;

using parv::testing::PassThroughPlugin;

// The runtime and the poll helpers come from RecoveryPolling. The engine moves forward while the
// test polls, so waiting has to go through poll or pollUntil and not a plain sleep.
class DeviceStartPluginLink : public ::testing::Test, public parv::testing::RecoveryPolling {
public:
    static void SetUpTestSuite() { parv::testing::installDevicesTestApplication(); }

    void SetUp() override
    {
        // The store is emptied and the machine loaded before the runtime is built, so that neither
        // earlier settings nor another machine's devices reach its first inventory.
        parv::testing::clearEngineStore();
        sim::setManualClock(false);
        sim::loadDefaultMachine();
        sim::setMicrophonePermission(platform::MicrophonePermission::Granted);
        runtime = std::make_unique<Runtime>(nullptr, false);
        ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
        runtime->coreState().settings.emergency = false;
        // The socket is never connected; it just has to be non-null to stand for a controller. The
        // runtime is its parent and deletes it.
        runtime->controlState().controller = new QLocalSocket(runtime.get());
        runtime->controlState().ownerGeneration = 1;
    }
    void TearDown() override
    {
        // Stops the audio and polls for a while so the stop can proceed before the runtime is
        // destroyed. Waiting for the device work comes after that, since it checks that no thread
        // remains.
        runtime->command("stop", {});
        poll(200ms);
        runtime.reset();
        EXPECT_TRUE(AudioDeviceWork::waitForIdle(5000)) << "no device-work thread outlives the runtime";
        parv::testing::clearEngineStore();
        sim::loadDefaultMachine();
    }
};

} // namespace

TEST_F(DeviceStartPluginLink, APreparedInstanceIsPlayedFromTheStart)
{
    CoreState &core = runtime->coreState();
    QString error;
    ASSERT_TRUE(runtime->sessionState().model.load(
        parv::testing::microphoneChainDocument(QJsonArray{parv::testing::vst3Effect("fx")}), error))
        << error.toStdString();
    // The test keeps its own reference, both to compare the pointer after the start and to read
    // the render count.
    auto plugin = std::make_shared<PassThroughPlugin>();
    Runtime::PluginInstance record;
    record.instanceId = "fx";
    record.plugin = plugin;
    // Placed in the map before the start, which is what makes this instance already prepared.
    core.pluginInstances.emplace("fx", record);

    const QJsonObject devices{{"input", endpointIdForUid("BuiltInMicrophoneDevice")},
                              {"monitor", endpointIdForUid("BuiltInSpeakerDevice")},
                              {"output", endpointIdForUid("io.parv.live.v1")}};
    const QJsonObject reply = runtime->command("start", devices);
    // An ok reply means the start was accepted; the audio is running only after the polls that
    // follow.
    ASSERT_TRUE(reply.value("ok").toBool()) << reply.value("error").toString().toStdString();
    ASSERT_TRUE(pollUntil([&] { return core.running && !runtime->audioMutationBusy(); }, 10s))
        << "status " << core.statusError.toStdString();
    ASSERT_EQ(core.pluginInstances.count("fx"), 1u);
    EXPECT_EQ(core.pluginInstances.at("fx").plugin, plugin) << "the start rebuilt no instance";
    // Relaxed order is enough for a bare counter that publishes no other data. Requiring more than
    // 10 shows the instance is rendered repeatedly, not just touched once.
    EXPECT_TRUE(pollUntil([&] { return plugin->rendered.load(std::memory_order_relaxed) > 10; }, 5s))
        << "the microphone chain never reached the prepared instance";
}
