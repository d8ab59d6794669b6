/*
 * Exercises a simulated audio HAL through the CoreAudio and CoreFoundation calls an application
 * makes, and uses the sim functions to script the machine and to look behind those calls. Helpers
 * turn the raw property protocol into plain values, so tests can name devices by UID instead of by
 * object number. The machine is shared by the whole process, so the fixture reloads the default
 * one around its tests. Listeners receive a pointer to a local of the test, which therefore
 * unregisters them before that local goes away. Later tests replace the machine from JSON, from a
 * file named by the environment, or while other threads read it.
 */
#include "hal/CoreAudio.h"
#include "hal/CoreFoundation.h"
#include "media/MediaDevices.h"
#include "privacy/MicrophonePermission.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"
#include "system/SystemVersion.h"
#include "time/PlatformClock.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

namespace sim = parv::platform::sim;

namespace {

// Shorthand for the global scope, which most addresses here use; a test that needs a direction
// builds its address with sim::output or by hand.
AudioObjectPropertyAddress global(AudioObjectPropertySelector selector)
{
    return sim::global(selector);
}

// The UID goes in as the qualifier and the object ID comes back as the data, so the qualifier size
// is that of the string reference, not of the text. An unknown UID still returns status 0 and
// leaves 0 as the ID, so callers compare the result with 0.
AudioObjectID translateUid(const char *uid)
{
    CFStringRef q = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    const auto where = global(kAudioHardwarePropertyTranslateUIDToDevice);
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof q, &q, &size, &id), 0);
    // The create call gave this function its own reference, which is dropped once the lookup has
    // read the string.
    CFRelease(q);
    return id;
}

// Returns an empty string both when the read fails and when it yields no string. The threaded test
// relies on this to notice a device that went away after it was listed.
QString uidOf(AudioObjectID device)
{
    CFStringRef s = nullptr;
    UInt32 size = sizeof s;
    const auto where = global(kAudioDevicePropertyDeviceUID);
    if (AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, &s) != 0 || !s)
        return {};
    char buffer[256];
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    // The property read hands its caller a reference to release; without this line the live object
    // count checked in the first test would grow.
    CFRelease(s);
    return QString::fromUtf8(buffer);
}

// Reads a list in the two steps the HAL requires: ask for its size in bytes, then fetch it. IDs
// are 4 bytes wide, so 16 bytes make 4 entries. If the list shrinks between the two calls, the
// vector keeps its first length and the slots not written stay 0.
std::vector<AudioObjectID> devices()
{
    const auto where = global(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size);
    std::vector<AudioObjectID> ids(size / 4);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, ids.data());
    return ids;
}

// Keeps one object and selector pair for each address it is told about, but not the scope. A test
// that must tell scopes apart registers one recorder per scope.
struct Recorder {
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> seen;
    // Static because the HAL takes a plain function pointer; the instance comes back through the
    // client pointer. One call may carry several addresses, so the length of seen counts changed
    // addresses, not calls.
    static OSStatus listen(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress *addresses, void *self)
    {
        for (UInt32 i = 0; i < count; ++i)
            static_cast<Recorder *>(self)->seen.emplace_back(object, addresses[i].mSelector);
        return 0;
    }
};

// Loads the default machine before a test, so it starts from known devices, and again afterwards,
// so devices added, removed or replaced by one test do not reach the next.
class SimulatedHal : public ::testing::Test {
protected:
    void SetUp() override { sim::loadDefaultMachine(); }
    void TearDown() override { sim::loadDefaultMachine(); }
};

} // namespace

TEST_F(SimulatedHal, DefaultMachineHasItsFourDevicesAndDefaults)
{
    // Taken before the first string is read, so the later comparison covers both the listing and
    // the UID reads.
    const long before = sim::liveCFObjects();
    std::vector<QString> uids;
    for (AudioObjectID id : devices())
        uids.push_back(uidOf(id));
    EXPECT_EQ(sim::liveCFObjects(), before) << "a string read hands out one reference, released by the reader";
    // The comparison is by position, so the order in which devices are listed is checked as well
    // as their names.
    EXPECT_EQ(uids, (std::vector<QString>{"BuiltInMicrophoneDevice", "BuiltInSpeakerDevice",
                        "BuiltInHeadphoneOutputDevice", "io.parv.live.v1"}));
    EXPECT_EQ(sim::defaultOutput(), translateUid("BuiltInSpeakerDevice"));
    EXPECT_EQ(sim::defaultSystemOutput(), translateUid("BuiltInSpeakerDevice"));
    EXPECT_EQ(translateUid("no.such.device"), 0u);

    const AudioObjectID live = translateUid("io.parv.live.v1");
    EXPECT_EQ(sim::u32(live, global(kAudioDevicePropertyTransportType)), kAudioDeviceTransportTypeVirtual);
    EXPECT_EQ(sim::controlsOf(live).size(), 2u);
    // The jack state is asked for in the output scope, unlike the transport type above, which is a
    // global property.
    EXPECT_EQ(sim::u32(translateUid("BuiltInHeadphoneOutputDevice"),
                  sim::output(kAudioDevicePropertyJackIsConnected)),
        1u);
}

TEST_F(SimulatedHal, ReadsAnswerPerCallWithStatusAndSize)
{
    const AudioObjectID speaker = translateUid("BuiltInSpeakerDevice");
    const auto alive = global(kAudioDevicePropertyDeviceIsAlive);
    UInt32 value = 0;
    // The size goes in as the room available and comes out as the bytes written. Two bytes cannot
    // hold a UInt32, so the read is refused instead of cut short.
    UInt32 size = 2;
    EXPECT_EQ(AudioObjectGetPropertyData(speaker, &alive, 0, nullptr, &size, &value),
        kAudioHardwareBadPropertySizeError);
    size = 4;
    EXPECT_EQ(AudioObjectGetPropertyData(speaker, &alive, 0, nullptr, &size, &value), 0);
    EXPECT_EQ(value, 1u);
    // An object that does not exist and a property the object lacks have different status codes;
    // the next read uses the living speaker to get the second one.
    EXPECT_EQ(AudioObjectGetPropertyData(999, &alive, 0, nullptr, &size, &value), kAudioHardwareBadObjectError);
    const auto unknown = global(parvFourCC("zzzz"));
    EXPECT_EQ(AudioObjectGetPropertyData(speaker, &unknown, 0, nullptr, &size, &value),
        kAudioHardwareUnknownPropertyError);
    EXPECT_FALSE(AudioObjectHasProperty(speaker, &unknown));

    // A list read into a short buffer returns the whole entries that fit.
    const auto list = global(kAudioHardwarePropertyDevices);
    AudioObjectID first[2] = {};
    // Seven bytes hold one whole 4-byte ID with three left over, so one entry is returned and the
    // size comes back as 4. A single value, as read above, is refused in the same situation.
    size = 7;
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, first), 0);
    EXPECT_EQ(size, 4u);

    // Stream configuration of a stereo output: one buffer of two channels, 24 bytes.
    const auto layout = sim::output(kAudioDevicePropertyStreamConfiguration);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(speaker, &layout, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 24u);
    // The struct has room for exactly one buffer: 4 bytes of count, 4 of padding and 16 for the
    // buffer make the 24. A layout with more buffers needs larger storage.
    AudioBufferList buffers{};
    EXPECT_EQ(AudioObjectGetPropertyData(speaker, &layout, 0, nullptr, &size, &buffers), 0);
    EXPECT_EQ(buffers.mNumberBuffers, 1u);
    EXPECT_EQ(buffers.mBuffers[0].mNumberChannels, 2u);
}

TEST_F(SimulatedHal, ScriptedFaultsFireOnTheirNthCallOnly)
{
    const AudioObjectID speaker = translateUid("BuiltInSpeakerDevice");
    const auto alive = global(kAudioDevicePropertyDeviceIsAlive);
    // After the scope come the number of the call to hit, the status to return and an optional
    // size. With 2 as the number, the first and third reads succeed and only the second fails.
    sim::injectFault({sim::Call::Get, speaker, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeWildcard,
        2, kAudioHardwareNotRunningError, std::nullopt});
    // Number 0 applies the fault to each matching call. The status stays 0 and only the reported
    // size is forced to 2, so the caller sees a read that succeeds with too few bytes.
    sim::injectFault({sim::Call::Get, speaker, kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeWildcard,
        0, 0, 2u});
    UInt32 value = 0;
    std::vector<OSStatus> statuses;
    for (int i = 0; i < 3; ++i) {
        // Set anew in each round because the call writes to it.
        UInt32 size = 4;
        statuses.push_back(AudioObjectGetPropertyData(speaker, &alive, 0, nullptr, &size, &value));
    }
    EXPECT_EQ(statuses, (std::vector<OSStatus>{0, kAudioHardwareNotRunningError, 0}));

    const auto transport = global(kAudioDevicePropertyTransportType);
    UInt32 size = 4;
    EXPECT_EQ(AudioObjectGetPropertyData(speaker, &transport, 0, nullptr, &size, &value), 0);
    EXPECT_EQ(size, 2u) << "a wrong size on every call";
    // The read that failed by script is counted too, which makes three.
    EXPECT_EQ(sim::callCount(sim::Call::Get, speaker, kAudioDevicePropertyDeviceIsAlive), 3u);
}

TEST_F(SimulatedHal, WritesCheckSettabilitySizeAndTargetsAndNotifyListeners)
{
    Recorder recorder;
    const auto dOut = global(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &dOut, Recorder::listen, &recorder), 0);

    const AudioObjectID headphones = translateUid("BuiltInHeadphoneOutputDevice");
    // A size of 2 is refused before the otherwise valid device can become the default.
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dOut, 0, nullptr, 2, &headphones),
        kAudioHardwareBadPropertySizeError);
    const AudioObjectID nowhere = 4242;
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dOut, 0, nullptr, 4, &nowhere),
        kAudioHardwareBadDeviceError);
    // Checked before the first good write, so the single entry expected below can come only from
    // that write and not from a refused one.
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dOut, 0, nullptr, 4, &headphones), 0);
    EXPECT_EQ(sim::defaultOutput(), headphones);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0], std::make_pair(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice));

    const auto alive = global(kAudioDevicePropertyDeviceIsAlive);
    // Starts at 1 so that the check passes only if the call really writes 0.
    Boolean settable = 1;
    EXPECT_EQ(AudioObjectIsPropertySettable(headphones, &alive, &settable), 0);
    EXPECT_FALSE(settable);
    const UInt32 zero = 0;
    // The size is right here, so the refusal comes from the property being read-only.
    EXPECT_EQ(AudioObjectSetPropertyData(headphones, &alive, 0, nullptr, 4, &zero),
        kAudioHardwareIllegalOperationError);

    // A write can be made to land nowhere or on another value.
    const AudioObjectID speaker = translateUid("BuiltInSpeakerDevice");
    // In this mode the write reports success but the value stays as it was, so a caller learns the
    // truth only by reading back. The recorder still holds one entry at the end, so the ignored
    // write notified nobody either.
    sim::setWriteMode(kAudioObjectSystemObject, dOut, sim::WriteMode::Ignore);
    EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dOut, 0, nullptr, 4, &speaker), 0);
    EXPECT_EQ(sim::defaultOutput(), headphones);

    ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dOut, Recorder::listen, &recorder), 0);
    sim::setDefaultOutput(speaker);
    EXPECT_EQ(recorder.seen.size(), 1u) << "a removed listener hears nothing";
    // The first removal took the registration away, so a second one with the same address,
    // function and client finds nothing and returns an error.
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dOut, Recorder::listen, &recorder),
        kAudioHardwareUnknownPropertyError);
}

// As an audio server does: a change in a direction's scope reaches that scope's listeners and the global scope's,
// a global one only the global scope's; a device-wide change noted in every scope is heard once per listener.
TEST_F(SimulatedHal, ScopedChangesAlsoReachGlobalListenersOnce)
{
    const AudioObjectID headphones = translateUid("BuiltInHeadphoneOutputDevice");
    // Spells out the scope, which the global helper would fix.
    const auto at = [](AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
        return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
    };
    Recorder inGlobal, inOutput, inInput;
    const struct {
        Recorder *recorder;
        AudioObjectPropertyScope scope;
    } listeners[] = {{&inGlobal, kAudioObjectPropertyScopeGlobal},
                     {&inOutput, kAudioObjectPropertyScopeOutput},
                     {&inInput, kAudioObjectPropertyScopeInput}};
    for (const auto &l : listeners) {
        const auto address = at(kAudioDevicePropertyNominalSampleRate, l.scope);
        ASSERT_EQ(AudioObjectAddPropertyListener(headphones, &address, Recorder::listen, l.recorder), 0);
    }
    // The counts are in the order global, output, input; they add up over the test and are not
    // cleared between steps.
    const auto heard = [&] {
        return std::vector<std::size_t>{inGlobal.seen.size(), inOutput.seen.size(), inInput.seen.size()};
    };
    const Float64 rate = 44100;
    // An output change adds one to the global and the output listener and leaves input at 0.
    sim::setBytes(headphones, at(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeOutput), &rate, 8);
    EXPECT_EQ(heard(), (std::vector<std::size_t>{1, 1, 0}));
    sim::setBytes(headphones, at(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal), &rate, 8);
    EXPECT_EQ(heard(), (std::vector<std::size_t>{2, 1, 0}));
    // The device-wide change is noted in all three scopes, yet the global listener goes from 2 to
    // 3 and not to 5: it hears the change once, as do the other two.
    sim::setNominalRate(headphones, 48000);
    EXPECT_EQ(heard(), (std::vector<std::size_t>{3, 2, 1}));
    for (const auto &l : listeners) {
        // A registration is found again by its address, function and client together, so the
        // address is rebuilt with the scope it was added with.
        const auto address = at(kAudioDevicePropertyNominalSampleRate, l.scope);
        EXPECT_EQ(AudioObjectRemovePropertyListener(headphones, &address, Recorder::listen, l.recorder), 0);
    }
}

TEST_F(SimulatedHal, DeferredNotificationsWaitForDelivery)
{
    Recorder recorder;
    const auto devicesAddress = global(kAudioHardwarePropertyDevices);
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devicesAddress, Recorder::listen, &recorder);
    // From here a change takes effect at once but its notification waits. The list already has 3
    // devices while the recorder is still empty, which is the gap an application can meet.
    sim::setDeferredNotifications(true);
    sim::removeDevice(QStringLiteral("BuiltInHeadphoneOutputDevice"));
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(devices().size(), 3u);
    sim::deliverNotifications();
    EXPECT_EQ(recorder.seen.size(), 1u);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devicesAddress, Recorder::listen, &recorder);
}

TEST_F(SimulatedHal, MachineJsonDescribesDevicesDefaultsAndPlatformFacts)
{
    // The USB device has both directions, with its output split into two mono streams, and gives
    // its formats explicitly. The monitor has only an output with a channel count, so its format
    // has to be derived from that.
    const QByteArray json = R"({
        "systemVersion": "13.6", "microphonePermission": "denied",
        "devices": [
          {"uid": "usb-1", "name": "USB Interface", "transport": "usb ", "input": {"channels": 2, "terminal": "line"},
           "output": {"streams": [{"channels": 1}, {"channels": 1}]},
           "formats": [{"sampleRate": 44100, "channels": 1, "sampleFormat": "Int16"}]},
          {"uid": "hdmi-1", "name": "Monitor", "transport": "hdmi", "output": {"channels": 8}}
        ],
        "defaultOutput": "hdmi-1", "defaultInput": "usb-1"
    })";
    QString error;
    ASSERT_TRUE(sim::loadMachineJson(json, error)) << qPrintable(error);
    EXPECT_EQ(devices().size(), 2u);
    EXPECT_EQ(sim::defaultOutput(), translateUid("hdmi-1"));
    EXPECT_EQ(parv::platform::microphonePermission(), parv::platform::MicrophonePermission::Denied);
    // 13.6 is below 14.2 because the major number decides first; the larger minor number does not
    // help.
    EXPECT_FALSE(parv::platform::systemVersionAtLeast(14, 2));

    // Only a device with an input is listed here, so the two devices give one input but two
    // outputs.
    const auto inputs = parv::platform::audioInputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].id, QByteArray("usb-1"));
    EXPECT_TRUE(inputs[0].isDefault);
    // The format entry wins over the stream description: one channel is preferred although the
    // input has two.
    EXPECT_EQ(inputs[0].preferredFormat, (parv::platform::MediaFormat{44100, 1, parv::platform::SampleFormat::Int16}));
    const auto outputs = parv::platform::audioOutputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_FALSE(outputs[0].isDefault);
    // With no format entry, the 8 output channels become the preferred count, and a stereo format
    // is still accepted by the next check.
    EXPECT_EQ(outputs[1].preferredFormat.channelCount, 8);
    EXPECT_TRUE(outputs[1].isFormatSupported({48000, 2, parv::platform::SampleFormat::Float}));

    // Three kinds of refusal: a top level that is not an object, a device without its UID, and an
    // unknown permission word. The error is cleared in each round so a message from the one before
    // cannot satisfy the check.
    for (const char *bad : {"[]", "{\"devices\": [{\"name\": \"no uid\"}]}", "{\"microphonePermission\": \"maybe\"}"}) {
        error.clear();
        EXPECT_FALSE(sim::loadMachineJson(bad, error)) << bad;
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST_F(SimulatedHal, DefaultMediaDevicesAndPermission)
{
    const auto inputs = parv::platform::audioInputs();
    const auto outputs = parv::platform::audioOutputs();
    // Four devices give 2 inputs and 3 outputs because the live device has both directions and
    // appears in both lists.
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].description, QStringLiteral("Built-in Microphone"));
    EXPECT_EQ(inputs[1].id, QByteArray("io.parv.live.v1"));
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_TRUE(outputs[0].isDefault);
    EXPECT_EQ(parv::platform::microphonePermission(), parv::platform::MicrophonePermission::Granted);
    sim::setMicrophonePermission(parv::platform::MicrophonePermission::Undetermined);
    EXPECT_EQ(parv::platform::microphonePermission(), parv::platform::MicrophonePermission::Undetermined);
    EXPECT_TRUE(parv::platform::systemVersionAtLeast(14, 2));
}

TEST_F(SimulatedHal, ManualClockMakesWaitsFree)
{
    sim::setManualClock(true);
    const auto start = parv::platform::steadyNanoseconds();
    // Under the manual clock both waits move time forward instead of blocking: 2 s from the run
    // loop and 0.5 s from the sleep. The exact sum can be expected because real time adds nothing.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 2.0, false);
    parv::platform::sleepForNanoseconds(500'000'000);
    EXPECT_EQ(parv::platform::steadyNanoseconds() - start, 2'500'000'000);
    // The fixture only reloads the machine, so the test puts the clock back itself.
    sim::setManualClock(false);
}

TEST(CoreFoundationSubset, ContainersRetainTheirValuesAndReleaseThemWithThemselves)
{
    const long baseline = parv::platform::sim::liveCFObjects();
    CFStringRef key = CFStringCreateWithCString(nullptr, "uid", kCFStringEncodingUTF8);
    CFStringRef value = CFStringCreateWithCString(nullptr, "出力", kCFStringEncodingUTF8);
    // The length counts UTF-16 units: two characters here, though they take six bytes in UTF-8.
    EXPECT_EQ(CFStringGetLength(value), 2);
    // No callbacks are passed, yet this dictionary retains what it holds and compares string keys
    // by content, as the following checks show.
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFDictionarySetValue(dict, key, value);
    EXPECT_EQ(CFGetRetainCount(value), 2);
    CFStringRef sameKey = CFStringCreateWithCString(nullptr, "uid", kCFStringEncodingUTF8);
    EXPECT_EQ(CFDictionaryGetValue(dict, sameKey), value) << "string keys compare by content";
    // The equal key finds the existing entry, so the count stays 1 and the old value drops from 2
    // references to 1. The key string now also serves as the value.
    CFDictionarySetValue(dict, sameKey, key);
    EXPECT_EQ(CFDictionaryGetCount(dict), 1);
    EXPECT_EQ(CFGetRetainCount(value), 1) << "a replaced value is released";
    char small[2];
    // Six bytes of text and a terminator do not fit into 2, and the call reports that by returning
    // false.
    EXPECT_FALSE(CFStringGetCString(value, small, sizeof small, kCFStringEncodingUTF8));
    CFRelease(value);
    CFRelease(sameKey);
    CFRelease(key);
    // Released last: the dictionary still holds the key string at this point, and only its own end
    // brings the live count back to the baseline.
    CFRelease(dict);
    EXPECT_EQ(parv::platform::sim::liveCFObjects(), baseline);
}

TEST_F(SimulatedHal, MachineFileNamedByTheEnvironmentReplacesTheDefaultMachine)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("machine.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"devices": [{"uid": "only-one", "output": {"channels": 2}}], "defaultOutput": "only-one"})");
    // Closing flushes the text to disk before the simulator opens the same path.
    file.close();

    qputenv("PARV_SIM_MACHINE", path.toLocal8Bit());
    // The variable is looked up on this call, so it has to be set first; changing it alone leaves
    // the current machine in place.
    sim::reloadConfiguredMachine();
    EXPECT_EQ(devices().size(), 1u);
    EXPECT_EQ(sim::defaultOutput(), translateUid("only-one"));

    // A file that cannot be used leaves an empty machine rather than the default one.
    qputenv("PARV_SIM_MACHINE", folder.filePath("missing.json").toLocal8Bit());
    sim::reloadConfiguredMachine();
    EXPECT_TRUE(devices().empty());

    // With the variable unset the four default devices return, which sets this case apart from a
    // named file that cannot be read. It also keeps the setting from later tests.
    qunsetenv("PARV_SIM_MACHINE");
    sim::reloadConfiguredMachine();
    EXPECT_EQ(devices().size(), 4u);
}

TEST_F(SimulatedHal, CallsFromSeveralThreadsSeeWholeChanges)
{
    // Readers enumerate while the machine gains and loses a device: every list they read names only devices
    // that answer their UID, and listeners keep running outside the simulator's lock.
    std::atomic<bool> stop{false};
    std::atomic<int> heard{0};
    // Needs no state of its own: the client pointer is the counter itself, which is atomic because
    // the test and the listener may be on different threads.
    struct Counter {
        static OSStatus listen(AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *count)
        {
            static_cast<std::atomic<int> *>(count)->fetch_add(1);
            // A listener may call back into the HAL.
            const auto where = global(kAudioHardwarePropertyDevices);
            UInt32 size = 0;
            AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &where, 0, nullptr, &size);
            return 0;
        }
    };
    const auto devicesAddress = global(kAudioHardwarePropertyDevices);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devicesAddress, Counter::listen, &heard), 0);
    std::atomic<int> broken{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (AudioObjectID id : devices()) {
                    // A device may be removed between the listing and this read, so an empty UID
                    // is a failure only if the object still exists.
                    if (uidOf(id).isEmpty() && sim::objectExists(id))
                        broken.fetch_add(1);
                }
                parv::platform::audioOutputs();
            }
        });
    }
    sim::DeviceSpec spec;
    spec.uid = "hot-plug";
    spec.output.streams = {{2, kAudioStreamTerminalTypeSpeaker}};
    for (int i = 0; i < 200; ++i) {
        sim::addDevice(spec);
        sim::removeDevice("hot-plug");
    }
    // The readers use locals of this test by reference, so they are stopped and joined before
    // anything is checked or goes out of scope.
    stop.store(true);
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(broken.load(), 0);
    // 200 additions and 200 removals give 400 notifications: none is merged with another or still
    // pending here.
    EXPECT_EQ(heard.load(), 400);
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devicesAddress, Counter::listen, &heard);
}

TEST(SimulatorLifetime, EnumerationStillRunningAtExitIsHarmless)
{
    // A background inventory may still run while the process exits: the simulator's state must outlive the
    // exit handlers (a child process exits with such a thread inside the simulator, several times over).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Whether the thread is inside the simulator at exit depends on timing, so the child process
    // is run five times.
    for (int round = 0; round < 5; ++round) {
        EXPECT_EXIT(
            {
                parv::platform::sim::loadDefaultMachine();
                std::thread([] {
                    // The detached thread is never joined, so it is still looping while std::exit
                    // runs destructors and exit handlers. A crash there would end the child by a
                    // signal and not with code 0.
                    for (;;)
                        parv::platform::audioOutputs();
                }).detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
