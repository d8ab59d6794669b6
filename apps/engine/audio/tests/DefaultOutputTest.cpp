/*
 * Runs the functions that read the macOS default output, move it to the virtual live device and
 * hand it back to a physical one, against a simulated Core Audio machine. A test arranges devices,
 * property values, faults or write modes in the simulator, makes the call, then checks the result,
 * the error text and the simulator's own idea of the default. Write counts tell a call that left
 * the selector alone from one that tried to set it. Table tests reload the default machine for
 * each row, so one row's damage does not reach the next.
 */
#include "audio/DefaultOutput.h"

#include "SimMachine.h"
#include "time/PlatformClock.h"

using namespace parv::platform::mac;
using parv::testing::SimulatedMachineTest;
namespace sim = parv::platform::sim;

namespace {

class DefaultOutput : public SimulatedMachineTest {
protected:
    // The ids are looked up by UID on each call instead of being stored, because rows reload the
    // machine and remove devices, which could leave a stored id stale.
    AudioObjectID speakers() const { return sim::deviceId("BuiltInSpeakerDevice"); }
    AudioObjectID headphones() const { return sim::deviceId("BuiltInHeadphoneOutputDevice"); }
    AudioObjectID live() const { return sim::deviceId("io.parv.live.v1"); }
    // Counts attempts, not successes: a Set that the simulator refuses or ignores is still
    // counted, which the failure rows with written = true rely on.
    unsigned defaultWrites() const
    {
        return sim::callCount(sim::Call::Set, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    }
    // macOS keeps a separate selector for the device that plays alert sounds. Counting it apart
    // shows whether a restore touched the selector it should have left alone.
    unsigned systemWrites() const
    {
        return sim::callCount(sim::Call::Set, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultSystemOutputDevice);
    }
};

} // namespace

TEST_F(DefaultOutput, ReadsTheDefaultAndWhetherItIsPhysical)
{
    EXPECT_EQ(defaultOutputUid(), QByteArray("BuiltInSpeakerDevice"));
    EXPECT_EQ(physicalDefaultOutputUid(), QByteArray("BuiltInSpeakerDevice"));
    sim::setDefaultOutput(live());
    EXPECT_EQ(defaultOutputUid(), QByteArray("io.parv.live.v1"));
    EXPECT_TRUE(physicalDefaultOutputUid().isEmpty()) << "a virtual device is not physical";
    // A failed read is reported as an empty UID, so callers get the same kind of answer as for a
    // default that is not physical and must treat both as "unknown".
    sim::injectFault({sim::Call::Get, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
        kAudioObjectPropertyScopeWildcard, 1, kAudioHardwareUnspecifiedError, std::nullopt});
    EXPECT_TRUE(defaultOutputUid().isEmpty());
}

TEST_F(DefaultOutput, SwitchMovesTheStartupDefaultToTheLiveDevice)
{
    // The text is seeded so that the isEmpty check below proves a successful call clears an old
    // message.
    QString error = "stale";
    EXPECT_TRUE(selectParvDefaultOutput("BuiltInSpeakerDevice", error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(sim::defaultOutput(), live());
    EXPECT_EQ(defaultWrites(), 1u);

    // Already on the live device: nothing to write.
    EXPECT_TRUE(selectParvDefaultOutput("io.parv.live.v1", error));
    EXPECT_EQ(defaultWrites(), 1u);
}

TEST_F(DefaultOutput, SwitchLeavesADefaultTheUserChangedSinceStartup)
{
    QString error;
    // The startup UID names the headphones while the speakers are the current default, which reads
    // as a choice made since startup. The call succeeds without writing, so true means only that
    // nothing went wrong.
    EXPECT_TRUE(selectParvDefaultOutput("BuiltInHeadphoneOutputDevice", error));
    EXPECT_EQ(sim::defaultOutput(), speakers());
    EXPECT_EQ(defaultWrites(), 0u);
}

TEST_F(DefaultOutput, SwitchFailuresNameTheirCause)
{
    struct Case {
        const char *name;
        QByteArray startup;
        // A plain function pointer takes only lambdas without captures, so a row can change
        // nothing but the simulator's global state.
        void (*arrange)();
        QString error;
        bool written;
    };
    const Case cases[] = {
        {"no startup UID", "", [] {}, "Cannot verify macOS startup output", false},
        {"no live device", "BuiltInSpeakerDevice", [] { sim::removeDevice("io.parv.live.v1"); },
            "Parv output is not ready for system audio", false},
        {"two devices carry the live UID", "BuiltInSpeakerDevice",
            [] { sim::addDevice(parv::testing::stereoDevice("io.parv.live.v1", kAudioDeviceTransportTypeVirtual)); },
            "Parv system output identity or playback capability is unavailable", false},
        {"live device cannot be default", "BuiltInSpeakerDevice",
            [] {
                // The device is present and its UID is unique, but Core Audio would not accept it
                // as a default, so the call has to stop before any write.
                sim::setU32(sim::deviceId("io.parv.live.v1"), sim::global(kAudioDevicePropertyDeviceCanBeDefaultDevice), 0);
            },
            "Parv system output identity or playback capability is unavailable", false},
        {"selector not settable", "BuiltInSpeakerDevice",
            [] { sim::setSettable(kAudioObjectSystemObject, sim::global(kAudioHardwarePropertyDefaultOutputDevice), false); },
            "macOS default output is not writable", false},
        {"write refused", "BuiltInSpeakerDevice",
            [] {
                // The status injected here must come back as the decimal number in the expected
                // message.
                sim::injectFault({sim::Call::Set, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                    kAudioObjectPropertyScopeWildcard, 1, -10851, std::nullopt});
            },
            "Cannot select Parv system output (Core Audio -10851)", true},
        {"write never lands", "BuiltInSpeakerDevice",
            [] {
                // The Set itself reports no error while the selector keeps its old value, so only
                // reading the default back can reveal the failure.
                sim::setWriteMode(kAudioObjectSystemObject, sim::global(kAudioHardwarePropertyDefaultOutputDevice),
                    sim::WriteMode::Ignore);
            },
            "macOS did not confirm Parv system output", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::loadDefaultMachine();
        // With the manual clock the waits between confirmation checks advance simulated time, so
        // the duration can be compared for exact equality below.
        sim::setManualClock(true);
        c.arrange();
        const auto start = parv::platform::steadyNanoseconds();
        QString error;
        EXPECT_FALSE(selectParvDefaultOutput(c.startup, error));
        EXPECT_EQ(error, c.error);
        // The count starts from zero in each row only because the reload also clears the call
        // record; otherwise the last row would see two writes.
        EXPECT_EQ(defaultWrites(), c.written ? 1u : 0u);
        EXPECT_EQ(sim::defaultOutput(), speakers());
        if (c.error == QLatin1String("macOS did not confirm Parv system output")) {
            EXPECT_EQ(parv::platform::steadyNanoseconds() - start, 250'000'000) << "25 checks 10 ms apart";
        }
    }
}

TEST_F(DefaultOutput, SwitchAcceptsAThirdDeviceChosenDuringConfirmation)
{
    // The simulator stores these bytes in place of the written ones, as if another program had
    // picked the headphones between the write and its confirmation.
    sim::setWriteMode(kAudioObjectSystemObject, sim::global(kAudioHardwarePropertyDefaultOutputDevice),
        sim::WriteMode::StoreOther, [&] {
            const AudioObjectID other = headphones();
            // The property's value is a bare 4-byte AudioObjectID, so the id is copied byte for
            // byte.
            std::vector<std::uint8_t> bytes(4);
            std::memcpy(bytes.data(), &other, 4);
            return bytes;
        }());
    QString error;
    EXPECT_TRUE(selectParvDefaultOutput("BuiltInSpeakerDevice", error)) << qPrintable(error);
    EXPECT_EQ(defaultOutputUid(), QByteArray("BuiltInHeadphoneOutputDevice")) << "true does not mean live is default";
}

TEST_F(DefaultOutput, RestoreDoesNothingWhileADevicesOwnDefaultIsPhysical)
{
    QString error = "stale";
    EXPECT_TRUE(restorePhysicalDefaultOutput("BuiltInSpeakerDevice", error));
    EXPECT_TRUE(error.isEmpty());
    // The sum covers both selectors, so a needless write to either one fails the test.
    EXPECT_EQ(defaultWrites() + systemWrites(), 0u);
}

TEST_F(DefaultOutput, RestoreRanksStartupDeviceThenOtherSelectorThenBuiltIn)
{
    struct Case {
        const char *name;
        QByteArray startup;
        const char *otherSelector; // what the default system output names
        bool withBuiltIn;
        const char *expected;
    };
    // The order is startup device, other selector, built-in, list order. In the first row usb-2
    // wins although usb-1 is listed earlier and named by the other selector. Where the other
    // selector names the live device, that candidate is virtual and is passed over.
    const Case cases[] = {
        {"startup device first", "usb-2", "usb-1", true, "usb-2"},
        {"then the other selector's device", "", "usb-1", true, "usb-1"},
        {"then the built-in device", "", "io.parv.live.v1", true, "BuiltInSpeakerDevice"},
        {"else the first physical in list order", "", "io.parv.live.v1", false, "usb-1"},
        {"a vanished startup device is skipped", "gone", "io.parv.live.v1", true, "BuiltInSpeakerDevice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::loadDefaultMachine();
        // The headphones would be one more physical candidate and could take the place of the
        // speakers or of usb-1 in the later rows.
        sim::removeDevice("BuiltInHeadphoneOutputDevice");
        if (!c.withBuiltIn)
            sim::removeDevice("BuiltInSpeakerDevice");
        sim::addDevice(parv::testing::outputDevice("usb-1", kAudioDeviceTransportTypeUSB));
        sim::addDevice(parv::testing::outputDevice("usb-2", kAudioDeviceTransportTypeUSB));
        sim::setDefaultOutput(live());
        sim::setDefaultSystemOutput(sim::deviceId(c.otherSelector));
        QString error;
        EXPECT_TRUE(restorePhysicalDefaultPlaybackOutput(c.startup, error)) << qPrintable(error);
        EXPECT_EQ(defaultOutputUid(), QByteArray(c.expected));
    }
}

TEST_F(DefaultOutput, UnpluggedHeadphonesAreNoCandidate)
{
    sim::removeDevice("BuiltInSpeakerDevice");
    // With the speakers gone the headphones are the only physical output left, and an empty jack
    // rules them out even though they are the startup device.
    sim::setU32(headphones(), sim::output(kAudioDevicePropertyJackIsConnected), 0);
    sim::setDefaultOutput(live());
    sim::setDefaultSystemOutput(live());
    QString error;
    EXPECT_FALSE(restorePhysicalDefaultOutput("BuiltInHeadphoneOutputDevice", error));
    EXPECT_EQ(error, QStringLiteral("No available physical playback device at Parv exit"));

    sim::addDevice(parv::testing::outputDevice("hdmi-1", kAudioDeviceTransportTypeHDMI)); // no jack property
    EXPECT_TRUE(restorePhysicalDefaultOutput("BuiltInHeadphoneOutputDevice", error)) << qPrintable(error);
    // One call moved both selectors, since both stood on the live device. The HDMI output
    // qualifies because a missing jack property does not count as unplugged.
    EXPECT_EQ(sim::defaultOutput(), sim::deviceId("hdmi-1"));
    EXPECT_EQ(sim::defaultSystemOutput(), sim::deviceId("hdmi-1"));
}

TEST_F(DefaultOutput, RestoreOfBothSelectorsWritesOnlyTheOneOnTheLiveDevice)
{
    sim::setDefaultOutput(live());
    QString error;
    EXPECT_TRUE(restorePhysicalDefaultOutput("BuiltInSpeakerDevice", error));
    EXPECT_EQ(sim::defaultOutput(), speakers());
    // The system selector was not on the live device, so it is left as it was.
    EXPECT_EQ(systemWrites(), 0u);
}

TEST_F(DefaultOutput, RestoreFailuresNameTheirCause)
{
    struct Case {
        const char *name;
        void (*arrange)();
        QString error;
    };
    // In the second row the default carries the live UID but is not alive, so its identity stays
    // unproven and the restore refuses to act on it.
    const Case cases[] = {
        {"selector unreadable",
            [] {
                sim::injectFault({sim::Call::Get, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                    kAudioObjectPropertyScopeWildcard, 1, kAudioHardwareUnspecifiedError, std::nullopt});
            },
            "Cannot read macOS default output"},
        {"live UID on an unconfirmed device",
            [] { sim::setU32(sim::deviceId("io.parv.live.v1"), sim::global(kAudioDevicePropertyDeviceIsAlive), 0); },
            "Parv default output identity could not be verified"},
        {"not writable",
            [] { sim::setSettable(kAudioObjectSystemObject, sim::global(kAudioHardwarePropertyDefaultOutputDevice), false); },
            "macOS default output is not writable"},
        {"write refused",
            [] {
                sim::injectFault({sim::Call::Set, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                    kAudioObjectPropertyScopeWildcard, 1, -50, std::nullopt});
            },
            "Cannot restore macOS physical output (Core Audio -50)"},
        {"never confirmed",
            [] {
                sim::setWriteMode(kAudioObjectSystemObject, sim::global(kAudioHardwarePropertyDefaultOutputDevice),
                    sim::WriteMode::Ignore);
            },
            "macOS did not confirm the restored physical output"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::loadDefaultMachine();
        sim::setManualClock(true);
        // The live device has to be the default here; with a physical default the restore would
        // return true at once and no arranged failure would be met.
        sim::setDefaultOutput(live());
        c.arrange();
        QString error;
        // The speakers are present and valid as the startup device, so a failure can come only
        // from what the row arranged.
        EXPECT_FALSE(restorePhysicalDefaultPlaybackOutput("BuiltInSpeakerDevice", error));
        EXPECT_EQ(error, c.error);
    }
}
