/*
 * Checks how audio devices become the JSON inventory, how endpoint ids map to UIDs and back, and
 * how far an input probe gets before it answers. Some tests read the simulated machine through
 * deviceInventory(), change it and read again; others hand made-up devices and facts to
 * deviceInventoryFrom(), which lets them build cases such as two devices with one id. The
 * simulated machine, the microphone permission and the discovery mode live outside the tests, so
 * each must be set before the call that reads it. Expected results are mostly whole JSON objects
 * or key sets, so an extra or missing key fails too.
 */
#include "devices/DeviceInventory.h"

#include "base/DiscoveryMode.h"

#include "devices/ExternalSourceList.h"
#include "devices/InputProbe.h"
#include "media/MediaDevices.h"
#include "sim/Simulator.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <optional>
#include <set>

using namespace parv::engine;
namespace sim = parv::platform::sim;
using parv::platform::MediaDevice;
using parv::platform::MediaFormat;
using parv::platform::SampleFormat;

namespace {

// Text that does not parse gives an empty object, so a typing slip in an expected literal shows up
// as a comparison with {}.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

std::set<QString> keysOf(const QJsonObject &o)
{
    // Kept in a local because begin() and end() must come from the same list; two calls of keys()
    // would give iterators into different temporaries.
    const QStringList keys = o.keys();
    return {keys.begin(), keys.end()};
}

// The keys of an ordinary device in either direction. "defaultPhysicalInput" is not among them: it
// is added only where it applies, as on the built-in microphone, so a reader must accept its
// absence.
const std::set<QString> deviceKeys{"id", "nativeId", "name", "virtual", "routingBlocked", "isDefault",
    "recordingEndpointNativeId", "deviceRole", "roleKnown", "jackKnown", "jackConnected", "preferredFormat",
    "supportsEngineFormat", "engineFormat"};

// Returns the first match. An absent device gives an empty object, in which toBool() reads false,
// so it is the checks for a true value or a string that show the device was listed.
QJsonObject byNativeId(const QJsonArray &devices, const QString &uid)
{
    for (const QJsonValue &d : devices) {
        if (d.toObject().value("nativeId").toString() == uid)
            return d.toObject();
    }
    return {};
}

// The simulated machine outlives a test, so it is loaded again afterwards too; otherwise the
// machines that some tests load or alter would still be there for tests outside this fixture.
class DeviceInventory : public ::testing::Test {
protected:
    void SetUp() override { sim::loadDefaultMachine(); }
    void TearDown() override { sim::loadDefaultMachine(); }
};

// Builds a device whose name equals its id and whose preferred format is the first of the list.
// The front has to be read before the list is moved into supportedFormats; an empty list leaves a
// default format.
MediaDevice device(const QByteArray &id, std::vector<MediaFormat> formats = {{48000, 2, SampleFormat::Float}})
{
    MediaDevice d;
    d.id = id;
    d.description = QString::fromUtf8(id);
    d.preferredFormat = formats.empty() ? MediaFormat{} : formats.front();
    d.supportedFormats = std::move(formats);
    return d;
}

} // namespace

TEST_F(DeviceInventory, DefaultMachineInventoryHasItsDocumentedShape)
{
    const QJsonObject inventory = deviceInventory();
    EXPECT_EQ(keysOf(inventory), (std::set<QString>{"inputs", "outputs", "endpointService"}));
    EXPECT_EQ(inventory.value("endpointService"), QJsonValue(false));
    const QJsonArray inputs = inventory.value("inputs").toArray();
    const QJsonArray outputs = inventory.value("outputs").toArray();
    // These stop the test on a wrong count, since at(0) below needs an element to exist.
    ASSERT_EQ(inputs.size(), 2);
    ASSERT_EQ(outputs.size(), 3);

    // Relies on the microphone being listed first. Its id is the Base64 of its nativeId, and its
    // engine format keeps the single channel instead of being widened to stereo.
    const QJsonObject mic = inputs.at(0).toObject();
    std::set<QString> micKeys = deviceKeys;
    micKeys.insert("defaultPhysicalInput");
    EXPECT_EQ(keysOf(mic), micKeys);
    EXPECT_EQ(mic, json(R"({"id": "QnVpbHRJbk1pY3JvcGhvbmVEZXZpY2U=", "nativeId": "BuiltInMicrophoneDevice",
        "name": "Built-in Microphone", "virtual": false, "routingBlocked": false, "isDefault": true,
        "recordingEndpointNativeId": "", "deviceRole": "microphone", "roleKnown": true, "jackKnown": false,
        "jackConnected": false, "defaultPhysicalInput": true,
        "preferredFormat": {"sampleRate": 48000, "channels": 1, "sampleFormat": "Float32"},
        "supportsEngineFormat": true,
        "engineFormat": {"sampleRate": 48000, "channels": 1, "sampleFormat": "Float32"}})"));

    for (const QJsonValue &d : outputs)
        EXPECT_EQ(keysOf(d.toObject()), deviceKeys);
    const QJsonObject speakers = byNativeId(outputs, "BuiltInSpeakerDevice");
    EXPECT_EQ(speakers.value("deviceRole"), QJsonValue("speakers"));
    EXPECT_TRUE(speakers.value("isDefault").toBool());
    const QJsonObject headphones = byNativeId(outputs, "BuiltInHeadphoneOutputDevice");
    EXPECT_EQ(headphones.value("deviceRole"), QJsonValue("headphones"));
    EXPECT_TRUE(headphones.value("jackKnown").toBool());
    EXPECT_TRUE(headphones.value("jackConnected").toBool());

    // The driver's live device: virtual line-level both ways, its output recorded by its own input.
    const QJsonObject liveOut = byNativeId(outputs, "io.parv.live.v1");
    const QJsonObject liveIn = byNativeId(inputs, "io.parv.live.v1");
    for (const QJsonObject &live : {liveOut, liveIn}) {
        EXPECT_TRUE(live.value("virtual").toBool());
        EXPECT_FALSE(live.value("routingBlocked").toBool());
        EXPECT_EQ(live.value("deviceRole"), QJsonValue("line-level"));
        EXPECT_EQ(live.value("id"), QJsonValue("aW8ucGFydi5saXZlLnYx"));
    }
    EXPECT_EQ(liveOut.value("recordingEndpointNativeId"), QJsonValue("io.parv.live.v1"));
    EXPECT_EQ(liveIn.value("recordingEndpointNativeId"), QJsonValue("")) << "inputs never carry one";
}

// A device that is no longer alive stays in the list, but blocked. It also loses its virtual mark
// and its recording endpoint, so this state differs from the healthy live device in three fields,
// not one.
TEST_F(DeviceInventory, ListedButUnusableLiveDeviceIsBlockedAndNotVirtual)
{
    sim::setU32(sim::deviceId("io.parv.live.v1"), sim::global(kAudioDevicePropertyDeviceIsAlive), 0);
    const QJsonObject live = byNativeId(deviceInventory().value("outputs").toArray(), "io.parv.live.v1");
    EXPECT_TRUE(live.value("routingBlocked").toBool());
    EXPECT_FALSE(live.value("virtual").toBool());
    EXPECT_EQ(live.value("recordingEndpointNativeId"), QJsonValue(""));
}

// The composite device is usable only when its sub-devices are what is expected. It starts with
// VB-Cable plus "intruder" and is blocked; once the list holds VB-Cable alone it is virtual,
// unblocked and records from itself. VB-Cable is usable while the composite is still blocked.
TEST_F(DeviceInventory, LegacyCompositionIsBlockedUntilReadyAndVbCableNeverIs)
{
    const QString vbCable = QString::fromLatin1(parv::platform::mac::VbCableDeviceUid);
    QString error;
    const QByteArray machine = QJsonDocument(QJsonObject{{"devices", QJsonArray{
        QJsonObject{{"uid", vbCable}, {"plugin", "com.vbaudio.vbcable"}, {"transport", "virt"},
            {"input", QJsonObject{{"channels", 2}}}, {"output", QJsonObject{{"channels", 2}}}},
        QJsonObject{{"uid", "io.parv.live.vbcable.v1"}, {"class", "aagg"}, {"transport", "grup"},
            {"input", QJsonObject{{"channels", 2}}}, {"output", QJsonObject{{"channels", 2}}},
            {"composition", QJsonObject{{"subdevices", QJsonArray{vbCable, "intruder"}}, {"master", vbCable}}}}}}})
                                   .toJson();
    // Stops here if the JSON is refused, because the checks below would otherwise run against
    // another machine.
    ASSERT_TRUE(sim::loadMachineJson(machine, error)) << qPrintable(error);
    QJsonArray outputs = deviceInventory().value("outputs").toArray();
    EXPECT_TRUE(byNativeId(outputs, "io.parv.live.vbcable.v1").value("routingBlocked").toBool());
    EXPECT_FALSE(byNativeId(outputs, vbCable).value("routingBlocked").toBool());
    EXPECT_TRUE(byNativeId(outputs, vbCable).value("virtual").toBool());

    // Repaired by hand: the composition's own sub-device list.
    const AudioObjectID aggregate = sim::deviceId("io.parv.live.vbcable.v1");
    // Null callbacks mean the array does not retain what it holds, so sub has to outlive the setCF
    // call below.
    CFMutableArrayRef group = CFArrayCreateMutable(nullptr, 0, nullptr);
    CFStringRef sub = CFStringCreateWithCString(nullptr, parv::platform::mac::VbCableDeviceUid, kCFStringEncodingUTF8);
    CFArrayAppendValue(group, sub);
    sim::setCF(aggregate, sim::global(kAudioAggregateDevicePropertyFullSubDeviceList), group);
    CFRelease(sub);
    CFRelease(group);
    outputs = deviceInventory().value("outputs").toArray();
    const QJsonObject composition = byNativeId(outputs, "io.parv.live.vbcable.v1");
    EXPECT_FALSE(composition.value("routingBlocked").toBool());
    EXPECT_TRUE(composition.value("virtual").toBool());
    EXPECT_EQ(composition.value("recordingEndpointNativeId"), QJsonValue("io.parv.live.vbcable.v1"));
}

// Facts are matched by UID, so with two devices called "twin" they cannot be assigned to one of
// them. Both entries stay listed with unknown and false values, and neither gets the
// "defaultPhysicalInput" key.
TEST_F(DeviceInventory, DuplicateIdsGetNeutralFactsButAreListed)
{
    DeviceNativeFacts facts;
    parv::platform::EndpointRole role;
    role.uid = "twin";
    role.input = true;
    role.role = parv::platform::DeviceRole::Microphone;
    // Everything is set to true so that a fact leaking into either duplicate differs from the
    // neutral false.
    role.jackKnown = role.jackConnected = role.defaultPhysicalInput = true;
    role.recordingEndpointNativeId = "twin";
    facts.endpointRoles = {role};
    const QJsonObject inventory = deviceInventoryFrom({device("twin"), device("twin")}, {}, facts);
    const QJsonArray inputs = inventory.value("inputs").toArray();
    ASSERT_EQ(inputs.size(), 2);
    for (const QJsonValue &v : inputs) {
        const QJsonObject d = v.toObject();
        EXPECT_EQ(keysOf(d), deviceKeys);
        EXPECT_EQ(d.value("deviceRole"), QJsonValue("unknown"));
        EXPECT_FALSE(d.value("roleKnown").toBool());
        EXPECT_FALSE(d.value("virtual").toBool());
        EXPECT_FALSE(d.value("jackKnown").toBool());
        EXPECT_FALSE(d.value("jackConnected").toBool());
    }
    // The same device alone gets every fact.
    const QJsonObject single = deviceInventoryFrom({device("twin")}, {}, facts).value("inputs").toArray().at(0).toObject();
    EXPECT_EQ(single.value("deviceRole"), QJsonValue("microphone"));
    EXPECT_TRUE(single.value("defaultPhysicalInput").toBool());
    EXPECT_TRUE(single.value("virtual").toBool());
}

TEST_F(DeviceInventory, EngineFormatIsTheFirstSupportedCandidate)
{
    const DeviceNativeFacts facts;
    // Offers the formats as those of the only output and returns the support flag with the chosen
    // format.
    auto engineFormat = [&](std::vector<MediaFormat> formats) {
        const QJsonObject d =
            deviceInventoryFrom({}, {device("dev", std::move(formats))}, facts).value("outputs").toArray().at(0).toObject();
        return std::make_pair(d.value("supportsEngineFormat").toBool(), d.value("engineFormat").toObject());
    };
    EXPECT_EQ(engineFormat({{44100, 1, SampleFormat::Int16}}),
        std::make_pair(true, json(R"({"sampleRate": 44100, "channels": 1, "sampleFormat": "Int16"})")));
    // The second format of the list wins although it is mono Int16 against stereo Float: the
    // sample rate outranks the order of the list, the channel count and the sample type.
    EXPECT_EQ(engineFormat({{44100, 2, SampleFormat::Float}, {48000, 1, SampleFormat::Int16}}),
        std::make_pair(true, json(R"({"sampleRate": 48000, "channels": 1, "sampleFormat": "Int16"})")))
        << "48 kHz before 44.1 kHz";
    // Without a match the format object is still present, with zeros and "Unknown", so readers
    // must look at supportsEngineFormat first.
    EXPECT_EQ(engineFormat({{96000, 2, SampleFormat::Int32}}),
        std::make_pair(false, json(R"({"sampleRate": 0, "channels": 0, "sampleFormat": "Unknown"})")));
}

// Only the exact prefix followed by a well-formed UUID, in either letter case, is hidden. The near
// misses must stay visible: a plain word, a dash moved by one place, the non-hex digit "g" and an
// "x" where the dot belongs.
TEST_F(DeviceInventory, PrivateCaptureAggregatesAreLeftOut)
{
    struct Case {
        const char *uid;
        bool internal;
    };
    const Case cases[] = {
        {"io.parv.capture.0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"io.parv.capture.0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"io.parv.capture.tap", false},
        {"io.parv.capture.0f8fad5bd-9cb-469f-a165-70867728950e", false},
        {"io.parv.capture.0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"io.parv.capturex0f8fad5b-d9cb-469f-a165-70867728950e", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(parv::platform::mac::internalCaptureDeviceUid(c.uid), c.internal);
        // The same UID is offered in both directions, since an entry left in either list would
        // still be selectable.
        const QJsonObject inventory = deviceInventoryFrom({device(c.uid)}, {device(c.uid)}, {});
        EXPECT_EQ(inventory.value("inputs").toArray().isEmpty(), c.internal);
        EXPECT_EQ(inventory.value("outputs").toArray().isEmpty(), c.internal);
    }
}

TEST(EndpointIds, AreStandardBase64DecodedStrictly)
{
    EXPECT_EQ(endpointIdForUid("BuiltInSpeakerDevice"), QStringLiteral("QnVpbHRJblNwZWFrZXJEZXZpY2U="));
    // The bytes FF FE 3E split into the six-bit values 63, 63, 56 and 62, which are "//4+"; the
    // URL alphabet would write "__4-", and the table below expects that to be refused.
    EXPECT_EQ(endpointIdForUid("\xff\xfe>"), QStringLiteral("//4+")) << "standard alphabet, not the URL one";
    struct Case {
        QString id;
        bool ok;
        QByteArray uid;
    };
    // Strict decoding gives each UID exactly one id, so ids can be compared as text. In the "V="
    // row the last letter is 21, binary 010101, where "U" is 010100; a lenient decoder would drop
    // the extra low bit and return the same UID for both.
    const Case cases[] = {
        {"QnVpbHRJblNwZWFrZXJEZXZpY2U=", true, "BuiltInSpeakerDevice"},
        {"//4+", true, "\xff\xfe>"},
        {"QnVpbHRJblNwZWFrZXJEZXZpY2U", false, {}},   // padding missing
        {"QnVpbHRJblNwZWFrZXJEZXZpY2V=", false, {}},  // non-zero bits under the padding
        {"__4-", false, {}},                          // URL alphabet
        {"QnVp bHRJ", false, {}},
        {"", false, {}},
        {QStringLiteral("QnVp\u00e9"), false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        // Starts non-empty so that the refused rows also prove that a failure clears the output
        // and leaves no earlier UID behind.
        QByteArray uid = "stale";
        EXPECT_EQ(uidForEndpointId(c.id, uid), c.ok);
        EXPECT_EQ(uid, c.uid);
    }
}

// The first device differs from the wanted one only in letter case, so a case-blind match would
// return "abc". Lowering an id changes the bytes it encodes, hence the null device for the second
// lookup.
TEST(EndpointIds, FindDeviceMatchesExactlyIncludingCase)
{
    const std::vector<MediaDevice> devices{device("abc"), device("ABC")};
    EXPECT_EQ(findDevice(devices, endpointIdForUid("ABC")).id, QByteArray("ABC"));
    EXPECT_TRUE(findDevice(devices, endpointIdForUid("ABC").toLower()).isNull());
}

TEST(EmptyLists, HaveTheirExactShape)
{
    EXPECT_EQ(parv::discovery::emptyDeviceInventory(), json(R"({"inputs": [], "outputs": [], "endpointService": false})"));
    EXPECT_EQ(parv::discovery::emptyExternalSources(),
        json(R"({"devices": [], "processes": [], "processSupported": false, "sessionDetection": "best-effort",
                 "captureSemantics": "copy-only", "originalPlaybackManaged": false, "appInputRouted": false})"));
}

// The keys of the reply tell how far the probe got: an unknown device has no name or format, a
// refused permission adds both, and only a capture that ran adds the frame count and meter values.
TEST_F(DeviceInventory, InputProbeAnswersInTheFormOfHowFarItGot)
{
    // argc and argv are declared before app because QCoreApplication keeps referring to them and
    // must be destroyed first. It is created only when none exists, as Qt allows one application
    // object per process.
    int argc = 1;
    char name[] = "probe";
    char *argv[] = {name, nullptr};
    std::optional<QCoreApplication> app; // the probe asks the application for the permission
    if (!QCoreApplication::instance())
        app.emplace(argc, argv);
    const QString mic = endpointIdForUid("BuiltInMicrophoneDevice");

    const QJsonObject missing = probeInputDevice("Parv.nonexistent.8d2c7a1e-0000-4000-8000-000000000000");
    EXPECT_EQ(missing, json(R"({"ok": false, "inputId": "Parv.nonexistent.8d2c7a1e-0000-4000-8000-000000000000",
        "outputOpened": false, "recorded": false, "error": "指定输入设备不存在，未采集任何音频"})"));
    // The missing name shows that the lookup itself failed, not a later step.
    EXPECT_FALSE(probeInputDevice(mic.toLower()).contains("name")) << "ids match case-sensitively";

    sim::setMicrophonePermission(parv::platform::MicrophonePermission::Denied);
    QJsonObject denied = probeInputDevice(mic);
    EXPECT_EQ(keysOf(denied), (std::set<QString>{"ok", "inputId", "outputOpened", "recorded", "name", "format", "error"}));
    EXPECT_EQ(denied.value("error"), QJsonValue("麦克风权限未允许。请在系统设置 → 隐私与安全性 → 麦克风中允许 Parv，再返回 Parv。"));
    // A permission not yet decided has its own message: the user has to answer the system prompt,
    // whereas a denial has to be undone in the system settings.
    sim::setMicrophonePermission(parv::platform::MicrophonePermission::Undetermined);
    EXPECT_EQ(probeInputDevice(mic).value("error"), QJsonValue("正在等待麦克风访问许可，请在系统提示中选择允许。"));

    sim::setMicrophonePermission(parv::platform::MicrophonePermission::Granted);
    // Granted: the silent built-in microphone is captured (devices/tests/InputProbeTest.cpp meters sound).
    const QJsonObject started = probeInputDevice(mic);
    EXPECT_TRUE(started.value("ok").toBool());
    EXPECT_FALSE(started.value("outputOpened").toBool());
    EXPECT_FALSE(started.value("recorded").toBool());
    EXPECT_EQ(started.value("format").toObject(), json(R"({"sampleRate": 48000, "channels": 1, "sampleFormat": "Float32"})"));
    // The positive frame count shows that audio really arrived; the rms of exactly 0 below would
    // not prove that on its own, since the microphone is silent.
    EXPECT_GT(started.value("frames").toInteger(), 0);
    EXPECT_EQ(started.value("meterSampleRate"), QJsonValue(48000));
    EXPECT_EQ(started.value("rms"), QJsonValue(0.0));
    EXPECT_FALSE(started.contains("error"));
}

// The machine's only format is 96 kHz Int32, so the device is found but no engine format fits. The
// reply carries the zeroed format and no frame count, because no capture took place.
TEST_F(DeviceInventory, InputProbeRefusesADeviceWithoutAnEngineFormat)
{
    QString error;
    ASSERT_TRUE(sim::loadMachineJson(R"({"devices": [{"uid": "odd", "input": {"channels": 2},
        "formats": [{"sampleRate": 96000, "channels": 2, "sampleFormat": "Int32"}]}]})", error));
    const QJsonObject result = probeInputDevice(endpointIdForUid("odd"));
    EXPECT_EQ(result.value("error"), QJsonValue("输入设备不支持 44.1/48 kHz Float/Int16 格式"));
    EXPECT_EQ(result.value("format").toObject(), json(R"({"sampleRate": 0, "channels": 0, "sampleFormat": "Unknown"})"));
    EXPECT_FALSE(result.contains("frames"));
}

// The count belongs to one direction: the speakers have 2 output channels and 0 as an input.
// "nope" is well-formed Base64 for three bytes but names no listed device, and that gives 0 as
// well, not an error.
TEST_F(DeviceInventory, ChannelCountsByEndpointId)
{
    EXPECT_EQ(audioDeviceChannels(endpointIdForUid("BuiltInMicrophoneDevice"), true), 1);
    EXPECT_EQ(audioDeviceChannels(endpointIdForUid("BuiltInSpeakerDevice"), false), 2);
    EXPECT_EQ(audioDeviceChannels(endpointIdForUid("BuiltInSpeakerDevice"), true), 0) << "not an input";
    EXPECT_EQ(audioDeviceChannels("nope", false), 0);
}

// The default machine is still loaded, so the empty answers come from the mode alone. The probe
// replies as for an unknown id, and the loopback process list is empty too.
TEST_F(DeviceInventory, IsolatedDiscoverySeesNoDevices)
{
    // The mode is shared by the whole process and the fixture does not reset it, so it is put back
    // at the end. The checks in between are EXPECTs for that reason: a failing ASSERT would return
    // early and leave later tests isolated.
    const auto previous = parv::discovery::detail::mode.exchange(parv::discovery::detail::Isolated);
    const QString mic = endpointIdForUid("BuiltInMicrophoneDevice");
    EXPECT_EQ(deviceInventory(), parv::discovery::emptyDeviceInventory());
    EXPECT_EQ(audioDeviceChannels(mic, true), 0);
    const DeviceNativeFacts facts = readDeviceNativeFacts();
    EXPECT_TRUE(facts.endpointRoles.empty());
    EXPECT_FALSE(facts.liveDevice.nativeReady);
    EXPECT_EQ(probeInputDevice(mic).value("error"), QJsonValue("指定输入设备不存在，未采集任何音频"));
    EXPECT_TRUE(parv::platform::LoopbackCapture::processes().empty());
    EXPECT_FALSE(parv::platform::LoopbackCapture::processPlaybackManaged());
    parv::discovery::detail::mode.store(previous);
}
