// The engine's users of the live device on the default machine, where the simulated audio server hosts the
// ParvAudio driver: the live device check finds it ready, and the monitor mirror's writes of its volume
// meet the driver's clamp and its one notice.

#include "audio/MonitorVolume.h"

#include "SimMachine.h"

using namespace parv::platform::mac;
using parv::testing::SimulatedMachineTest;
namespace sim = parv::platform::sim;

namespace {

class HostedLiveDeviceUsers : public SimulatedMachineTest {};

struct Notices {
    int volume = 0;
    static OSStatus count(AudioObjectID, UInt32 n, const AudioObjectPropertyAddress *addresses, void *data)
    {
        for (UInt32 i = 0; i < n; ++i)
            static_cast<Notices *>(data)->volume += addresses[i].mSelector == kAudioLevelControlPropertyScalarValue;
        return 0;
    }
};

} // namespace

TEST_F(HostedLiveDeviceUsers, TheDefaultMachinesDriverDeviceIsNativeReady)
{
    const LiveDeviceStatus status = inspectLiveDevice();
    EXPECT_TRUE(status.nativeReady) << status.message.toStdString();
    EXPECT_FALSE(status.compositionReady);
}

TEST_F(HostedLiveDeviceUsers, TheMonitorMirrorsWriteOfTheLiveVolumeIsClampedByTheDriverWithOneNotice)
{
    sim::setManualClock(true);
    // A monitor whose volume reads above full scale: the mirror copies it onto the live device.
    sim::DeviceSpec loud = parv::testing::outputDevice(QStringLiteral("loud"), kAudioDeviceTransportTypeUSB);
    loud.output.volume = 1.5f;
    loud.output.mute = false;
    sim::addDevice(loud);
    const AudioObjectID live = sim::deviceId(QStringLiteral("io.parv.live.v1"));
    const AudioObjectID volume = sim::controlOf(live, kAudioVolumeControlClassID);
    const Float32 low = 0.25f;
    const AudioObjectPropertyAddress level = sim::global(kAudioLevelControlPropertyScalarValue);
    ASSERT_EQ(AudioObjectSetPropertyData(volume, &level, 0, nullptr, sizeof low, &low), 0);
    Notices notices;
    ASSERT_EQ(AudioObjectAddPropertyListener(volume, &level, &Notices::count, &notices), 0);
    {
        MonitorVolume mirror;
        mirror.update("loud");
        EXPECT_EQ(sim::f32(volume, level), 1.0f) << "the driver keeps a scalar between 0 and 1";
        EXPECT_EQ(notices.volume, 1) << "one notice for the one change";
    }
    ASSERT_EQ(AudioObjectRemovePropertyListener(volume, &level, &Notices::count, &notices), 0);
}
