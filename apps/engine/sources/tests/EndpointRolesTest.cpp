/*
 * Checks how audio endpoints are given a role such as microphone, speakers or line level, using a
 * simulated machine in place of real hardware. The fixture loads the default machine, tests add,
 * remove or break devices in it, and the helpers then enumerate the endpoints and look a role up
 * by uid and side. Devices must be in place before the roles are read, because the result is a
 * list built at that moment. The last test needs no simulator: it passes a hand-written list to
 * the lookup.
 */
#include "sources/LoopbackCapture.h"

#include "base/LiveDevice.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

using parv::platform::DeviceRole;
using parv::platform::EndpointRole;
using parv::platform::LoopbackCapture;
namespace sim = parv::platform::sim;

namespace {

class EndpointRoles : public ::testing::Test {
protected:
    void SetUp() override { sim::loadDefaultMachine(); }
    void TearDown() override { sim::loadDefaultMachine(); }

    // Enumerates again on each call, so a device added or removed since the last call is seen. A
    // list kept in a local variable does not follow later changes.
    static std::vector<EndpointRole> roles() { return LoopbackCapture::endpointRoles(parv::platform::mac::inspectLiveDevice()); }
    static DeviceRole role(const QString &uid, bool input) { return LoopbackCapture::roleForEndpoint(roles(), uid, input); }

    // An empty stream list leaves the device without that side. The jack state goes to both sides,
    // and nullopt stands for a device that states none.
    static void addDevice(const QString &uid, std::vector<sim::StreamSpec> in, std::vector<sim::StreamSpec> out,
        std::optional<bool> jack = std::nullopt)
    {
        sim::DeviceSpec spec;
        spec.uid = uid;
        spec.transport = kAudioDeviceTransportTypeUSB;
        spec.input.streams = std::move(in);
        spec.output.streams = std::move(out);
        spec.input.jack = spec.output.jack = jack;
        sim::addDevice(spec);
    }
};

} // namespace

TEST_F(EndpointRoles, DefaultMachineRolesWithTheLiveDeviceFirst)
{
    const auto list = roles();
    // Stops the test here on a short list, since the next lines index entries 0 and 1.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0].uid, QStringLiteral("io.parv.live.v1"));
    EXPECT_FALSE(list[0].input) << "output side first";
    EXPECT_TRUE(list[1].input);
    for (int i : {0, 1}) {
        EXPECT_EQ(list[i].role, DeviceRole::LineLevel);
        EXPECT_EQ(list[i].recordingEndpointNativeId, list[i].uid);
    }
    // Two is one entry per side, input and output; a third would mean the general enumeration had
    // picked the device up again.
    const auto liveEntries = std::count_if(list.begin(), list.end(),
        [](const EndpointRole &r) { return r.uid == QLatin1String("io.parv.live.v1"); });
    EXPECT_EQ(liveEntries, 2) << "the live device is never classified a second time";
    EXPECT_EQ(role("BuiltInMicrophoneDevice", true), DeviceRole::Microphone);
    EXPECT_EQ(role("BuiltInSpeakerDevice", false), DeviceRole::Speakers);
    EXPECT_EQ(role("BuiltInHeadphoneOutputDevice", false), DeviceRole::Headphones);
    EXPECT_EQ(role("BuiltInSpeakerDevice", true), DeviceRole::Unknown) << "no input side";
    const auto defaults = std::count_if(list.begin(), list.end(), [](const EndpointRole &r) { return r.defaultPhysicalInput; });
    EXPECT_EQ(defaults, 1);
}

TEST_F(EndpointRoles, TerminalTypesDecideTheRole)
{
    struct Case {
        const char *name;
        std::vector<sim::StreamSpec> in, out;
        DeviceRole inRole, outRole;
    };
    // The second number of a stream is its terminal type. One microphone and one line stream on
    // the same side disagree, so that side is Unknown rather than the first stream's role. A side
    // without streams is Unknown too.
    const Case cases[] = {
        {"USB headset", {{1, 0x202}}, {{2, 0x302}}, DeviceRole::Microphone, DeviceRole::Headphones},
        {"mixed input streams", {{1, kAudioStreamTerminalTypeMicrophone}, {1, kAudioStreamTerminalTypeLine}}, {},
            DeviceRole::Unknown, DeviceRole::Unknown},
        {"0x303 output", {}, {{2, 0x303}}, DeviceRole::Unknown, DeviceRole::Unknown},
        {"line both ways", {{2, kAudioStreamTerminalTypeLine}}, {{2, kAudioStreamTerminalTypeDigitalAudioInterface}},
            DeviceRole::LineLevel, DeviceRole::LineLevel},
        {"receiver speaker", {}, {{1, kAudioStreamTerminalTypeReceiverSpeaker}}, DeviceRole::Unknown, DeviceRole::Speakers},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row adds a device with the uid "dev", so the previous row's device has to go
        // first.
        sim::loadDefaultMachine();
        addDevice("dev", c.in, c.out);
        EXPECT_EQ(role("dev", true), c.inRole);
        EXPECT_EQ(role("dev", false), c.outRole);
    }
}

TEST_F(EndpointRoles, BuiltInHeadphoneJackWithoutTerminalTypesCountsOnlyWhenPlugged)
{
    for (bool plugged : {true, false}) {
        SCOPED_TRACE(plugged);
        sim::loadDefaultMachine();
        // The default machine already has a device with this uid, and it must be gone before its
        // replacement with terminal type 0 is added. With no terminal type to go by, the role
        // rests on the jack state.
        sim::removeDevice("BuiltInHeadphoneOutputDevice");
        addDevice("BuiltInHeadphoneInputDevice", {{1, 0}}, {}, plugged);
        addDevice("BuiltInHeadphoneOutputDevice", {}, {{2, 0}}, plugged);
        EXPECT_EQ(role("BuiltInHeadphoneInputDevice", true), plugged ? DeviceRole::Microphone : DeviceRole::Unknown);
        EXPECT_EQ(role("BuiltInHeadphoneOutputDevice", false), plugged ? DeviceRole::Headphones : DeviceRole::Unknown);
    }
}

TEST_F(EndpointRoles, UnreadableSidesAndCaptureAggregatesAreLeftOut)
{
    // A line stream normally gives LineLevel, so it is the uid prefix that keeps this device out
    // of the list.
    addDevice("io.parv.capture.0f8fad5b-d9cb-469f-a165-70867728950e", {{2, kAudioStreamTerminalTypeLine}}, {});
    addDevice("flaky", {{2, kAudioStreamTerminalTypeMicrophone}}, {});
    const AudioObjectID flaky = sim::deviceId("flaky");
    // The device stays present but the size of its stream list cannot be read. Such a device gets
    // no entry at all, not one with an Unknown role.
    sim::injectFault({sim::Call::GetSize, flaky, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeWildcard, 0,
        kAudioHardwareUnspecifiedError, std::nullopt});
    for (const EndpointRole &r : roles()) {
        EXPECT_FALSE(r.uid.startsWith("io.parv.capture."));
        EXPECT_NE(r.uid, QStringLiteral("flaky"));
    }
}

TEST(EndpointRoleLookup, NeedsExactlyOneEntryOfThatSide)
{
    // "a" has one input entry; "b" has two input entries with different roles, so a lookup for it
    // is ambiguous.
    const std::vector<EndpointRole> list{{"a", true, DeviceRole::Microphone, {}, false, false, false},
        {"b", true, DeviceRole::Microphone, {}, false, false, false},
        {"b", true, DeviceRole::LineLevel, {}, false, false, false}};
    EXPECT_EQ(LoopbackCapture::roleForEndpoint(list, "a", true), DeviceRole::Microphone);
    EXPECT_EQ(LoopbackCapture::roleForEndpoint(list, "a", false), DeviceRole::Unknown);
    EXPECT_EQ(LoopbackCapture::roleForEndpoint(list, "b", true), DeviceRole::Unknown);
    EXPECT_EQ(LoopbackCapture::roleForEndpoint(list, "", true), DeviceRole::Unknown);
    // The uid is two characters long, "a" and a zero character. A comparison that stopped at the
    // zero would wrongly match "a".
    EXPECT_EQ(LoopbackCapture::roleForEndpoint(list, QString("a") + QChar(0), true), DeviceRole::Unknown);
    EXPECT_STREQ(LoopbackCapture::roleName(DeviceRole(5)), "unknown");
    EXPECT_STREQ(LoopbackCapture::roleName(DeviceRole(-1)), "unknown");
    EXPECT_STREQ(LoopbackCapture::roleName(DeviceRole::LineLevel), "line-level");
}
