#include "HalRig.h"

#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/WasapiAudioData.h"
#include "effects/Mixer.h"

#include <parv/testing/RealtimeGuard.h>

#include <memory>

using parv::testing::HalRig;
namespace sim = parv::platform::sim;
using Data = parv::engine::WasapiAudio::Data;

namespace {

// A fixed-mixer host writing its live output to one lane of each of two simulated speakers.
struct TwoSpeakerHost {
    std::atomic<bool> emergency{false};
    std::unique_ptr<Data> data = std::make_unique<Data>(emergency);
    Data::InputPlan inputs;
    Data::OutputPlan outputs;

    TwoSpeakerHost(std::shared_ptr<parv::engine::CoreAudioHal> a, std::shared_ptr<parv::engine::CoreAudioHal> b)
    {
        data->mixer = std::make_unique<parv::Mixer>(48000);
        parv::Settings settings;
        settings.emergency = false;
        settings.micMuted = false;
        data->mixer->configure(settings);
        data->ports.live = 31;
        inputs.valid = true;
        data->currentInputPlan = &inputs;
        for (auto device : {a, b}) {
            auto path = std::make_shared<Data::OutputPath>();
            path->device = std::move(device);
            path->active = true;
            path->started = true;
            outputs.paths.push_back(path);
            outputs.routes.push_back({path.get(), 31, false, false});
        }
        data->currentOutputPlan = &outputs;
    }
};

} // namespace

// An output device that fails while written ends the block: code −3, the producer asked to stop, a pending
// receipt failed. A device that only changed its format is not a hard failure (a restart may cure it).
TEST_F(HalRig, AnOutputDeviceFailingWhileWrittenStopsTheProducerWithMinusThree)
{
    sim::addDevice(parv::testing::simpleDevice("A", false));
    sim::addDevice(parv::testing::simpleDevice("B", false));
    std::shared_ptr<parv::engine::CoreAudioHal> a = live("A", 1), b = live("B", 1);
    ASSERT_TRUE(a && b);
    TwoSpeakerHost host(a, b);
    host.data->receiptState = parv::engine::ReceiptState::Pending;
    {
        parv::testing::RealtimeGuard guard;
        EXPECT_TRUE(host.data->process(240));
        EXPECT_TRUE(guard.clean());
    }
    EXPECT_EQ(host.data->failureCode.load(), parv::engine::BlockFailure::None);

    sim::setStreamFormat(sim::deviceId("A") + 1, {2, 0, sim::SampleFormat::Int16});
    ASSERT_TRUE(a->failed());
    ASSERT_TRUE(a->deviceChanged());
    {
        parv::testing::RealtimeGuard guard;
        EXPECT_FALSE(host.data->process(240));
        EXPECT_TRUE(guard.clean());
    }
    EXPECT_EQ(host.data->failureCode.load(), parv::engine::BlockFailure::OutputDevice);
    EXPECT_TRUE(host.data->stopRequest.load());
    EXPECT_EQ(host.data->receiptState.load(), parv::engine::ReceiptState::Failed);
    EXPECT_FALSE(host.data->hardFailure.load());
    EXPECT_TRUE(host.emergency.load()) << "without a lease record the shared emergency flag silences the rest";
    EXPECT_FALSE(b->failed());
}
