// The live device "Parv" as the simulated HAL serves it from the hosted ParvAudio driver: the driver's
// objects as registry objects, what the HAL answers itself, notices from the server's thread, configuration
// changes, the IO cycle over every started client, and machine resets that unload the driver.

#include "sim/DeviceIo.h"
#include "sim/Simulator.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace sim = parv::platform::sim;

namespace {

// The name the tests find the device by. Object ids belong to one loaded machine, so after each
// reload the device is looked up again from this UID.
const QString kLiveUid = QStringLiteral("io.parv.live.v1");

// The array bound of 5 accepts a four-character literal plus its terminator, so a code of another
// length does not compile.
constexpr UInt32 fcc(const char (&c)[5]) { return parvFourCC(c); }

// The element is fixed to main. The scope matters for properties that differ by direction, such as
// the streams and the latency, so those callers pass it.
AudioObjectPropertyAddress at(UInt32 selector, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Reads a fixed-size property into a zeroed T. The status is checked with EXPECT, so a failed read
// is recorded but the test goes on with whatever is in the value. When T is a Core Foundation
// reference the caller must release it, as text() does.
template <class T>
T get(AudioObjectID object, AudioObjectPropertyAddress address, OSStatus expected = 0)
{
    T value{};
    UInt32 size = sizeof value;
    EXPECT_EQ(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value), expected);
    return value;
}

// Asks for the size first, then reads the ids. The second resize trims the list to the bytes that
// were really returned, at 4 bytes an id: 16 bytes make four ids.
std::vector<AudioObjectID> ids(AudioObjectID object, AudioObjectPropertyAddress address)
{
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size), 0);
    std::vector<AudioObjectID> list(size / 4);
    EXPECT_EQ(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, list.data()), 0);
    list.resize(size / 4);
    return list;
}

// The property hands over a reference of its own, so it is released here once the characters are
// copied out. A null string becomes an empty QString.
QString text(AudioObjectID object, AudioObjectPropertySelector selector)
{
    CFStringRef s = get<CFStringRef>(object, at(selector));
    if (!s)
        return {};
    char buffer[128] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    CFRelease(s);
    return QString::fromUtf8(buffer);
}

// Asks a translating property, which takes its key as the qualifier. What is passed is the address
// of the reference and the size of that reference, not the characters or their length. The result
// stays 0 if the call writes no id.
AudioObjectID translate(AudioObjectID object, AudioObjectPropertySelector selector, const char *key)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    AudioObjectID found = 0;
    UInt32 size = sizeof found;
    const AudioObjectPropertyAddress a = at(selector);
    EXPECT_EQ(AudioObjectGetPropertyData(object, &a, sizeof k, &k, &size, &found), 0);
    CFRelease(k);
    return found;
}

// Plays a 997 Hz sine (a different phase per channel) and keeps every input frame it is given, in room made
// before the device starts.
struct SineClient {
    // Number of the next frame to play. It carries on from one cycle to the next, so the sine has
    // no seam at a buffer's edge.
    std::uint64_t frame = 0;
    // Interleaved stereo. The reserved capacity is also the limit: frames beyond it are dropped,
    // so a test reserves exactly as much as it wants to compare or more.
    std::vector<float> heard;
    // One "now" stamp per cycle, limited by the reserved capacity in the same way.
    std::vector<AudioTimeStamp> times;
};

// Depends on nothing but its arguments, so a test can compute again the very float that was played
// and compare it without a tolerance. The channel is added as a phase in radians: frame 0 is 0 on
// channel 0 and sin(1) on channel 1. The 48000 is fixed, whatever rate the device runs at.
float sine(std::uint64_t frame, int channel)
{
    return float(std::sin(2 * M_PI * 997 * double(frame) / 48000 + channel));
}

// Runs inside the IO cycle, where one test counts allocations and locks, so it must do neither.
// Both vectors are appended to only while there is reserved room, which keeps push_back from
// reallocating.
OSStatus playAndListen(AudioObjectID, const AudioTimeStamp *now, const AudioBufferList *in, const AudioTimeStamp *,
    AudioBufferList *out, const AudioTimeStamp *, void *data)
{
    auto *client = static_cast<SineClient *>(data);
    const auto *input = static_cast<const float *>(in->mBuffers[0].mData);
    auto *output = static_cast<float *>(out->mBuffers[0].mData);
    // A frame is two 4-byte floats, so 4096 bytes are 512 frames. The loop below reads the input
    // by this count too, which relies on both buffers having the same length.
    const UInt32 frames = out->mBuffers[0].mDataByteSize / 8;
    if (client->times.size() < client->times.capacity())
        client->times.push_back(*now);
    // The frame counter advances even when there is no room left to record, so what is played does
    // not depend on how much is kept.
    for (UInt32 f = 0; f < frames; ++f, ++client->frame) {
        output[2 * f] = sine(client->frame, 0);
        output[2 * f + 1] = sine(client->frame, 1);
        // Room is checked for the pair, so a left sample is not stored without its right one and
        // the even and odd positions keep their meaning.
        if (client->heard.size() + 2 <= client->heard.capacity()) {
            client->heard.push_back(input[2 * f]);
            client->heard.push_back(input[2 * f + 1]);
        }
    }
    return 0;
}

class HostedLiveDevice : public ::testing::Test {
protected:
    // The clock goes manual before the machine loads, so the device advances when a test runs a
    // cycle and not by itself. The fatal assertion at the end keeps a test body from running
    // without a device.
    void SetUp() override
    {
        sim::setManualClock(true);
        sim::loadDefaultMachine();
        live = sim::deviceId(kLiveUid);
        ASSERT_NE(live, 0u);
    }
    void TearDown() override
    {
        sim::reset(); // unloads the driver before the clock changes back
        sim::setManualClock(false);
    }

    // Searches under the current value of live, so after a reload that member must be set again
    // before a control is asked for.
    AudioObjectID control(AudioClassID classId) const { return sim::controlOf(live, classId); }

    // Valid for the machine that is loaded now. The reset test replaces it after loading the next
    // one.
    AudioObjectID live = 0;
};

} // namespace

// Follows ownership in both directions: the plug-in lists the device and the device lists its
// streams and controls, while each of them names its owner through "stdv". The same registry id
// has to come back on every path.
TEST_F(HostedLiveDevice, TheDriversObjectsAreRegistryObjectsWithTheirIdsMappedBothWays)
{
    const AudioObjectID plugIn = translate(kAudioObjectSystemObject, kAudioHardwarePropertyTranslateBundleIDToPlugIn,
        "io.parv.audio.driver");
    ASSERT_NE(plugIn, 0u);
    EXPECT_NE(plugIn, 1u) << "the driver's plug-in id 1 is the system object's here";
    EXPECT_EQ(text(plugIn, kAudioPlugInPropertyBundleID), QStringLiteral("io.parv.audio.driver"));
    EXPECT_EQ(translate(kAudioObjectSystemObject, kAudioHardwarePropertyTranslateUIDToDevice, "io.parv.live.v1"), live);
    EXPECT_EQ(translate(plugIn, kAudioPlugInPropertyTranslateUIDToDevice, "io.parv.live.v1"), live);
    // Searched rather than compared whole, because the default machine has other devices as well.
    // The plug-in's own lists below hold just this one and are compared exactly.
    const auto devices = ids(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices));
    EXPECT_NE(std::find(devices.begin(), devices.end(), live), devices.end());
    EXPECT_EQ(ids(plugIn, at(kAudioPlugInPropertyDeviceList)), std::vector<AudioObjectID>{live});
    EXPECT_EQ(ids(plugIn, at(fcc("ownd"))), std::vector<AudioObjectID>{live});
    EXPECT_EQ(get<AudioObjectID>(live, at(fcc("stdv"))), plugIn);

    const auto input = ids(live, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput));
    const auto output = ids(live, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput));
    ASSERT_EQ(input.size(), 1u);
    ASSERT_EQ(output.size(), 1u);
    const AudioObjectID volume = control(kAudioVolumeControlClassID), mute = control(kAudioMuteControlClassID);
    EXPECT_EQ(ids(live, at(kAudioObjectPropertyControlList)), (std::vector<AudioObjectID>{volume, mute}));
    // The order is part of the check: the input stream, the output stream, then the controls as
    // the control list gives them.
    EXPECT_EQ(ids(live, at(fcc("ownd"))), (std::vector<AudioObjectID>{input[0], output[0], volume, mute}));
    EXPECT_EQ(ids(live, at(fcc("akin"))), std::vector<AudioObjectID>{live});
    for (AudioObjectID owned : {input[0], output[0], volume, mute}) {
        EXPECT_TRUE(sim::objectExists(owned));
        EXPECT_EQ(get<AudioObjectID>(owned, at(fcc("stdv"))), live);
    }
    // Core Audio gives an input stream direction 1 and an output stream 0.
    EXPECT_EQ(get<UInt32>(input[0], at(sim::kAudioStreamPropertyDirection)), 1u);
    EXPECT_EQ(text(volume, kAudioObjectPropertyName), QStringLiteral("Monitor Volume"));
    EXPECT_EQ(text(live, kAudioObjectPropertyName), QStringLiteral("Parv"));
    EXPECT_EQ(text(live, kAudioDevicePropertyDeviceUID), kLiveUid);
}

// Goes first through the properties the HAL answers from its own records, then through a table of
// reads whose status and byte count must come back as the driver gave them, and last through two
// refused writes.
TEST_F(HostedLiveDevice, TheHalAnswersWhatItKeepsAndPassesEverythingElseOnUnchanged)
{
    // Built from the streams' formats: one stereo buffer each way.
    for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
        // Laid out like an AudioBufferList with one buffer. AudioBuffer holds a pointer and is
        // aligned to 8 bytes, so 4 bytes of padding follow the count.
        struct {
            UInt32 count, pad;
            AudioBuffer buffer;
        } layout = get<decltype(layout)>(live, at(kAudioDevicePropertyStreamConfiguration, scope));
        EXPECT_EQ(layout.count, 1u);
        EXPECT_EQ(layout.buffer.mNumberChannels, 2u);
    }
    // Kept for every device: the buffer size (settable within its range) and the range.
    EXPECT_EQ(get<UInt32>(live, at(kAudioDevicePropertyBufferFrameSize)), 512u);
    EXPECT_EQ(get<AudioValueRange>(live, at(kAudioDevicePropertyBufferFrameSizeRange)).mMaximum, 4096.0);
    Boolean settable = 0;
    const AudioObjectPropertyAddress frames = at(kAudioDevicePropertyBufferFrameSize);
    EXPECT_EQ(AudioObjectIsPropertySettable(live, &frames, &settable), 0);
    EXPECT_TRUE(settable);
    // Twice the maximum of 4096. The write has to fail, but the test does not fix the status.
    const UInt32 tooMany = 8192;
    EXPECT_NE(AudioObjectSetPropertyData(live, &frames, 0, nullptr, 4, &tooMany), 0);

    struct Case {
        const char *name;
        AudioObjectPropertyAddress address;
        UInt32 size;      // the caller's buffer
        OSStatus status;  // the driver's
        UInt32 answered;  // bytes answered
    };
    // In the failing rows the size comes back as the caller set it. The list row asks for four ids
    // with 6 bytes of room: one whole id fits, so the answer is 4 bytes with status 0 and not an
    // error.
    const Case cases[] = {
        {"a selector the driver does not know", at(fcc("zzzz")), 8, OSStatus(fcc("who?")), 8},
        {"a short buffer for a rate", at(kAudioDevicePropertyNominalSampleRate), 4, OSStatus(fcc("!siz")), 4},
        {"a short list returns whole ids", at(fcc("ownd")), 6, 0, 4},
        {"the rate", at(kAudioDevicePropertyNominalSampleRate), 8, 0, 8},
        {"input latency", at(fcc("ltnc"), kAudioObjectPropertyScopeInput), 4, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t buffer[64] = {};
        // The call overwrites the size with what it answered, so each row starts from its own
        // copy.
        UInt32 size = c.size;
        EXPECT_EQ(AudioObjectGetPropertyData(live, &c.address, 0, nullptr, &size, buffer), c.status);
        EXPECT_EQ(size, c.answered);
        // A property exists even if the read failed for want of room. Only the "who?" row must
        // report that there is none.
        EXPECT_EQ(AudioObjectHasProperty(live, &c.address), c.status == OSStatus(fcc("who?")) ? 0 : 1);
    }
    // The same 2048 frames that the loop-back tests measure between playing a frame and hearing
    // it.
    EXPECT_EQ(get<UInt32>(live, at(fcc("ltnc"), kAudioObjectPropertyScopeInput)), 2048u);
    // A write the driver refuses keeps its status.
    const Float64 odd = 22050;
    const AudioObjectPropertyAddress rate = at(kAudioDevicePropertyNominalSampleRate);
    EXPECT_EQ(AudioObjectSetPropertyData(live, &rate, 0, nullptr, 8, &odd), kAudioHardwareIllegalOperationError);
    // The same value with the wrong size gets the size error, where the line above got the refusal
    // of the rate itself.
    EXPECT_EQ(AudioObjectSetPropertyData(live, &rate, 0, nullptr, 4, &odd), kAudioHardwareBadPropertySizeError);
}

// Writes the stream's "sact" property and watches the notice it causes. The listener records which
// object and selector it was told about, what the stream answers at that moment and which thread
// it runs on.
TEST_F(HostedLiveDevice, ADriversNoticeReachesListenersFromTheServersThreadAfterTheDriversCall)
{
    const AudioObjectID stream = ids(live, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput)).at(0);
    // Filled in by the listener on another thread and read by the test without a lock. That holds
    // because the notice has been delivered in full by the time the property write returns.
    struct Heard {
        AudioObjectID stream = 0;
        std::vector<std::pair<AudioObjectID, UInt32>> notices;
        std::vector<UInt32> readBack;
        std::thread::id thread;
    } heard;
    heard.stream = stream;
    // It captures nothing, so it converts to the plain function pointer the HAL takes. Its state
    // comes in through the data pointer.
    auto listener = [](AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress *addresses,
                        void *data) -> OSStatus {
        auto *h = static_cast<Heard *>(data);
        for (UInt32 i = 0; i < count; ++i)
            h->notices.push_back({object, addresses[i].mSelector});
        // Reading the stream back inside the notice: a report made under the driver's mutex deadlocks here.
        h->readBack.push_back(get<UInt32>(h->stream, at(fcc("sact"))));
        h->thread = std::this_thread::get_id();
        return 0;
    };
    const AudioObjectPropertyAddress active = at(fcc("sact"));
    ASSERT_EQ(AudioObjectAddPropertyListener(stream, &active, listener, &heard), 0);
    const UInt32 off = 0;
    ASSERT_EQ(AudioObjectSetPropertyData(stream, &active, 0, nullptr, 4, &off), 0);
    // Delivered before the write returned, with the registry's id, not from this thread.
    ASSERT_EQ(heard.notices.size(), 1u);
    EXPECT_EQ(heard.notices[0], std::make_pair(stream, fcc("sact")));
    // The new value is already in force when listeners hear of it. A notice sent ahead of the
    // change would have read back the old one.
    EXPECT_EQ(heard.readBack, std::vector<UInt32>{0});
    EXPECT_NE(heard.thread, std::this_thread::get_id());
    // Removal needs the same address, function and data as the registration. It must happen before
    // heard goes out of scope, because the listener writes into it.
    ASSERT_EQ(AudioObjectRemovePropertyListener(stream, &active, listener, &heard), 0);
}

// Runs 8 plain cycles and then 40 under a RealtimeGuard, 48 in all, and afterwards compares each
// recorded sample with the one that was played 2048 frames earlier.
TEST_F(HostedLiveDevice, WhatParvPlaysReturnsBitExact2048FramesLaterAndTheCycleNeitherAllocatesNorLocks)
{
    SineClient client;
    // 48 cycles of 512 stereo frames are 49152 floats. Reserving them now is what lets the client
    // record in the guarded cycles without allocating.
    client.heard.reserve(48 * 512 * 2);
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(live, playAndListen, &client, &id), 0);
    ASSERT_EQ(AudioDeviceStart(live, id), 0);
    EXPECT_EQ(get<UInt32>(live, at(kAudioDevicePropertyDeviceIsRunningSomewhere)), 1u);
    // These cycles come before the first guard, so what they allocate or lock is not counted.
    ASSERT_TRUE(sim::runCycles(live, 512, 8));
    for (int i = 0; i < 40; ++i) { // past one lap of the driver's ring
        // A new guard for each turn, so a failure names the cycle it happened in. It covers the
        // client's callback as well as the driver's work.
        parv::testing::RealtimeGuard guard;
        ASSERT_TRUE(sim::runCycle(live, 512));
        ASSERT_TRUE(guard.clean()) << "cycle " << i << ": " << guard.allocations() << " allocations, "
                                   << guard.locks() << " locks, " << guard.waits() << " waits";
    }
    ASSERT_EQ(AudioDeviceStop(live, id), 0);
    EXPECT_EQ(get<UInt32>(live, at(kAudioDevicePropertyDeviceIsRunningSomewhere)), 0u);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(live, id), 0);
    // The reserved room is filled exactly, so no cycle was skipped. The comparison below indexes
    // by frame and relies on this size.
    ASSERT_EQ(client.heard.size(), 48u * 512 * 2);
    for (std::uint64_t f = 0; f < 48 * 512; ++f) {
        for (int c = 0; c < 2; ++c) {
            // The first 2048 frames, four cycles of 512, are silence because nothing had been
            // played yet. Frame 2048 then carries the sample played as frame 0.
            const float expected = f < 2048 ? 0.0f : sine(f - 2048, c);
            // Comparing the bits is stricter than comparing the floats, which would let -0.0 pass
            // for 0.0.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(client.heard[2 * f + c]), std::bit_cast<std::uint32_t>(expected))
                << "frame " << f << " channel " << c;
        }
    }
}

// Both clients count frames from 0 and so play identical samples. The mix that returns must
// therefore be exactly twice one client's sine, and both must record the same input.
TEST_F(HostedLiveDevice, EveryStartedClientReadsTheInputAndTheDeviceWritesTheSumOfWhatTheyPlayed)
{
    SineClient a, b;
    for (SineClient *c : {&a, &b})
        c->heard.reserve(12 * 512 * 2);
    AudioDeviceIOProcID ida = nullptr, idb = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(live, playAndListen, &a, &ida), 0);
    ASSERT_EQ(AudioDeviceCreateIOProcID(live, playAndListen, &b, &idb), 0);
    // Both clients are started before the first cycle runs. If one joined later its frame counter
    // would lag, and the sum would no longer be twice the same sample.
    ASSERT_EQ(AudioDeviceStart(live, ida), 0);
    ASSERT_EQ(AudioDeviceStart(live, idb), 0);
    ASSERT_TRUE(sim::runCycles(live, 512, 12));
    ASSERT_EQ(a.heard, b.heard) << "both clients read the same input";
    for (std::uint64_t f = 2048; f < 12 * 512; ++f)
        ASSERT_EQ(a.heard[2 * f], sine(f - 2048, 0) + sine(f - 2048, 0)) << "frame " << f;
    // Nothing replays after the device's IO stops and starts again.
    ASSERT_EQ(AudioDeviceStop(live, ida), 0);
    ASSERT_EQ(AudioDeviceStop(live, idb), 0);
    // Clearing keeps the capacity, so the callback can record again without allocating. The frame
    // counter is not reset: the client goes on with its sine from where it was.
    a.heard.clear();
    ASSERT_EQ(AudioDeviceStart(live, ida), 0);
    // Four cycles are 2048 frames, exactly the loop-back's delay. Nothing played since the restart
    // can have returned yet, so a sample other than zero would be left over from the earlier run.
    ASSERT_TRUE(sim::runCycles(live, 512, 4));
    EXPECT_TRUE(std::all_of(a.heard.begin(), a.heard.end(), [](float s) { return s == 0.0f; }));
    AudioDeviceStop(live, ida);
    AudioDeviceDestroyIOProcID(live, ida);
    AudioDeviceDestroyIOProcID(live, idb);
}

// Follows a change of rate through its steps: the write is accepted, IO stops, the change is
// performed, listeners hear of it and IO starts again. The listener's own reads show in which
// state the notice came.
TEST_F(HostedLiveDevice, ARateWriteWhileAClientPlaysStopsIoPerformsNotifiesAndRunsAgainAtTheNewRate)
{
    SineClient client;
    client.heard.reserve(8 * 512 * 2);
    client.times.reserve(8);
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(live, playAndListen, &client, &id), 0);
    ASSERT_EQ(AudioDeviceStart(live, id), 0);
    ASSERT_TRUE(sim::runCycles(live, 512, 2));
    // Each notice adds one entry to both lists, so their lengths also tell how many notices there
    // were.
    struct Seen {
        AudioObjectID device = 0;
        std::vector<Float64> rates;
        std::vector<UInt32> running; // the driver's IO as it answered inside the notice
    } seen;
    seen.device = live;
    auto listener = [](AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *data) -> OSStatus {
        auto *s = static_cast<Seen *>(data);
        s->rates.push_back(get<Float64>(s->device, at(kAudioDevicePropertyNominalSampleRate)));
        s->running.push_back(get<UInt32>(s->device, at(fcc("goin"))));
        return 0;
    };
    const AudioObjectPropertyAddress rate = at(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(AudioObjectAddPropertyListener(live, &rate, listener, &seen), 0);
    const Float64 wanted = 44100;
    ASSERT_EQ(AudioObjectSetPropertyData(live, &rate, 0, nullptr, 8, &wanted), 0);
    // A successful write is only a request for the change. Without this wait the checks below
    // could look at the device before the change was finished.
    sim::settleHostedDriver();
    // One notice, after the change was performed and while IO was stopped.
    EXPECT_EQ(seen.rates, std::vector<Float64>{44100});
    EXPECT_EQ(seen.running, std::vector<UInt32>{0});
    EXPECT_EQ(get<Float64>(live, rate), 44100.0);
    const AudioObjectID stream = ids(live, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)).at(0);
    // The stream's format has to follow the device's rate, although only the device was written
    // to.
    EXPECT_EQ(get<AudioStreamBasicDescription>(stream, at(kAudioStreamPropertyVirtualFormat)).mSampleRate, 44100.0);
    // IO runs again, on a 44.1 kHz timeline.
    EXPECT_EQ(get<UInt32>(live, at(fcc("goin"))), 1u);
    // Drops the stamps of the two cycles that ran at the old rate. The reserved room for eight
    // stays, so both new ones are kept.
    client.times.clear();
    ASSERT_TRUE(sim::runCycles(live, 512, 2));
    ASSERT_EQ(client.times.size(), 2u);
    // 512 frames at 44.1 kHz last about 11,609,977 ns, against 10,666,667 ns at 48 kHz. With 2 ns
    // of tolerance a timeline left at the old rate cannot pass.
    EXPECT_NEAR(double(client.times[1].mHostTime - client.times[0].mHostTime), 512 * 1e9 / 44100, 2.0);
    ASSERT_EQ(AudioObjectRemovePropertyListener(live, &rate, listener, &seen), 0);
    AudioDeviceStop(live, id);
    AudioDeviceDestroyIOProcID(live, id);
}

// Leaves a mark on every kind of state it later checks: volume, mute, rate, running IO and the
// samples in the ring. It then loads a new machine and expects the starting value of each.
TEST_F(HostedLiveDevice, AMachineResetUnloadsTheDriverSoTheNextMachineStartsFromItsLoadState)
{
    const AudioObjectPropertyAddress level = at(kAudioLevelControlPropertyScalarValue);
    const AudioObjectPropertyAddress muted = at(kAudioBooleanControlPropertyValue);
    const Float32 half = 0.5f;
    const UInt32 on = 1;
    ASSERT_EQ(AudioObjectSetPropertyData(control(kAudioVolumeControlClassID), &level, 0, nullptr, 4, &half), 0);
    ASSERT_EQ(AudioObjectSetPropertyData(control(kAudioMuteControlClassID), &muted, 0, nullptr, 4, &on), 0);
    SineClient client;
    client.heard.reserve(8 * 512 * 2);
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(live, playAndListen, &client, &id), 0);
    ASSERT_EQ(AudioDeviceStart(live, id), 0); // left running: the reset stops it
    // 4096 frames of sine, so the ring holds sound that a driver kept loaded could play back to
    // the next client.
    ASSERT_TRUE(sim::runCycles(live, 512, 8));
    const Float64 other = 44100;
    const AudioObjectPropertyAddress rate = at(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(AudioObjectSetPropertyData(live, &rate, 0, nullptr, 8, &other), 0); // pending when the reset comes

    sim::loadDefaultMachine();
    // The old id belonged to the machine that is gone. It must be replaced before control() is
    // used, since that searches under this member.
    live = sim::deviceId(kLiveUid);
    ASSERT_NE(live, 0u);
    EXPECT_EQ(get<Float32>(control(kAudioVolumeControlClassID), level), 1.0f);
    EXPECT_EQ(get<UInt32>(control(kAudioMuteControlClassID), muted), 0u);
    EXPECT_EQ(get<Float64>(live, rate), 48000.0);
    EXPECT_EQ(get<UInt32>(live, at(fcc("goin"))), 0u);
    // An empty ring: what the last machine played does not come back.
    SineClient fresh;
    fresh.heard.reserve(8 * 512 * 2);
    ASSERT_EQ(AudioDeviceCreateIOProcID(live, playAndListen, &fresh, &id), 0);
    ASSERT_EQ(AudioDeviceStart(live, id), 0);
    // Again 2048 frames, the length of the delay. The fresh client plays too, but its own sound
    // cannot return within them.
    ASSERT_TRUE(sim::runCycles(live, 512, 4));
    EXPECT_TRUE(std::all_of(fresh.heard.begin(), fresh.heard.end(), [](float s) { return s == 0.0f; }));
    // all_of also holds for an empty list, so the count proves that there was something to check.
    EXPECT_EQ(fresh.heard.size(), 4u * 512 * 2);
}

// Loads one machine after another, so each row also shows that the device of the row before does
// not linger. The last part points the driver's bundle at a path that does not exist.
TEST_F(HostedLiveDevice, MachinesHostTheDriverByNameAndADriverThatDoesNotLoadLeavesNoParv)
{
    struct Case {
        const char *name;
        const char *json;
        bool loads;
        bool parv;
    };
    // Loading and having the device are separate results. A machine without drivers loads and
    // simply lacks Parv, while an unknown driver makes the whole load fail.
    const Case cases[] = {
        {"hosted by name", R"({"drivers": ["ParvAudio"]})", true, true},
        {"a scripted device of the same identity", R"({"devices": [{"uid": "io.parv.live.v1", "name": "Parv"}]})",
            true, true},
        {"no driver", R"({})", true, false},
        {"an unknown driver", R"({"drivers": ["/tmp/Other.driver"]})", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(sim::loadMachineJson(c.json, error), c.loads) << error.toStdString();
        EXPECT_EQ(sim::deviceId(kLiveUid) != 0, c.parv);
    }
    sim::setHostedDriverBundle(QStringLiteral("/nonexistent/ParvAudio.driver"));
    sim::loadDefaultMachine();
    // Set back right after the load. The fixture does not restore the bundle path, so a later test
    // would otherwise look for the driver in the wrong place.
    sim::setHostedDriverBundle({});
    EXPECT_EQ(sim::deviceId(kLiveUid), 0u) << "never a silent stand-in";
    // The rest of the default machine is still there: a driver that fails to load costs its own
    // device only.
    EXPECT_NE(sim::deviceId(QStringLiteral("BuiltInSpeakerDevice")), 0u);
}

// A playing client writes each frame's number into it; a recording client checks that what returns is the
// same numbers, in order, 2048 frames later.
TEST(HostedLiveDeviceRealTime, TenSecondsOfAPlayingAndARecordingClientLoseAndReorderNothing)
{
    // This test is outside the fixture and sets the clock itself. On the real clock the device
    // calls both clients while the test sleeps.
    sim::setManualClock(false);
    sim::loadDefaultMachine();
    const AudioObjectID live = sim::deviceId(kLiveUid);
    ASSERT_NE(live, 0u);
    struct Counter {
        // The number the player writes next, or the one the recorder expects next. Each callback
        // changes its own counter, and the test reads them after both clients have stopped.
        std::uint64_t next = 0;
        std::atomic<std::uint64_t> checked{0}, wrong{0}, started{0};
        // Turns true at the first sample that is not zero. From then on a zero counts as an error.
        bool seen = false;
    } player, recorder;
    auto play = [](AudioObjectID, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *,
                    AudioBufferList *out, const AudioTimeStamp *, void *data) -> OSStatus {
        auto *p = static_cast<Counter *>(data);
        auto *samples = static_cast<float *>(out->mBuffers[0].mData);
        for (UInt32 f = 0; f < out->mBuffers[0].mDataByteSize / 8; ++f, ++p->next) {
            // A float holds every whole number up to 16,777,216, so the wrap at 8,000,000 keeps
            // each one exact. Ten seconds at 48 kHz are 480,000 frames and do not reach it.
            samples[2 * f] = float(p->next % 8000000 + 1); // exact in a float, never 0
            // The right channel is the left one negated, so swapped or shifted channels show up as
            // wrong.
            samples[2 * f + 1] = -samples[2 * f];
        }
        return 0;
    };
    auto record = [](AudioObjectID, const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *,
                      AudioBufferList *, const AudioTimeStamp *, void *data) -> OSStatus {
        auto *r = static_cast<Counter *>(data);
        const auto *samples = static_cast<const float *>(in->mBuffers[0].mData);
        for (UInt32 f = 0; f < in->mBuffers[0].mDataByteSize / 8; ++f) {
            const float left = samples[2 * f];
            if (left == 0.0f && !r->seen)
                continue; // before the loop-back's first frame
            // The first number heard sets the starting point. A first sample of 1 gives next = 0,
            // which the check below turns back into 1.
            if (!r->seen)
                r->next = std::uint64_t(left) - 1, r->seen = true;
            const bool right = left == float(r->next % 8000000 + 1) && samples[2 * f + 1] == -left;
            r->wrong.fetch_add(right ? 0 : 1, std::memory_order_relaxed);
            r->checked.fetch_add(1, std::memory_order_relaxed);
            // Advances after a wrong frame too, so one lost frame makes all later ones wrong
            // instead of being passed over.
            ++r->next;
        }
        return 0;
    };
    AudioDeviceIOProcID playing = nullptr, recording = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(live, play, &player, &playing), 0);
    ASSERT_EQ(AudioDeviceCreateIOProcID(live, record, &recorder, &recording), 0);
    // The recorder starts first and stops first, so it is listening when the first played frame
    // returns and the player is still ahead when it ends.
    ASSERT_EQ(AudioDeviceStart(live, recording), 0);
    ASSERT_EQ(AudioDeviceStart(live, playing), 0);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_EQ(AudioDeviceStop(live, recording), 0);
    ASSERT_EQ(AudioDeviceStop(live, playing), 0);
    AudioDeviceDestroyIOProcID(live, playing);
    AudioDeviceDestroyIOProcID(live, recording);
    EXPECT_EQ(recorder.wrong.load(), 0u);
    EXPECT_GT(recorder.checked.load(), 9u * 48000) << "about ten seconds came back";
    // recorder.next is one past the last number that came back, so the player must have written at
    // least 2048 further frames by then.
    EXPECT_GE(player.next, recorder.next + 2048) << "what returned was played 2048 frames earlier";
    // Does what the fixture's TearDown does for the other tests: the driver does not stay loaded.
    sim::reset();
}
