/*
 * Runs the live-device checks against a simulated Core Audio machine. Tests start from the default
 * machine, one without the native device or one described in JSON, then alter properties or inject
 * faults and compare flags, messages and devices. The tables change one condition per case, so a
 * failure points to a single check. Call counts and device lookups also prove what
 * ensureLiveDevice did or left alone, which its returned status alone would not show.
 */
#include "base/LiveDevice.h"

#include "audio/tests/SimMachine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace parv::platform::mac;
using parv::testing::SimulatedMachineTest;
namespace sim = parv::platform::sim;

namespace {

// Must stay identical to the text in nativeNotReady(); a change of wording there has to be made
// here too.
const QString nativeMissing =
    QStringLiteral("Parv 原生音频设备尚未就绪；请稍候重试，若仍不可用，请重新运行 Parv 完整安装包完成安装或修复");
const QString vbCable = QString::fromLatin1(VbCableDeviceUid);

class LiveDevice : public SimulatedMachineTest {};

// A composition device as a JSON machine entry, varied per case.
QJsonObject composition(const QJsonArray &subdevices, const QString &master, bool isPrivate, const QJsonArray &taps)
{
    // "aagg" and "grup" are the aggregate class and transport codes; alias() refuses any other
    // class. Both directions are stereo, so only the composition's contents can decide the match.
    QJsonObject device{{"uid", QString::fromLatin1(LiveDeviceUid)}, {"name", "Renamed by user"}, {"class", "aagg"},
        {"transport", "grup"}, {"input", QJsonObject{{"channels", 2}}}, {"output", QJsonObject{{"channels", 2}}}};
    device.insert("composition",
        QJsonObject{{"subdevices", subdevices}, {"master", master}, {"private", isPrivate}, {"taps", taps}});
    return device;
}

// Returns void because ASSERT_TRUE needs it. A failed load leaves only this helper, and the
// calling test carries on.
void loadWith(const QJsonArray &devices)
{
    QString error;
    ASSERT_TRUE(sim::loadMachineJson(QJsonDocument(QJsonObject{{"devices", devices}}).toJson(), error))
        << qPrintable(error);
}

// The plugin entry ties the device to VB-Cable's bundle id, which vbCableReady needs to find it in
// that plug-in's device list.
QJsonObject vbCableJson()
{
    return QJsonObject{{"uid", vbCable}, {"plugin", QString::fromLatin1(VbCableBundleId)}, {"transport", "virt"},
        {"input", QJsonObject{{"channels", 2}}}, {"output", QJsonObject{{"channels", 2}}}};
}

} // namespace

TEST_F(LiveDevice, DefaultMachineHasTheNativeDeviceReady)
{
    const LiveDeviceStatus status = inspectLiveDevice();
    EXPECT_TRUE(status.nativeReady);
    EXPECT_FALSE(status.vbCableReady);
    EXPECT_FALSE(status.compositionReady);
    // VB-Cable is absent here, yet there is no message, because a ready native device is enough.
    EXPECT_TRUE(status.message.isEmpty());
    // The literal pins the published UID, so a change to the shared constant would fail here.
    EXPECT_EQ(usableLiveDeviceUid(status), QByteArray("io.parv.live.v1"));
}

TEST_F(LiveDevice, NativeDeviceMustBeTheDriversOnlyAliveStereoDevice)
{
    struct Case {
        const char *name;
        // Receives the native device's id and breaks one condition that nativeReady depends on.
        void (*spoil)(AudioObjectID live);
    };
    const Case cases[] = {
        {"driver publishes two devices",
            [](AudioObjectID) {
                // A second device under the driver's bundle id makes the list 8 bytes long, above
                // the 4 that nativeReady accepts.
                sim::addDevice(parv::testing::stereoDevice("second", kAudioDeviceTransportTypeVirtual,
                    "io.parv.audio.driver"));
            }},
        {"not alive", [](AudioObjectID live) { sim::setU32(live, sim::global(kAudioDevicePropertyDeviceIsAlive), 0); }},
        {"alive reads with a wrong size",
            [](AudioObjectID live) {
                // The read itself succeeds and only the byte count is wrong, so this covers
                // read4's size comparison rather than its status check.
                sim::injectFault({sim::Call::Get, live, kAudioDevicePropertyDeviceIsAlive,
                    kAudioObjectPropertyScopeWildcard, 0, 0, 2u});
            }},
        {"UID translation fails",
            [](AudioObjectID) {
                // The native UID is the first one inspectLiveDevice translates, so a failure of
                // the first translation hits the native check.
                sim::injectFault({sim::Call::Get, kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice,
                    kAudioObjectPropertyScopeWildcard, 1, kAudioHardwareUnspecifiedError, std::nullopt});
            }},
        {"mono output",
            [](AudioObjectID live) {
                // The pad puts the buffer at offset 8, as in AudioBufferList, for a valid 24-byte
                // layout. Only the channel count is wrong, and only on the output side.
                struct {
                    UInt32 count, pad;
                    AudioBuffer buffer;
                } layout{1, 0, {1, 0, nullptr}};
                sim::setBytes(live, sim::output(kAudioDevicePropertyStreamConfiguration), &layout, sizeof layout);
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reloading undoes the previous case's damage, so failures cannot add up.
        sim::loadDefaultMachine();
        c.spoil(sim::deviceId("io.parv.live.v1"));
        const LiveDeviceStatus status = inspectLiveDevice();
        EXPECT_FALSE(status.nativeReady);
        // With no VB-Cable to fall back on, each spoiled native device leads to the same message.
        EXPECT_EQ(status.message, nativeMissing);
    }
}

TEST_F(LiveDevice, StereoMeansExactlyTwoChannelsInAWellFormedBufferList)
{
    struct Case {
        const char *name;
        // One entry per buffer: {1, 1} is two mono buffers, {2} is one interleaved stereo buffer.
        std::vector<UInt32> channels;
        UInt32 size; // 0: exactly the buffers
        bool stereo;
    };
    const Case cases[] = {
        {"one stereo buffer", {2}, 0, true},
        {"two mono buffers", {1, 1}, 0, true},
        {"one mono buffer", {1}, 0, false},
        {"three channels", {3}, 0, false},
        {"a 33-channel buffer beside others", {33, 0, 0}, 0, false},
        {"shorter than 24 bytes", {2}, 20, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::loadDefaultMachine();
        const AudioObjectID live = sim::deviceId("io.parv.live.v1");
        // Eight bytes of count and padding, then 16 per buffer: two mono buffers give 40 bytes.
        std::vector<std::uint8_t> bytes(8 + c.channels.size() * sizeof(AudioBuffer), 0);
        const UInt32 count = UInt32(c.channels.size());
        std::memcpy(bytes.data(), &count, 4);
        for (std::size_t i = 0; i < c.channels.size(); ++i)
            std::memcpy(bytes.data() + 8 + i * sizeof(AudioBuffer), &c.channels[i], 4);
        // Cuts the one-buffer list from 24 bytes to 20, so it fails the minimum size although its
        // channel count still says 2.
        if (c.size)
            bytes.resize(c.size);
        // Only the input is replaced; the output keeps its default stereo layout, so the result
        // depends on the input alone.
        sim::setBytes(live, sim::input(kAudioDevicePropertyStreamConfiguration), bytes.data(), UInt32(bytes.size()));
        EXPECT_EQ(inspectLiveDevice().nativeReady, c.stereo);
    }
}

TEST_F(LiveDevice, CompositionMatchIgnoresNameButNothingElse)
{
    LiveDeviceComposition good{QString::fromLatin1(LiveDeviceUid), "Renamed by user", {vbCable}, vbCable, false, false};
    EXPECT_TRUE(matchesLiveDevice(good));
    // Changes a fresh copy each time, so every expectation tests one difference from a composition
    // known to match.
    auto variant = [&](auto change) {
        LiveDeviceComposition c = good;
        change(c);
        return matchesLiveDevice(c);
    };
    EXPECT_FALSE(variant([&](auto &c) { c.subdeviceUids << "other"; }));
    EXPECT_FALSE(variant([&](auto &c) { c.masterUid = "other"; }));
    EXPECT_FALSE(variant([&](auto &c) { c.privateDevice = true; }));
    EXPECT_FALSE(variant([&](auto &c) { c.hasTaps = true; }));
    // The native device's UID must not pass for the composition's, or cleanup could mistake one
    // for the other.
    EXPECT_FALSE(variant([&](auto &c) { c.uid = "io.parv.live.v1"; }));
}

TEST_F(LiveDevice, EnsureBuildsTheCompositionOnVbCableOnce)
{
    parv::testing::machineWithoutNativeDevice();
    parv::testing::addVbCable();
    // Inspection alone reports the missing composition without creating it, which the next step
    // relies on.
    LiveDeviceStatus status = inspectLiveDevice();
    EXPECT_TRUE(status.vbCableReady);
    EXPECT_FALSE(status.compositionReady);
    EXPECT_EQ(status.message, QStringLiteral("Parv 直播设备尚未配置"));

    status = ensureLiveDevice();
    EXPECT_TRUE(status.created);
    EXPECT_TRUE(status.compositionReady);
    EXPECT_TRUE(status.message.isEmpty());
    EXPECT_EQ(usableLiveDeviceUid(status), QByteArray("io.parv.live.vbcable.v1"));
    const AudioObjectID aggregate = sim::deviceId(QString::fromLatin1(LiveDeviceUid));
    EXPECT_NE(aggregate, 0u);

    // Taken after the composition exists, so the second call runs the full composition check and
    // any reference it leaks raises the count.
    const long cfObjects = sim::liveCFObjects();
    status = ensureLiveDevice();
    EXPECT_EQ(sim::liveCFObjects(), cfObjects) << "every reference read during the checks is released";
    EXPECT_FALSE(status.created);
    EXPECT_TRUE(status.compositionReady);
    // One creation across both calls: the second returns early because the composition is already
    // ready.
    EXPECT_EQ(sim::callCount(sim::Call::CreateAggregate, kAudioObjectSystemObject, 0), 1u);
}

TEST_F(LiveDevice, ForeignDeviceWithTheCompositionUidIsNeverTouched)
{
    // In order: an extra subdevice, a wrong master, a private aggregate and one with a tap. The
    // rest of each composition is correct.
    const QJsonArray badCompositions[] = {
        {composition({vbCable, "other"}, vbCable, false, {})},
        {composition({vbCable}, "other", false, {})},
        {composition({vbCable}, vbCable, true, {})},
        {composition({vbCable}, vbCable, false, {"tap"})},
    };
    for (const QJsonArray &devices : badCompositions) {
        QJsonArray machine = devices;
        // Without a usable VB-Cable the message would be the one for a missing native device, and
        // the conflict would never be reported.
        machine.append(vbCableJson());
        loadWith(machine);
        const LiveDeviceStatus status = ensureLiveDevice();
        EXPECT_FALSE(status.compositionReady);
        EXPECT_EQ(status.message, QStringLiteral("Parv 设备配置冲突，未修改已有设备"));
        // No creation was attempted, and the lookup below shows that the foreign device was not
        // removed either.
        EXPECT_EQ(sim::callCount(sim::Call::CreateAggregate, kAudioObjectSystemObject, 0), 0u);
        EXPECT_NE(sim::deviceId(QString::fromLatin1(LiveDeviceUid)), 0u);
    }
}

TEST_F(LiveDevice, RenamedCompositionStillCounts)
{
    // The helper names the device "Renamed by user", while its UID, subdevice, master and flags
    // all match.
    loadWith({composition({vbCable}, vbCable, false, {}), vbCableJson()});
    const LiveDeviceStatus status = inspectLiveDevice();
    EXPECT_TRUE(status.compositionReady);
    EXPECT_TRUE(status.message.isEmpty());
}

TEST_F(LiveDevice, LeftoverCompositionIsRemovedOnceTheNativeDeviceIsReady)
{
    // VB-Cable itself is left out, though the composition still names it. If it were usable,
    // ensureLiveDevice would return before the cleanup.
    loadWith({composition({vbCable}, vbCable, false, {}),
        QJsonObject{{"uid", "io.parv.live.v1"}, {"plugin", "io.parv.audio.driver"}, {"transport", "virt"},
            {"input", QJsonObject{{"channels", 2}}}, {"output", QJsonObject{{"channels", 2}}}}});
    LiveDeviceStatus status = ensureLiveDevice();
    EXPECT_TRUE(status.nativeReady);
    EXPECT_TRUE(status.message.isEmpty());
    EXPECT_EQ(sim::deviceId(QString::fromLatin1(LiveDeviceUid)), 0u);
    // Nothing is left to remove now, so the second call ends at the failed UID lookup, with no
    // message.
    status = ensureLiveDevice();
    EXPECT_TRUE(status.message.isEmpty());

    // A destroy the system refuses is reported with its status.
    loadWith({composition({vbCable}, vbCable, false, {}),
        QJsonObject{{"uid", "io.parv.live.v1"}, {"plugin", "io.parv.audio.driver"}, {"transport", "virt"},
            {"input", QJsonObject{{"channels", 2}}}, {"output", QJsonObject{{"channels", 2}}}}});
    // The injected status, -50, must appear unchanged in the message.
    sim::injectFault({sim::Call::DestroyAggregate, sim::AnyObject, kAudioObjectPropertySelectorWildcard,
        kAudioObjectPropertyScopeWildcard, 1, -50, std::nullopt});
    status = ensureLiveDevice();
    EXPECT_EQ(status.message, QStringLiteral("旧 Parv 设备移除未确认（Core Audio -50）"));
}

TEST_F(LiveDevice, CreationFailuresAreReported)
{
    parv::testing::machineWithoutNativeDevice();
    parv::testing::addVbCable();
    // The inspection after the failure finds no composition either, so the creation error becomes
    // the message instead of being dropped.
    sim::injectFault({sim::Call::CreateAggregate, sim::AnyObject, kAudioObjectPropertySelectorWildcard,
        kAudioObjectPropertyScopeWildcard, 1, kAudioHardwareIllegalOperationError, std::nullopt});
    LiveDeviceStatus status = ensureLiveDevice();
    EXPECT_FALSE(status.compositionReady);
    EXPECT_EQ(status.message, QStringLiteral("创建 Parv 设备失败（Core Audio %1）").arg(kAudioHardwareIllegalOperationError));

    // Created but never confirmed within one second of (virtual) time.
    sim::clearFaults();
    // The one-second wait runs on the simulated clock, so the test does not have to sleep through
    // it.
    sim::setManualClock(true);
    // Without streams the new aggregate matches in composition but fails the stereo check on every
    // turn, which drives the loop to its deadline.
    sim::setCreatedAggregatesWithoutStreams(true);
    status = ensureLiveDevice();
    // The flag means created and confirmed, so it stays false even though the device exists, as
    // the last expectation shows.
    EXPECT_FALSE(status.created);
    EXPECT_FALSE(status.compositionReady);
    EXPECT_EQ(status.message, QStringLiteral("Parv 设备已创建，系统尚未确认完整配置；请稍后重新打开 Parv"));
    EXPECT_NE(sim::deviceId(QString::fromLatin1(LiveDeviceUid)), 0u) << "the new device stays";
}
