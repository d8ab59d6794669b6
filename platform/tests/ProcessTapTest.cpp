/*
 * Checks what process taps capture from scripted applications and what they silence on the
 * speakers, mostly on a simulated machine with a manual clock. A test makes a tap from a
 * description, names it by UID in an aggregate device, and steps the aggregate and the speakers in
 * turn while an IO procedure records. Each source has its own frequency, 1000 or 3000 Hz for the
 * applications and 500 Hz for this process, so measuring one frequency tells who is in a
 * recording. The tap must exist before its aggregate, which is refused otherwise. The last test
 * uses the real clock to follow a process that appears and exits.
 */
#include "hal/CATapDescription.h"
#include "hal/CoreAudio.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"
#include "time/MachTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <unistd.h>

namespace sim = parv::platform::sim;

namespace {

// Two applications play tones to a 44.1 kHz speaker whose clock runs 1000 ppm fast.
const char *const Machine = R"({
  "devices": [{"uid": "spk", "sampleRate": 44100, "clockPpm": 1000, "output": {"channels": 2, "terminal": "spkr"}}],
  "defaultOutput": "spk",
  "processes": [
    {"pid": 70001, "path": "/Applications/A.app/Contents/MacOS/A",
     "audio": {"runningOutput": true, "signal": {"kind": "tone", "frequency": 1000, "amplitude": 0.5}}},
    {"pid": 70002, "path": "/Applications/B.app/Contents/MacOS/B",
     "audio": {"runningOutput": true, "device": "spk", "signal": {"kind": "tone", "frequency": 3000, "amplitude": 0.5}}}
  ]
})";

struct Captured {
    // Guards frames while the IO procedure appends to it.
    std::mutex mutex;
    std::vector<float> frames; // interleaved stereo
};

// Appends whatever the device delivers. Input that is not a single buffer with data is skipped, so
// missing cycles show up as a recording that is too short. One cycle of 441 stereo frames is 3528
// bytes, or 882 floats.
OSStatus keepInput(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *,
    AudioBufferList *, const AudioTimeStamp *, void *client)
{
    auto *c = static_cast<Captured *>(client);
    if (in && in->mNumberBuffers == 1 && in->mBuffers[0].mData) {
        const auto *f = static_cast<const float *>(in->mBuffers[0].mData);
        std::lock_guard lock(c->mutex);
        c->frames.insert(c->frames.end(), f, f + in->mBuffers[0].mDataByteSize / 4);
    }
    return 0;
}

// Amplitude of one frequency in the left channel of interleaved stereo.
double amplitudeAt(const std::vector<float> &stereo, double hz, double rate)
{
    // Correlates the left channel with a cosine and a sine of the wanted frequency. Taking both
    // parts together makes the result independent of the tone's phase. The recordings here last
    // whole periods, for example 20 cycles of 441 frames hold 200 periods of 1000 Hz, so the other
    // tones cancel out.
    double re = 0, im = 0;
    const std::size_t n = stereo.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * hz * double(i) / rate;
        re += stereo[2 * i] * std::cos(w);
        im += stereo[2 * i] * std::sin(w);
    }
    // A tone of amplitude A adds up to A * n / 2, hence the factor 2 / n. An empty recording gives
    // 0 instead of a division by zero.
    return n ? 2 * std::hypot(re, im) / double(n) : 0;
}

// The pid goes in as the 4-byte qualifier. A result of 0 means that the process has no object.
AudioObjectID processObject(std::uint32_t pid)
{
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyTranslatePIDToProcessObject,
        kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID id = 0;
    UInt32 size = 4;
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 4, &pid, &size, &id), 0);
    return id;
}

// Gives an empty string if the tap has no readable UID. The reference it receives is released
// here.
QString tapUid(AudioObjectID tap)
{
    const AudioObjectPropertyAddress a{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef uid = nullptr;
    UInt32 size = sizeof uid;
    if (AudioObjectGetPropertyData(tap, &a, 0, nullptr, &size, &uid) != 0 || !uid)
        return {};
    char text[128] = {};
    CFStringGetCString(uid, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(uid);
    return QString::fromUtf8(text);
}

// Builds the description {uid, name, taps: [{uid: the tap's}]} and creates the device from it. The
// aggregate knows the tap only by that UID.
AudioObjectID tapAggregate(AudioObjectID tap, const char *uid)
{
    // With null callbacks a Core Foundation container does not retain what is put in it, so every
    // part has to stay alive until the device has been created. After that each one is released
    // once.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFMutableDictionaryRef entry = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFStringRef tapText = CFStringCreateWithCString(nullptr, tapUid(tap).toUtf8().constData(), kCFStringEncodingUTF8);
    CFDictionarySetValue(entry, CFSTR("uid"), tapText);
    CFMutableArrayRef taps = CFArrayCreateMutable(nullptr, 0, nullptr);
    CFArrayAppendValue(taps, entry);
    CFDictionarySetValue(d, CFSTR("uid"), CFSTR(uid));
    CFDictionarySetValue(d, CFSTR("name"), CFSTR("capture"));
    CFDictionarySetValue(d, CFSTR("taps"), taps);
    AudioObjectID id = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(d, &id), 0);
    for (CFTypeRef o : {CFTypeRef(d), CFTypeRef(entry), CFTypeRef(tapText), CFTypeRef(taps)})
        CFRelease(o);
    return id;
}

class ProcessTaps : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::setManualClock(true); // before the machine, so no device thread plays the tones meanwhile
        QString error;
        ASSERT_TRUE(sim::loadMachineJson(Machine, error)) << error.toStdString();
        speakers = sim::deviceId(QStringLiteral("spk"));
        a = processObject(70001);
        b = processObject(70002);
        // Both applications need an object of their own, or the tests could not tap one and leave
        // the other alone.
        ASSERT_TRUE(a && b && a != b);
    }
    // Faults and the clock belong to the simulator and not to the fixture, so they would carry
    // over into the next test.
    void TearDown() override
    {
        sim::clearFaults();
        sim::setManualClock(false);
        sim::loadDefaultMachine();
    }

    // Takes over the caller's reference and releases it, so the description must not be used
    // afterwards. Anything needed from it, such as the UUID, is read beforehand. Each tap made
    // here is private and mutes what it taps while it is being read.
    AudioObjectID makeTap(CATapDescription *d)
    {
        d->setMuteBehavior(CATapMutedWhenTapped);
        d->setPrivate(true);
        AudioObjectID tap = 0;
        EXPECT_EQ(AudioHardwareCreateProcessTap(d, &tap), 0);
        d->release();
        return tap;
    }

    // What the aggregate's input delivers over n cycles while an IO procedure reads it, and what the
    // speakers played meanwhile.
    void readFor(AudioObjectID aggregate, unsigned cycles, std::vector<float> &tapped, std::vector<float> &played)
    {
        Captured captured;
        AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(aggregate, keepInput, &captured, &proc), 0);
        ASSERT_EQ(AudioDeviceStart(aggregate, proc), 0);
        // Throws away what the speakers had recorded so far, so played covers just the cycles
        // below.
        sim::takeRecorded(speakers);
        for (unsigned i = 0; i < cycles; ++i) {
            // 441 frames are 10 ms at 44.1 kHz, so 100 turns make one second. Stepping both
            // devices in each turn lets the mute act on the speakers while the tap has a reader.
            sim::runCycle(aggregate, 441);
            sim::runCycle(speakers, 441);
        }
        // Taken before the procedure stops, because the mute ends when the tap is no longer read.
        played = sim::takeRecorded(speakers);
        AudioDeviceStop(aggregate, proc);
        AudioDeviceDestroyIOProcID(aggregate, proc);
        // The procedure is stopped and destroyed by now, so nothing else touches the frames and
        // the mutex is not needed.
        tapped = captured.frames;
    }

    AudioObjectID speakers = 0, a = 0, b = 0;
};

TEST_F(ProcessTaps, AMixdownTapHearsItsProcessAndMutesItOnItsDeviceOnlyWhileRead)
{
    CATapDescription *d = CATapDescription::initStereoMixdownOfProcesses({a});
    // Copied first, since makeTap() releases the description.
    const QString uuid = d->UUID();
    const AudioObjectID tap = makeTap(d);
    ASSERT_NE(tap, 0u);
    EXPECT_EQ(tapUid(tap), uuid);

    // The description reads back retained, as an 8-byte reference to the tap's own copy.
    const AudioObjectPropertyAddress desc{kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal, 0};
    CFTypeRef ref = nullptr;
    UInt32 size = 8;
    ASSERT_EQ(AudioObjectGetPropertyData(tap, &desc, 0, nullptr, &size, &ref), 0);
    ASSERT_EQ(size, 8u);
    CATapDescription *read = CATapDescription::fromReference(ref);
    ASSERT_NE(read, nullptr);
    // The description read back must carry what the tap was made with, including the mute
    // behaviour that makeTap() set.
    EXPECT_EQ(read->processes(), std::vector<AudioObjectID>{a});
    EXPECT_EQ(read->muteBehavior(), CATapMutedWhenTapped);
    EXPECT_TRUE(read->isMixdown());
    EXPECT_FALSE(read->isExclusive());
    read->release();

    const AudioObjectID aggregate = tapAggregate(tap, "io.test.capture");
    ASSERT_NE(aggregate, 0u);
    // One stereo input at the tapped device's nominal rate.
    const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    Float64 nominal = 0;
    size = 8;
    ASSERT_EQ(AudioObjectGetPropertyData(aggregate, &rate, 0, nullptr, &size, &nominal), 0);
    EXPECT_EQ(nominal, 44100.0);

    std::vector<float> tapped, played;
    readFor(aggregate, 100, tapped, played);
    // 100 cycles of 441 stereo frames: 88200 samples, with no cycle lost.
    ASSERT_EQ(tapped.size(), 100u * 441 * 2);
    EXPECT_NEAR(amplitudeAt(tapped, 1000, 44100), 0.5, 0.02);
    EXPECT_LT(amplitudeAt(tapped, 3000, 44100), 0.01);
    EXPECT_LT(amplitudeAt(played, 1000, 44100), 0.01) << "muted on its device while the tap is read";
    EXPECT_NEAR(amplitudeAt(played, 3000, 44100), 0.5, 0.02);

    // No reader: the application is heard again.
    for (int i = 0; i < 100; ++i)
        sim::runCycle(speakers, 441);
    // readFor() emptied the speakers' recording, so this holds only the 100 cycles just run.
    EXPECT_NEAR(amplitudeAt(sim::takeRecorded(speakers), 1000, 44100), 0.5, 0.02);

    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(aggregate), 0);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
    // The first call has removed the tap, so its id no longer names an object.
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);
}

// The counterpart of the mixdown: the tap is tied to a device and names who is left out. The
// tapped application is then the one that is muted, and the excluded one stays audible. Exchanging
// the exclusions must exchange both results.
TEST_F(ProcessTaps, AnExcludingTapHearsEveryOtherProcessOfItsDeviceAndFollowsANewDescription)
{
    const AudioObjectID tap = makeTap(CATapDescription::initExcludingProcesses({a}, QStringLiteral("spk"), 0));
    const AudioObjectID aggregate = tapAggregate(tap, "io.test.system");
    std::vector<float> tapped, played;
    readFor(aggregate, 50, tapped, played);
    EXPECT_LT(amplitudeAt(tapped, 1000, 44100), 0.01);
    EXPECT_NEAR(amplitudeAt(tapped, 3000, 44100), 0.5, 0.02);
    EXPECT_NEAR(amplitudeAt(played, 1000, 44100), 0.5, 0.02) << "an excluded process is not muted";
    EXPECT_LT(amplitudeAt(played, 3000, 44100), 0.01);

    // Exclusions change in place: the tap keeps its UID.
    const QString uid = tapUid(tap);
    CATapDescription *next = CATapDescription::initExcludingProcesses({b}, QStringLiteral("spk"), 0);
    const AudioObjectPropertyAddress desc{kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal, 0};
    Boolean settable = 0;
    ASSERT_EQ(AudioObjectIsPropertySettable(tap, &desc, &settable), 0);
    EXPECT_TRUE(settable);
    // The property's value is the 8-byte reference itself. The tap keeps its own copy, so the new
    // description can be released once it is set.
    CFTypeRef ref = next->reference();
    ASSERT_EQ(AudioObjectSetPropertyData(tap, &desc, 0, nullptr, 8, &ref), 0);
    next->release();
    // The same aggregate is read again without being rebuilt, so the tap must apply the new
    // exclusions by itself.
    readFor(aggregate, 50, tapped, played);
    EXPECT_NEAR(amplitudeAt(tapped, 1000, 44100), 0.5, 0.02);
    EXPECT_LT(amplitudeAt(tapped, 3000, 44100), 0.01);
    EXPECT_EQ(tapUid(tap), uid);
    AudioHardwareDestroyAggregateDevice(aggregate);
    AudioHardwareDestroyProcessTap(tap);
}

TEST_F(ProcessTaps, PermissionFaultsAndAStoppedProcessShapeWhatATapGives)
{
    sim::setCapturePermission(sim::CapturePermission::Denied);
    CATapDescription *d = CATapDescription::initStereoMixdownOfProcesses({a});
    // Starts as a value that is no result, so the check for 0 proves that the refused call cleared
    // it.
    AudioObjectID tap = 1234;
    EXPECT_EQ(AudioHardwareCreateProcessTap(d, &tap), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(tap, 0u);

    sim::setCapturePermission(sim::CapturePermission::Granted);
    sim::injectFault({sim::Call::CreateTap, sim::AnyObject, kAudioObjectPropertySelectorWildcard,
        kAudioObjectPropertyScopeWildcard, 1, kAudioHardwareUnspecifiedError});
    EXPECT_EQ(AudioHardwareCreateProcessTap(d, &tap), kAudioHardwareUnspecifiedError);
    // The injected fault is used up by the one failed call, and the same description now gives a
    // tap. That is why it is released only after this attempt.
    ASSERT_EQ(AudioHardwareCreateProcessTap(d, &tap), 0);
    d->release();
    sim::injectFault({sim::Call::DestroyTap, tap, kAudioObjectPropertySelectorWildcard,
        kAudioObjectPropertyScopeWildcard, 1, kAudioHardwareIllegalOperationError});
    // The destruction fails, so the tap lives on, and the aggregate further down is built on it.
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), kAudioHardwareIllegalOperationError);

    // An aggregate naming a tap that does not exist is refused.
    CFMutableDictionaryRef bad = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFMutableDictionaryRef entry = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFDictionarySetValue(entry, CFSTR("uid"), CFSTR("no-such-tap"));
    CFMutableArrayRef taps = CFArrayCreateMutable(nullptr, 0, nullptr);
    CFArrayAppendValue(taps, entry);
    CFDictionarySetValue(bad, CFSTR("uid"), CFSTR("io.test.bad"));
    CFDictionarySetValue(bad, CFSTR("taps"), taps);
    AudioObjectID none = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(bad, &none), kAudioHardwareBadObjectError);
    for (CFTypeRef o : {CFTypeRef(bad), CFTypeRef(entry), CFTypeRef(taps)})
        CFRelease(o);

    const AudioObjectID aggregate = tapAggregate(tap, "io.test.capture");
    std::vector<float> tapped, played;
    // Unlike Denied, this lets the tap exist and be read but replaces the sound with zeros. The
    // limit of 1e-6 is far below the 0.01 allowed for a tone that is merely absent from a mix.
    sim::setCapturePermission(sim::CapturePermission::Silent);
    readFor(aggregate, 20, tapped, played);
    EXPECT_LT(amplitudeAt(tapped, 1000, 44100), 1e-6) << "silent permission delivers zeros";
    sim::setCapturePermission(sim::CapturePermission::Granted);
    sim::setRunningOutput(a, false);
    readFor(aggregate, 20, tapped, played);
    EXPECT_LT(amplitudeAt(tapped, 1000, 44100), 1e-6) << "a process that stopped output plays nothing";
    sim::setRunningOutput(a, true);
    // The same tap and aggregate carry sound again once the process resumes its output. Nothing
    // has to be created anew.
    readFor(aggregate, 20, tapped, played);
    EXPECT_NEAR(amplitudeAt(tapped, 1000, 44100), 0.5, 0.02);
}

TEST_F(ProcessTaps, ADeviceClockRunsFastByItsPpmAndATapAggregateTakesItsDrift)
{
    const AudioObjectID tap = makeTap(CATapDescription::initStereoMixdownOfProcesses({a}));
    const AudioObjectID aggregate = tapAggregate(tap, "io.test.capture");
    Captured captured;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(aggregate, keepInput, &captured, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(aggregate, proc), 0);
    // With the manual clock the time advances with the cycles, so the difference is the simulated
    // length of the run and not how long the test took.
    const std::uint64_t before = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    sim::runCycles(aggregate, 441, 1000); // 441000 frames: 10 s at 44.1 kHz, 1000 ppm less on this clock
    const double seconds = double(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - before) * 1e-9;
    // A clock 1000 ppm fast plays the ten seconds' worth of frames in 10 / 1.001 = 9.990 s. The
    // tolerance of 0.1 ms is a hundredth of that 10 ms gap, so a clock without the drift would
    // fail.
    EXPECT_NEAR(seconds, 10.0 / 1.001, 1e-4);
    AudioDeviceStop(aggregate, proc);
    AudioDeviceDestroyIOProcID(aggregate, proc);
}


// A machine's process may script its life: it appears after startAfterMs and exits exitAfterMs later, its

// What this process's IO procedures play to a device is what its own process object plays there: a system
// tap that forgot to exclude it hears the engine's own mix.
OSStatus playTone(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *,
    AudioBufferList *out, const AudioTimeStamp *, void *client)
{
    // The phase is kept by the caller, so the tone runs on smoothly from one buffer to the next.
    auto *phase = static_cast<double *>(client);
    if (!out || out->mNumberBuffers != 1 || !out->mBuffers[0].mData)
        return 0;
    auto *f = static_cast<float *>(out->mBuffers[0].mData);
    for (UInt32 i = 0; i < out->mBuffers[0].mDataByteSize / 8; ++i, *phase += 2 * M_PI * 500 / 44100)
        f[2 * i] = f[2 * i + 1] = float(0.5 * std::sin(*phase));
    return 0;
}

// Plays a 500 Hz tone to the speakers from this process and reads a system tap twice, once with
// this process among the exclusions and once without.
TEST_F(ProcessTaps, ASystemTapHearsThisProcessUnlessItIsExcluded)
{
    double phase = 0;
    AudioDeviceIOProcID player = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(speakers, playTone, &phase, &player), 0);
    ASSERT_EQ(AudioDeviceStart(speakers, player), 0);
    // Looked up after the start, because it is playing through an IO procedure that gives this
    // process its object.
    const AudioObjectID own = processObject(std::uint32_t(::getpid()));
    ASSERT_NE(own, 0u) << "a process that started an IO procedure has a process object";
    for (const bool excluded : {false, true}) {
        SCOPED_TRACE(excluded ? "excluded" : "forgotten");
        // Both applications are left out in either pass, so this process is the one source whose
        // exclusion changes.
        std::vector<AudioObjectID> skip{a, b};
        if (excluded)
            skip.push_back(own);
        const AudioObjectID tap = makeTap(CATapDescription::initExcludingProcesses(skip, QStringLiteral("spk"), 0));
        const AudioObjectID aggregate = tapAggregate(tap, "io.test.system");
        std::vector<float> tapped, played;
        readFor(aggregate, 50, tapped, played);
        EXPECT_NEAR(amplitudeAt(played, 500, 44100), 0.5, 0.02) << "the speakers play it either way";
        if (excluded)
            EXPECT_LT(amplitudeAt(tapped, 500, 44100), 0.01);
        else
            EXPECT_NEAR(amplitudeAt(tapped, 500, 44100), 0.5, 0.05);
        // Both are removed at the end of each pass, since the next one creates an aggregate with
        // the same UID.
        AudioHardwareDestroyAggregateDevice(aggregate);
        AudioHardwareDestroyProcessTap(tap);
    }
    AudioDeviceStop(speakers, player);
    AudioDeviceDestroyIOProcID(speakers, player);
}

// process object with it.
TEST(ProcessLives, AScriptedProcessStartsAndExitsOnTheRealClock)
{
    QString error;
    ASSERT_TRUE(sim::loadMachineJson(R"({"processes": [
        {"pid": 70101, "path": "/Applications/C.app/Contents/MacOS/C", "startAfterMs": 200, "exitAfterMs": 300,
         "audio": {"runningOutput": true}}]})",
        error))
        << error.toStdString();
    // The status is ignored: no object for the pid leaves the id at 0, which is what the test
    // looks for before the start and after the exit.
    const auto object = [] {
        const AudioObjectPropertyAddress a{kAudioHardwarePropertyTranslatePIDToProcessObject,
            kAudioObjectPropertyScopeGlobal, 0};
        AudioObjectID id = 0;
        UInt32 size = 4, pid = 70101;
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 4, &pid, &size, &id);
        return id;
    };
    EXPECT_EQ(object(), 0u) << "not started yet";
    // Polls every 5 ms for at most ten seconds, so a slow machine delays the test without failing
    // it. The condition is evaluated once more at the end, and that answer counts.
    const auto until = [](auto condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    };
    ASSERT_TRUE(until([&] { return object() != 0; })) << "started";
    // The process lives for 300 ms after it appears. Polling every 5 ms is fine enough to see it
    // in between.
    ASSERT_TRUE(until([&] { return object() == 0; })) << "exited";
    // There is no fixture here to do it, so the test puts the default machine back itself.
    sim::loadDefaultMachine();
}

} // namespace
