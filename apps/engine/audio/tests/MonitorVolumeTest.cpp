/*
 * Checks that the volume and mute controls of the live device and those of the chosen monitor
 * follow each other, and that a monitor without controls gets a software gain instead. The tests
 * run on a simulated machine with a clock moved by hand: they change a control, call update with
 * the monitor's identifier and read the result from the simulated devices. The software gain is
 * read from softwareMonitorLevel, a shared word that holds a device and a 16-bit level and
 * outlives the mirror. Changes are looked at after an update call, so the order of control
 * changes, clock steps and updates decides each result.
 */
#include "audio/MonitorVolume.h"

#include "audio/SoftwareMonitorLevel.h"

#include "SimMachine.h"

using namespace parv::platform::mac;
using parv::testing::SimulatedMachineTest;
namespace sim = parv::platform::sim;

namespace {

// One millisecond in the clock's nanoseconds, so 2000 * ms is two seconds.
constexpr std::int64_t ms = 1'000'000;

class MonitorVolumeTest : public SimulatedMachineTest {
protected:
    void SetUp() override
    {
        // The base class has to come first, because the lookups below need its simulated devices.
        SimulatedMachineTest::SetUp();
        sim::setManualClock(true);
        live = sim::deviceId("io.parv.live.v1");
        speakers = sim::deviceId("BuiltInSpeakerDevice");
        liveVolume = sim::controlOf(live, kAudioVolumeControlClassID);
        liveMute = sim::controlOf(live, kAudioMuteControlClassID);
        // Mirroring depends on the live device being the default output, so each test starts that
        // way.
        sim::setDefaultOutput(live);
    }

    float liveVolumeValue() const { return *sim::f32(liveVolume, sim::global(kAudioLevelControlPropertyScalarValue)); }
    void userSetsLiveVolume(float v) { sim::setF32(liveVolume, sim::global(kAudioLevelControlPropertyScalarValue), v, true); }
    void userSetsLiveMute(unsigned v) { sim::setU32(liveMute, sim::global(kAudioBooleanControlPropertyValue), v, true); }
    float speakerVolume() const
    {
        return *sim::f32(speakers, sim::output(kAudioHardwareServiceDeviceProperty_VirtualMainVolume));
    }
    static std::uint64_t level() { return softwareMonitorLevel.load(); }

    AudioObjectID live = 0, speakers = 0, liveVolume = 0, liveMute = 0;
};

} // namespace

TEST_F(MonitorVolumeTest, InactiveCasesPublishTheNeutralLevel)
{
    MonitorVolume mirror;
    struct Case {
        const char *name;
        QByteArray monitor;
        void (*arrange)();
    };
    const Case cases[] = {
        {"no monitor", "", [] {}},
        {"monitor is the live device itself", "io.parv.live.v1", [] {}},
        {"default output is not the live device", "BuiltInSpeakerDevice",
            [] { sim::setDefaultOutput(sim::deviceId("BuiltInHeadphoneOutputDevice")); }},
        {"unknown monitor", "gone", [] {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A value that is not the neutral one, so the check fails if update leaves the level
        // alone.
        softwareMonitorLevel.store(12345);
        c.arrange();
        // Two seconds are more than the one-second interval between regular passes, so each row
        // gets a pass of its own even though the mirror is shared.
        sim::advanceClock(2000 * ms);
        mirror.update(c.monitor);
        EXPECT_EQ(level(), NeutralSoftwareMonitorLevel);
        // Undoes the row that moved the default output, so the next row fails or passes for its
        // own reason.
        sim::setDefaultOutput(live);
    }
    EXPECT_EQ(liveVolumeValue(), 1.0f) << "nothing was mirrored";
}

TEST_F(MonitorVolumeTest, MonitorWithControlsIsMirroredBothWays)
{
    MonitorVolume mirror;
    mirror.update("BuiltInSpeakerDevice");
    EXPECT_EQ(liveVolumeValue(), 0.75f) << "first pass: the live control takes the monitor's volume";
    // 65535 is full scale, a gain of 1: the software must not lower the sound a second time when
    // the device has its own control.
    EXPECT_EQ(level(), packSoftwareMonitorLevel(speakers, 65535)) << "the device applies its own volume";

    userSetsLiveVolume(0.3f);
    mirror.update("BuiltInSpeakerDevice");
    EXPECT_EQ(speakerVolume(), 0.3f);

    userSetsLiveMute(1);
    mirror.update("BuiltInSpeakerDevice");
    EXPECT_EQ(sim::u32(speakers, sim::output(kAudioDevicePropertyMute)), 1u);

    // The user turns the speakers themselves: the live control follows on the next pass.
    sim::setF32(speakers, sim::output(kAudioHardwareServiceDeviceProperty_VirtualMainVolume), 0.6f, true);
    mirror.update("BuiltInSpeakerDevice");
    EXPECT_EQ(liveVolumeValue(), 0.6f);
}

TEST_F(MonitorVolumeTest, MonitorWithoutControlsGetsASoftwareLevel)
{
    sim::DeviceSpec plain = parv::testing::outputDevice("usb-plain", kAudioDeviceTransportTypeUSB);
    const AudioObjectID usb = sim::addDevice(plain);
    MonitorVolume mirror;
    userSetsLiveVolume(0.5f);
    mirror.update("usb-plain");
    // 0.5 * 65535 is 32767.5, and lroundf rounds the half away from zero to 32768.
    EXPECT_EQ(level(), packSoftwareMonitorLevel(usb, 32768)) << "lroundf(0.5 * 65535)";
    EXPECT_FLOAT_EQ(softwareMonitorGain(usb), 32768.0f / 65535.0f);
    EXPECT_EQ(softwareMonitorGain(speakers), 1.0f) << "other devices are not attenuated";

    userSetsLiveMute(1);
    mirror.update("usb-plain");
    // A mute is expressed as level 0 for the same device, since this monitor has no mute control
    // to write to.
    EXPECT_EQ(level(), packSoftwareMonitorLevel(usb, 0));
}

TEST_F(MonitorVolumeTest, TargetThatIgnoresAWriteIsPulledBackAfterItSettles)
{
    MonitorVolume mirror;
    mirror.update("BuiltInSpeakerDevice");
    // The simulated speakers drop the write, so their volume stays at 0.75 and the mirror can find
    // out only by reading it back.
    sim::setWriteMode(speakers, sim::output(kAudioHardwareServiceDeviceProperty_VirtualMainVolume), sim::WriteMode::Ignore);
    userSetsLiveVolume(0.2f);
    mirror.update("BuiltInSpeakerDevice");
    EXPECT_EQ(speakerVolume(), 0.75f);
    EXPECT_EQ(liveVolumeValue(), 0.2f) << "within the settle time the user's value stands";

    sim::advanceClock(1000 * ms); // the next once-a-second pass, past the 250 ms settle time
    mirror.update("BuiltInSpeakerDevice");
    EXPECT_EQ(liveVolumeValue(), 0.75f) << "the monitor's real volume is written back";
}

TEST_F(MonitorVolumeTest, QuietSecondCallWithinASecondDoesNothing)
{
    MonitorVolume mirror;
    mirror.update("BuiltInSpeakerDevice");
    mirror.update("BuiltInSpeakerDevice"); // handles the notification of its own first write
    sim::resetCallCounts();
    // Half a second is inside the one-second interval. The later step of 600 ms brings the total
    // to 1100 ms, so the pass is due again. Reading the default output is used as the sign that a
    // pass ran.
    sim::advanceClock(500 * ms);
    mirror.update("BuiltInSpeakerDevice");
    EXPECT_EQ(sim::callCount(sim::Call::Get, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), 0u);
    sim::advanceClock(600 * ms);
    mirror.update("BuiltInSpeakerDevice");
    EXPECT_GT(sim::callCount(sim::Call::Get, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice), 0u);
}

TEST_F(MonitorVolumeTest, EachMonitorKeepsItsOwnRememberedLevel)
{
    sim::addDevice(parv::testing::outputDevice("usb-a", kAudioDeviceTransportTypeUSB));
    const AudioObjectID b = sim::addDevice(parv::testing::outputDevice("usb-b", kAudioDeviceTransportTypeUSB));
    MonitorVolume mirror;
    userSetsLiveVolume(0.4f);
    mirror.update("usb-a");
    userSetsLiveVolume(0.2f);
    mirror.update("usb-a");
    mirror.update("usb-b");
    // 0.2 * 65535 rounds to 13107, the level the live control had when the monitor changed.
    EXPECT_EQ(level(), packSoftwareMonitorLevel(b, std::uint16_t(std::lroundf(0.2f * 65535.0f))))
        << "a new monitor starts from the live control";
    mirror.update("usb-a");
    EXPECT_EQ(liveVolumeValue(), 0.2f) << "usb-a remembered 0.2 from the user's change";
}

TEST_F(MonitorVolumeTest, DestructionRestoresTheNeutralLevelAndRemovesListeners)
{
    // Counted before the mirror exists, so the comparison at the end is unaffected by listeners
    // that were already there.
    const std::size_t listeners = sim::listenerCount();
    sim::addDevice(parv::testing::outputDevice("usb-plain", kAudioDeviceTransportTypeUSB));
    {
        // Lives in an inner scope, so its destructor has run before the last two checks.
        MonitorVolume mirror;
        userSetsLiveVolume(0.5f);
        mirror.update("usb-plain");
        EXPECT_NE(level(), NeutralSoftwareMonitorLevel);
        EXPECT_GT(sim::listenerCount(), listeners);
    }
    EXPECT_EQ(level(), NeutralSoftwareMonitorLevel);
    EXPECT_EQ(sim::listenerCount(), listeners);
}
