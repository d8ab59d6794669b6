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

TEST_F(HostedLiveDeviceUsers, TheMonitorMirrorWritesTheLiveVolumeWithOneNoticeAndFollowsTheDriversClamp)
{
    sim::setManualClock(true);
    const AudioObjectID live = sim::deviceId(QStringLiteral("io.parv.live.v1"));
    const AudioObjectID speakers = sim::deviceId(QStringLiteral("BuiltInSpeakerDevice"));
    const AudioObjectID volume = sim::controlOf(live, kAudioVolumeControlClassID);
    sim::setDefaultOutput(live);
    const AudioObjectPropertyAddress level = sim::global(kAudioLevelControlPropertyScalarValue);
    const AudioObjectPropertyAddress speakerLevel = sim::output(kAudioHardwareServiceDeviceProperty_VirtualMainVolume);
    Notices notices;
    ASSERT_EQ(AudioObjectAddPropertyListener(volume, &level, &Notices::count, &notices), 0);
    {
        MonitorVolume mirror;
        mirror.update("BuiltInSpeakerDevice");
        EXPECT_EQ(sim::f32(volume, level), 0.75f) << "the live control takes the monitor's volume";
        EXPECT_EQ(notices.volume, 1) << "one notice for the mirror's one write";
        mirror.update("BuiltInSpeakerDevice");
        EXPECT_EQ(notices.volume, 1) << "its own write's notice causes no other";

        // A user's write above full scale: the driver keeps 1.0, and the mirror carries that to the monitor.
        const Float32 above = 1.5f;
        ASSERT_EQ(AudioObjectSetPropertyData(volume, &level, 0, nullptr, sizeof above, &above), 0);
        EXPECT_EQ(sim::f32(volume, level), 1.0f);
        EXPECT_EQ(notices.volume, 2);
        mirror.update("BuiltInSpeakerDevice");
        EXPECT_EQ(sim::f32(speakers, speakerLevel), 1.0f);
    }
    ASSERT_EQ(AudioObjectRemovePropertyListener(volume, &level, &Notices::count, &notices), 0);
}
