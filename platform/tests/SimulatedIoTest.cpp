/*
 * Runs IO procedures on simulated audio devices and checks the samples, time stamps and threads
 * they see. The usual path is to describe a device, add it, create and start a procedure on it,
 * run cycles, and take back what was played. The fixture starts from an empty machine under the
 * manual clock, where a cycle runs only when the test asks for it. Tests about device threads
 * switch to the real-time clock, so what their procedures share with the test is atomic or locked.
 * The last test does without the fixture and checks on which thread property listeners run.
 */
#include "hal/CoreAudio.h"
#include "sim/DeviceEndpoint.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"
#include "time/MachTime.h"

#include <gtest/gtest.h>
#include <parv/testing/RealtimeGuard.h>

#include <QFile>
#include <QTemporaryDir>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <unistd.h>

namespace sim = parv::platform::sim;

namespace {

// Copies every input buffer into the output buffer of the same index; counts calls and null buffers.
struct Echo {
    // The counters are atomic because under the real-time clock the procedure runs on a device
    // thread while the test reads them.
    std::atomic<int> calls{0};
    std::atomic<int> nullInputs{0};
    std::atomic<std::uint64_t> lastHostTime{0};
};

// Copies bytes without converting them, so it needs input and output streams of the same sample
// format and layout, as duplexDevice builds them. The client pointer must be an Echo that outlives
// the cycles.
OSStatus echo(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *in, const AudioTimeStamp *inTime,
    AudioBufferList *out, const AudioTimeStamp *, void *client)
{
    auto *e = static_cast<Echo *>(client);
    ++e->calls;
    if (inTime)
        e->lastHostTime = inTime->mHostTime;
    // The list pointer is tested in the loop condition, so a cycle without input copies nothing
    // and is still counted as a call.
    for (UInt32 i = 0; in && i < in->mNumberBuffers; ++i) {
        // A stream that is switched off keeps its place in the list but has no data. Counting it
        // and going on keeps the later buffers paired by index.
        if (!in->mBuffers[i].mData) {
            ++e->nullInputs;
            continue;
        }
        // An input with no output of the same index is dropped, and the smaller of the two sizes
        // limits the copy so neither buffer is overrun.
        if (out && i < out->mNumberBuffers && out->mBuffers[i].mData)
            std::memcpy(out->mBuffers[i].mData, in->mBuffers[i].mData,
                std::min(in->mBuffers[i].mDataByteSize, out->mBuffers[i].mDataByteSize));
    }
    return 0;
}

// Describes a device with the same stereo stream in both directions, so that echo can pass the
// bytes on unchanged. Its input plays a tone of amplitude 0.5; 1000 Hz at 48000 frames per second
// repeats every 48 frames.
sim::DeviceSpec duplexDevice(sim::SampleFormat format, bool bigEndian, bool nonInterleaved)
{
    sim::DeviceSpec spec;
    spec.uid = QStringLiteral("duplex");
    spec.sampleRate = 48000;
    sim::StreamSpec stream{2, kAudioStreamTerminalTypeLine, format, bigEndian, nonInterleaved};
    spec.input.streams = {stream};
    spec.output.streams = {stream};
    spec.signal.kind = sim::InputSignal::Kind::Tone;
    spec.signal.frequency = 1000;
    spec.signal.amplitude = 0.5;
    return spec;
}

// Gives each test a machine without devices and a clock that moves only on request. Teardown
// returns to the real-time clock and the default machine, so later tests do not inherit either
// change.
class SimulatedIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::reset();
        sim::setManualClock(true);
    }
    void TearDown() override
    {
        sim::setProcedureWrapper({});
        sim::setManualClock(false);
        sim::loadDefaultMachine();
    }
};

TEST_F(SimulatedIo, EveryContainerCarriesAToneFromInputToOutput)
{
    struct Row {
        sim::SampleFormat format;
        bool bigEndian, nonInterleaved;
        double tolerance;
    };
    // The last column is the error the container allows. A 16-bit sample may be off by one step,
    // 1/32767 or about 0.00003; the wider integers get 0.000001, which is several steps of a
    // 24-bit sample.
    const Row rows[] = {
        {sim::SampleFormat::Float32, false, false, 1e-7}, {sim::SampleFormat::Float64, true, false, 1e-7},
        {sim::SampleFormat::Int16, false, false, 1.0 / 32767}, {sim::SampleFormat::Int16, true, true, 1.0 / 32767},
        {sim::SampleFormat::Int24, false, false, 1e-6}, {sim::SampleFormat::Int24, true, false, 1e-6},
        {sim::SampleFormat::Int24High, false, false, 1e-6}, {sim::SampleFormat::Int24Low, true, true, 1e-6},
        {sim::SampleFormat::Int32, false, false, 1e-6},
    };
    for (const Row &row : rows) {
        // Packs the row into one number for the failure message: the format times 4, plus 2 for
        // big-endian, plus 1 for non-interleaved. A remainder of 3 when divided by 4 means both
        // flags are set.
        SCOPED_TRACE(int(row.format) * 4 + row.bigEndian * 2 + row.nonInterleaved);
        // All rows use the same UID, so the device of the previous row is removed first.
        sim::reset();
        const AudioObjectID device = sim::addDevice(duplexDevice(row.format, row.bigEndian, row.nonInterleaved));
        Echo e;
        AudioDeviceIOProcID id = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(device, echo, &e, &id), 0);
        ASSERT_EQ(AudioDeviceStart(device, id), 0);
        ASSERT_TRUE(sim::runCycles(device, 480, 2));
        const std::vector<float> played = sim::takeRecorded(device);
        // What was played comes back as interleaved floats whatever the container: 2 cycles of 480
        // frames with 2 channels make 1920 values.
        ASSERT_EQ(played.size(), 960u * 2);
        for (std::size_t f = 0; f < 960; ++f) {
            // At frame 12, a quarter of the 48-frame period, this gives 0.5 times the sine of a
            // quarter turn, which is 0.5. Both channels must carry the same tone.
            const double expected = 0.5 * std::sin(2 * M_PI * 1000.0 * double(f) / 48000.0);
            ASSERT_NEAR(played[f * 2], expected, row.tolerance) << f;
            ASSERT_NEAR(played[f * 2 + 1], expected, row.tolerance) << f;
        }
        // The procedure is still started here; destroying it does not need a stop first.
        EXPECT_EQ(AudioDeviceDestroyIOProcID(device, id), 0);
    }
}

TEST_F(SimulatedIo, StreamUsageTurnsABufferOffAndReadsBack)
{
    sim::DeviceSpec spec = duplexDevice(sim::SampleFormat::Float32, false, false);
    // A second, mono input with no output to match. It gives the device a stream that can be
    // switched off without touching the first one.
    spec.input.streams.push_back({1, kAudioStreamTerminalTypeLine});
    const AudioObjectID device = sim::addDevice(spec);
    Echo e;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, echo, &e, &id), 0);

    const AudioObjectPropertyAddress where{kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeInput, 0};
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(device, &where, 0, nullptr, &size), 0);
    // 8 bytes for the procedure pointer, 4 for the count and 4 for each of the two flags make 20.
    EXPECT_EQ(size, 8u + 4 + 2 * 4);
    // The struct ends in an array of flags, so it is laid over raw storage: 64-bit elements give
    // the alignment its pointer needs, and 32 bytes cover the 20 used.
    std::uint64_t storage[4] = {};
    auto *usage = reinterpret_cast<AudioHardwareIOProcStreamUsage *>(storage);
    // Usage is kept for each procedure, so this field selects whose flags the call is about.
    usage->mIOProc = reinterpret_cast<void *>(id);
    usage->mNumberStreams = 2;
    usage->mStreamIsOn[0] = 1;
    usage->mStreamIsOn[1] = 0;
    ASSERT_EQ(AudioObjectSetPropertyData(device, &where, 0, nullptr, size, usage), 0);
    // Wiped so that the flags checked below must come from the device and not from what was
    // written above. The procedure has to be filled in again because the read uses it as input.
    std::memset(storage, 0, sizeof storage);
    usage->mIOProc = reinterpret_cast<void *>(id);
    ASSERT_EQ(AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, usage), 0);
    EXPECT_EQ(usage->mNumberStreams, 2u);
    EXPECT_EQ(usage->mStreamIsOn[0], 1u);
    EXPECT_EQ(usage->mStreamIsOn[1], 0u);

    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    UInt32 running = 0, four = 4;
    const auto gone = sim::global(kAudioDevicePropertyDeviceIsRunningSomewhere);
    ASSERT_EQ(AudioObjectGetPropertyData(device, &gone, 0, nullptr, &four, &running), 0);
    EXPECT_EQ(running, 1u);
    ASSERT_TRUE(sim::runCycle(device, 64));
    // One cycle ran with one stream off, so exactly one buffer arrived without data while the
    // procedure was still called.
    EXPECT_EQ(e.nullInputs.load(), 1);
    EXPECT_EQ(e.calls.load(), 1);
    ASSERT_EQ(AudioDeviceStop(device, id), 0);
    // With no started procedure there is nothing to run, and the call says so by returning false.
    EXPECT_FALSE(sim::runCycle(device, 64)) << "a stopped procedure is not called";
    ASSERT_EQ(AudioObjectGetPropertyData(device, &gone, 0, nullptr, &four, &running), 0);
    EXPECT_EQ(running, 0u);
}

TEST_F(SimulatedIo, BufferSizeIsSettableOnlyWithinItsRangeAndStreamConfigurationFollowsFormats)
{
    sim::DeviceSpec spec = duplexDevice(sim::SampleFormat::Int24, false, true);
    // The lower bound is deliberately not a whole number; 4096 lies above the range and is
    // refused, 128 lies within it and is accepted.
    spec.bufferRange = {14.5, 2048};
    const AudioObjectID device = sim::addDevice(spec);
    const auto fsiz = sim::global(kAudioDevicePropertyBufferFrameSize);
    UInt32 frames = 4096;
    EXPECT_EQ(AudioObjectSetPropertyData(device, &fsiz, 0, nullptr, 4, &frames), kAudioHardwareIllegalOperationError);
    frames = 128;
    EXPECT_EQ(AudioObjectSetPropertyData(device, &fsiz, 0, nullptr, 4, &frames), 0);
    EXPECT_EQ(sim::u32(device, fsiz), 128u);
    // The owner is a process ID and needs a signed type: -1 means that no process holds the device
    // for itself.
    std::int32_t hog = 0;
    UInt32 size = 4;
    const auto oink = sim::global(kAudioDevicePropertyHogMode);
    ASSERT_EQ(AudioObjectGetPropertyData(device, &oink, 0, nullptr, &size, &hog), 0);
    EXPECT_EQ(hog, -1);

    const AudioObjectPropertyAddress slay{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0};
    // 64 bytes leave more room than needed, so the size that comes back shows what was really
    // written: 8 for the header and 16 for each of two buffers, 40 in all.
    std::uint64_t storage[8] = {};
    size = sizeof storage;
    ASSERT_EQ(AudioObjectGetPropertyData(device, &slay, 0, nullptr, &size, storage), 0);
    const auto *list = reinterpret_cast<const AudioBufferList *>(storage);
    ASSERT_EQ(list->mNumberBuffers, 2u) << "a non-interleaved stereo stream is two buffers";
    EXPECT_EQ(list->mBuffers[0].mNumberChannels, 1u);
    EXPECT_EQ(size, 8u + 2 * 16);
}

TEST_F(SimulatedIo, MachinesWithABadFormatOrAnUnreadableWavAreRefusedWithTheirReason)
{
    QString error;
    // The reason has to name the offending value, so whoever wrote the machine description can
    // find it.
    EXPECT_FALSE(sim::loadMachineJson(R"({"devices":[{"uid":"a","output":{"channels":2,"format":"Int12"}}]})", error));
    EXPECT_TRUE(error.contains(QStringLiteral("Int12"))) << error.toStdString();
    error.clear();
    // The sound file is checked while the machine loads, so a bad path shows up here and not as a
    // silent input in a later cycle.
    EXPECT_FALSE(sim::loadMachineJson(
        R"({"devices":[{"uid":"a","input":{"channels":1,"signal":{"kind":"wav","path":"/nonexistent.wav"}}}]})", error));
    EXPECT_TRUE(error.contains(QStringLiteral("/nonexistent.wav"))) << error.toStdString();
    EXPECT_EQ(sim::deviceId(QStringLiteral("a")), 0u) << "a refused machine is empty";
    // A device can be described with an input alone and no name. The buffer size given here
    // becomes the value the HAL property reports.
    EXPECT_TRUE(sim::loadMachineJson(
        R"({"devices":[{"uid":"a","bufferFrames":256,"input":{"streams":[{"channels":2,"format":"Int24High","bigEndian":true}]}}]})",
        error));
    const AudioObjectID device = sim::deviceId(QStringLiteral("a"));
    EXPECT_EQ(sim::u32(device, sim::global(kAudioDevicePropertyBufferFrameSize)), 256u);
}

TEST_F(SimulatedIo, WavSignalLoopsAndTheLiveStandInReturnsWhatWasPlayed)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ramp.wav"));
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    ASSERT_TRUE(file);
    // Four frames are fewer than the six the cycle asks for, so the signal has to start again:
    // frames 4 and 5 are 0.1 and 0.2.
    const float ramp[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    sf_writef_float(file, ramp, 4);
    // Closed before the device is added, because the WAV header is complete only then.
    sf_close(file);

    sim::DeviceSpec spec = duplexDevice(sim::SampleFormat::Float32, false, false);
    spec.signal.kind = sim::InputSignal::Kind::Wav;
    spec.signal.path = path;
    const AudioObjectID device = sim::addDevice(spec);
    Echo e;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, echo, &e, &id), 0);
    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    ASSERT_TRUE(sim::runCycle(device, 6));
    const std::vector<float> played = sim::takeRecorded(device);
    const float expected[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.1f, 0.2f};
    for (int f = 0; f < 6; ++f)
        EXPECT_FLOAT_EQ(played[f * 2 + 1], expected[f]) << "mono file, both channels";

    // Replaces the machine together with the device still started on it, so the same variables can
    // be used for a procedure on the live device.
    sim::loadDefaultMachine();
    const AudioObjectID live = sim::deviceId(QStringLiteral("io.parv.live.v1"));
    ASSERT_EQ(AudioDeviceCreateIOProcID(live, echo, &e, &id), 0);
    ASSERT_EQ(AudioDeviceStart(live, id), 0);
    ASSERT_TRUE(sim::runCycle(live, 4)); // silence in, silence out
    sim::takeRecorded(live);
}

TEST_F(SimulatedIo, RealTimeClockRunsStartedDevicesAndRecordsIntoAFileButNotThroughASymlink)
{
    // Under this clock a started device runs its cycles on a thread of its own, so the test only
    // sleeps and looks at the result.
    sim::setManualClock(false);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.wav"));
    const QString link = dir.filePath(QStringLiteral("link.wav"));
    // The link points to a file that does not exist yet, so finding that file afterwards would
    // prove that a recording went through the link.
    ASSERT_EQ(::symlink(dir.filePath(QStringLiteral("target.wav")).toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
    sim::DeviceSpec spec = duplexDevice(sim::SampleFormat::Int16, false, false);
    spec.recordPath = path;
    // 240 frames at 48000 per second make a period of 5 ms.
    spec.bufferFrames = 240;
    const AudioObjectID device = sim::addDevice(spec);
    // The description is used again for a second device that differs only in its UID and in
    // recording to the link.
    spec.uid = QStringLiteral("linked");
    spec.recordPath = link;
    const AudioObjectID linked = sim::addDevice(spec);
    Echo e, f;
    AudioDeviceIOProcID id = nullptr, other = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, echo, &e, &id), 0);
    ASSERT_EQ(AudioDeviceCreateIOProcID(linked, echo, &f, &other), 0);
    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    ASSERT_EQ(AudioDeviceStart(linked, other), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(AudioDeviceStop(device, id), 0);
    ASSERT_EQ(AudioDeviceStop(linked, other), 0);
    // Taken after the stop. One further call is allowed below, because a cycle may already have
    // been under way when the stop returned.
    const int calls = e.calls.load();
    EXPECT_GE(calls, 25) << "about 40 periods of 5 ms";
    EXPECT_LE(calls, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(e.calls.load(), calls + 1) << "stop ends the cycles";

    SF_INFO info{};
    SNDFILE *file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    ASSERT_TRUE(file);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    // Asks for 20 periods, or 4800 frames, fewer than the 25 calls required above, so a busy host
    // has some margin.
    EXPECT_GE(info.frames, 240 * 20);
    sf_close(file);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("target.wav")))) << "never written through a symlink";
}

// Under the real-time clock too a cycle's "now" is its deadline, whenever its thread woke: 5 ms of jitter on
// 10 ms cycles moves the wake-ups, not the stamps (read against the host clock at the wake, within 1 ms).
TEST_F(SimulatedIo, RealTimeCyclesAreStampedOnTheirDeadlines)
{
    sim::setManualClock(false);
    sim::DeviceSpec spec = duplexDevice(sim::SampleFormat::Float32, false, false);
    spec.bufferFrames = 480;
    const AudioObjectID device = sim::addDevice(spec);
    // The device thread appends while the test polls the length, so both take the mutex. Each
    // entry pairs the moment the procedure ran with the time it was told.
    struct Entries {
        std::mutex mutex;
        std::vector<std::uint64_t> at, now;
        static OSStatus proc(AudioObjectID, const AudioTimeStamp *now, const AudioBufferList *, const AudioTimeStamp *,
            AudioBufferList *, const AudioTimeStamp *, void *client)
        {
            auto *e = static_cast<Entries *>(client);
            std::lock_guard lock(e->mutex);
            e->at.push_back(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
            e->now.push_back(now->mHostTime);
            return 0;
        }
    };
    Entries entries;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, Entries::proc, &entries, &id), 0);
    // The arguments are a fixed stall and the width of the jitter, in nanoseconds. They are set
    // before the start so that the first cycle is already subject to them.
    sim::setIoTiming(device, 0, 5'000'000);
    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    // Waits at most 200 times 20 ms, or 4 s, for 30 cycles that should take about 0.3 s. The inner
    // block drops the lock before sleeping, as the device thread could not add its entries
    // otherwise.
    for (int waited = 0; waited < 200; ++waited) {
        {
            std::lock_guard lock(entries.mutex);
            if (entries.now.size() >= 30)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(AudioDeviceStop(device, id), 0);
    // Locked again although the device is stopped, because a last cycle may still be adding its
    // entry.
    std::lock_guard lock(entries.mutex);
    ASSERT_GE(entries.now.size(), 30u);
    std::int64_t widestWake = 0;
    for (std::size_t i = 1; i < 30; ++i) {
        // 480 frames at 48 kHz are 10 ms, so neighbouring stamps must lie that far apart, give or
        // take 1 ms, although the wake-ups move by up to 5 ms.
        EXPECT_NEAR(double(entries.now[i] - entries.now[i - 1]), 10e6, 1e6) << i;
        EXPECT_LE(entries.now[i], entries.at[i]) << "a cycle is not due after its thread woke";
        // Tracks how far the gap between two wake-ups strays from a period. Waking 1 ms late and
        // then 4 ms late gives a gap of 13 ms, which is 3 ms off. The difference is made signed
        // first because a gap may also be too short.
        widestWake = std::max(widestWake, std::abs(std::int64_t(entries.at[i] - entries.at[i - 1]) - 10'000'000));
    }
    EXPECT_GT(widestWake, 1'000'000) << "the jitter moved the wake-ups";
}

// Whether a thread of the process carries this name (as /proc lists it).
bool threadNamed(const std::string &name)
{
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread can end between the listing and this read; the line then cannot be read and the
        // entry is passed over.
        std::ifstream comm(task.path() / "comm");
        std::string listed;
        if (std::getline(comm, listed) && listed == name)
            return true;
    }
    return false;
}

// A device thread asleep through a machine load wakes to a device of the same id that is not its own: it
// ends without running a cycle of it, here one started under the manual clock, where nothing runs by itself.
TEST_F(SimulatedIo, AThreadAsleepThroughAMachineLoadRunsNoCycleOfTheNewDevice)
{
    sim::setManualClock(false);
    sim::DeviceSpec spec = duplexDevice(sim::SampleFormat::Float32, false, false);
    // The device name becomes part of its thread's name. The result, parv-io:reload, has 14
    // characters and fits the 15 that Linux keeps.
    spec.name = QStringLiteral("reload");
    const AudioObjectID device = sim::addDevice(spec);
    struct FirstCycle {
        AudioObjectID device = 0;
        std::atomic<int> calls{0};
        // The thread's next sleep lasts well beyond the load below.
        static OSStatus proc(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *,
            AudioBufferList *, const AudioTimeStamp *, void *client)
        {
            auto *f = static_cast<FirstCycle *>(client);
            // fetch_add returns the count before the call, so only the first cycle sets the 300 ms
            // stall. Doing it inside the procedure puts it in force before the thread goes to
            // sleep again.
            if (f->calls.fetch_add(1) == 0)
                sim::setIoTiming(f->device, 300'000'000, 0);
            return 0;
        }
    };
    FirstCycle first;
    first.device = device;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, FirstCycle::proc, &first, &id), 0);
    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    // Polls for up to a second. The check after it for exactly one call holds because the stall
    // keeps the second cycle away.
    for (int waited = 0; waited < 500 && first.calls.load() == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(first.calls.load(), 1);
    ASSERT_TRUE(threadNamed("parv-io:reload"));

    // Happens while the old thread is asleep. The manual clock is set before the new device
    // starts, so the only thread that could run a cycle unasked is the old one.
    sim::reset();
    sim::setManualClock(true);
    ASSERT_EQ(sim::addDevice(spec), device) << "the new device takes the old one's id";
    Echo e;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, echo, &e, &id), 0);
    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    // Allows up to 5 s, far longer than the stall, for the old thread to wake, notice the change
    // and end. The counts are read only after that, when it can no longer add to them.
    for (int waited = 0; waited < 500 && threadNamed("parv-io:reload"); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(threadNamed("parv-io:reload")) << "the old thread ended";
    EXPECT_EQ(e.calls.load(), 0);
    EXPECT_EQ(first.calls.load(), 1);
    EXPECT_TRUE(sim::runCycle(device, 480));
    EXPECT_EQ(e.calls.load(), 1) << "the test runs the new device's cycles";
}

TEST_F(SimulatedIo, AParkedCycleHoldsItsThreadWhileStopAndDestroyReturnAtOnce)
{
    const AudioObjectID device = sim::addDevice(duplexDevice(sim::SampleFormat::Float32, false, false));
    struct Clocked {
        static OSStatus proc(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *,
            AudioBufferList *, const AudioTimeStamp *, void *client)
        {
            // Reading the clock is the point at which the simulator can hold the thread inside the
            // procedure. The counter goes up only afterwards, so 0 means the cycle is still held.
            clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
            ++*static_cast<std::atomic<int> *>(client);
            return 0;
        }
    };
    std::atomic<int> done{0};
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, Clocked::proc, &done, &id), 0);
    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    // Holds the cycle at the first clock read of the procedure.
    sim::parkIoThread(device, 1);
    // Runs on another thread because the call does not return until the parked cycle is released.
    std::thread io([&] { sim::runCycle(device, 32); });
    ASSERT_TRUE(sim::waitParked(5'000'000'000));
    EXPECT_EQ(done.load(), 0);
    // Both calls return while the procedure is still inside its cycle, and the device already
    // counts no procedure. The cycle finishes after the release, so the client data must outlive
    // the destroy call, not just the stop.
    EXPECT_EQ(AudioDeviceStop(device, id), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device, id), 0);
    EXPECT_EQ(sim::ioProcCount(device), 0u);
    sim::releaseParked();
    io.join();
    EXPECT_EQ(done.load(), 1);
}

TEST_F(SimulatedIo, ScriptedFaultsAndActionsReachTheIoCalls)
{
    const AudioObjectID device = sim::addDevice(duplexDevice(sim::SampleFormat::Float32, false, false));
    sim::Fault fault;
    // With no device or call number given, the fault hits the first start and is then used up:
    // below, the first start fails and the second returns 0.
    fault.call = sim::Call::Start;
    fault.status = kAudioHardwareNotRunningError;
    sim::injectFault(fault);
    bool acted = false;
    sim::Fault action;
    action.call = sim::Call::CreateIOProc;
    // Status 0 lets the call go through, so this fault serves only to run its action at that
    // moment.
    action.status = 0;
    // Changes the device from within the create call, as if the hardware changed at that instant;
    // the action must therefore be able to call back into the simulator.
    action.action = [&] { acted = sim::addStream(device, false, {2}) != 0; };
    sim::injectFault(action);
    Echo e;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, echo, &e, &id), 0);
    EXPECT_TRUE(acted);
    EXPECT_EQ(AudioDeviceStart(device, id), kAudioHardwareNotRunningError);
    EXPECT_EQ(AudioDeviceStart(device, id), 0);
    EXPECT_EQ(AudioDeviceCreateIOProcID(9999, echo, &e, &id), kAudioHardwareBadDeviceError);
    mach_timebase_info_data_t base{};
    ASSERT_EQ(mach_timebase_info(&base), KERN_SUCCESS);
    // A ratio of 1 to 1 means that host ticks are nanoseconds, which is why these tests compare
    // host times with nanosecond values directly.
    EXPECT_EQ(base.numer, 1u);
    EXPECT_EQ(base.denom, 1u);
    const std::uint64_t before = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    sim::advanceClock(5'000'000);
    EXPECT_EQ(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - before, 5'000'000u) << "the manual clock";
}

} // namespace

// A late cycle is late on its thread only: its "now" and input stamps keep the deadline, as the audio
// server stamps cycles from the device's time line.
TEST_F(SimulatedIo, StallAndJitterDelayManualCyclesFromTheirAbsoluteDeadlines)
{
    sim::DeviceSpec spec = duplexDevice(sim::SampleFormat::Float32, false, false);
    const AudioObjectID device = sim::addDevice(spec);
    // Needs no lock: these cycles run inside runCycles, and the test reads the entries only after
    // it returns.
    struct Entries {
        std::vector<std::uint64_t> at, now, input;
        static OSStatus proc(AudioObjectID, const AudioTimeStamp *now, const AudioBufferList *,
            const AudioTimeStamp *input, AudioBufferList *, const AudioTimeStamp *, void *client)
        {
            auto *e = static_cast<Entries *>(client);
            e->at.push_back(clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
            e->now.push_back(now->mHostTime);
            e->input.push_back(input->mHostTime);
            return 0;
        }
    };
    Entries entries;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, Entries::proc, &entries, &id), 0);
    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    constexpr std::int64_t period = 10'000'000; // 480 frames at 48 kHz
    // Runs 20 cycles with the given timing and returns how late each one entered its procedure,
    // measured from its own deadline. The entries are cleared first, since one object serves all
    // four runs.
    const auto run = [&](std::int64_t stall, std::int64_t jitter) {
        entries.at.clear();
        entries.now.clear();
        entries.input.clear();
        sim::setIoTiming(device, stall, jitter);
        const std::uint64_t start = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
        EXPECT_TRUE(sim::runCycles(device, 480, 20));
        // 20 periods of 10 ms are 200 ms whatever the delays, so lateness is never added to the
        // time line.
        EXPECT_EQ(clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - start, std::uint64_t(20 * period))
            << "the run ends on its last deadline";
        for (std::size_t i = 0; i < entries.now.size(); ++i) {
            // The stamps must follow the deadlines exactly in each run, including those where the
            // procedure entered late.
            EXPECT_EQ(entries.now[i], start + i * period) << i;
            EXPECT_EQ(entries.input[i], start + i * period) << i;
        }
        std::vector<std::int64_t> lateness;
        for (std::size_t i = 0; i < entries.at.size(); ++i)
            lateness.push_back(std::int64_t(entries.at[i] - start) - std::int64_t(i) * period);
        return lateness;
    };

    std::vector<std::int64_t> late = run(0, 0);
    EXPECT_EQ(late, std::vector<std::int64_t>(20, 0));

    late = run(15'000'000, 0); // longer than a period: the next cycle follows at once, then the deadlines hold
    ASSERT_EQ(late.size(), 20u);
    // Cycle 0 is due at 0 and enters at 15 ms. Cycle 1 is due at 10 ms but can enter only at 15,
    // so it is 5 ms late; cycle 2, due at 20 ms, is on time. The stall is spent on one cycle.
    EXPECT_EQ(late[0], 15'000'000);
    EXPECT_EQ(late[1], 5'000'000);
    EXPECT_EQ(std::vector<std::int64_t>(late.begin() + 2, late.end()), std::vector<std::int64_t>(18, 0));

    // Each delay falls between 0 and just under 2 ms, so a cycle may be late but is never early.
    late = run(0, 2'000'000);
    const std::vector<std::int64_t> again = run(0, 2'000'000);
    EXPECT_TRUE(std::all_of(late.begin(), late.end(), [](std::int64_t l) { return l >= 0 && l < 2'000'000; }));
    EXPECT_GT(*std::max_element(late.begin(), late.end()), 500'000) << "the jitter shows";
    EXPECT_NE(late, again) << "a sequence, not one fixed delay";
    EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](std::int64_t l) { return l >= 0 && l < 2'000'000; }));
}

TEST_F(SimulatedIo, AConcurrentSecondCallEntersTheProcedureWhileTheFirstIsInside)
{
    const AudioObjectID device = sim::addDevice(duplexDevice(sim::SampleFormat::Float32, false, false));
    struct Depth {
        std::atomic<int> inside{0}, deepest{0}, calls{0};
        // Written by the first call before its second clock read, which is where the other call
        // begins, so the later call finds it set.
        std::thread::id first;
        std::atomic<bool> otherThread{false};
        static OSStatus proc(AudioObjectID, const AudioTimeStamp *, const AudioBufferList *, const AudioTimeStamp *,
            AudioBufferList *out, const AudioTimeStamp *, void *client)
        {
            auto *d = static_cast<Depth *>(client);
            // Two calls inside at the same time make this 2, and the highest value seen is kept
            // for the test to check.
            const int now = ++d->inside;
            d->deepest.store(std::max(d->deepest.load(), now));
            if (d->calls++ == 0)
                d->first = std::this_thread::get_id();
            else if (std::this_thread::get_id() != d->first)
                d->otherThread = true;
            clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
            clock_gettime_nsec_np(CLOCK_UPTIME_RAW); // the second call runs here, in the first one
            // 64 frames of interleaved stereo are 128 floats in the one buffer. Both calls fill
            // theirs, so each has something to play.
            std::fill_n(static_cast<float *>(out->mBuffers[0].mData), 2 * 64, 0.25f);
            --d->inside;
            return 0;
        }
    };
    Depth depth;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, Depth::proc, &depth, &id), 0);
    ASSERT_EQ(AudioDeviceStart(device, id), 0);
    // The number picks the clock read at which the second call enters, here the second one. The
    // arrangement is used up by one cycle, so the next cycle brings the total to 3 calls and not
    // 4.
    sim::callConcurrently(device, 2);
    ASSERT_TRUE(sim::runCycle(device, 64));
    EXPECT_EQ(depth.calls.load(), 2);
    EXPECT_EQ(depth.deepest.load(), 2);
    EXPECT_TRUE(depth.otherThread.load());
    // Two calls of 64 frames with 2 channels make 256 samples.
    EXPECT_EQ(sim::takeRecorded(device).size(), 2u * 64 * 2) << "both cycles played";
    ASSERT_TRUE(sim::runCycle(device, 64));
    EXPECT_EQ(depth.deepest.load(), 2);
    EXPECT_EQ(depth.calls.load(), 3) << "one-shot";
}

TEST_F(SimulatedIo, AWarmCycleAllocatesNothing)
{
    // A plain device keeping what it plays, and the live device's loop-back stand-in.
    for (const char *uid : {"duplex", "io.parv.live.v1"}) {
        SCOPED_TRACE(uid);
        // Packed 24-bit samples in separate channel buffers make the cycle convert and rearrange
        // the audio, so the count below covers that work too.
        sim::DeviceSpec spec = duplexDevice(sim::SampleFormat::Int24, false, true);
        spec.uid = QString::fromLatin1(uid);
        const AudioObjectID device = sim::addDevice(spec);
        Echo e;
        AudioDeviceIOProcID id = nullptr;
        ASSERT_EQ(AudioDeviceCreateIOProcID(device, echo, &e, &id), 0);
        ASSERT_EQ(AudioDeviceStart(device, id), 0);
        ASSERT_TRUE(sim::runCycles(device, 512, 40)); // grows the rings past what the next cycles need
        // Empties the recording so that the final length covers only the guarded cycles.
        sim::takeRecorded(device);
        std::size_t allocations = 0;
        for (int i = 0; i < 20; ++i) {
            // Created for each cycle and read before it goes out of scope, so the sum holds only
            // what happened while a cycle ran.
            parv::testing::RealtimeGuard guard;
            ASSERT_TRUE(sim::runCycle(device, 512));
            allocations += guard.allocations();
        }
        EXPECT_EQ(allocations, 0u);
        // 20 cycles of 512 stereo frames are 20480 samples. This shows that the cycles really
        // recorded, so the zero above does not come from cycles that did nothing.
        EXPECT_EQ(sim::takeRecorded(device).size(), 20u * 512 * 2);
    }
}

TEST(SimulatedNotifications, RealTimeListenersRunOnOneNotificationThreadManualOnesOnTheChangingThread)
{
    // There is no fixture here, so the test loads the machine it needs and restores clock and
    // machine itself at the end.
    sim::loadDefaultMachine();
    // Notes the thread of each notification and can also change a property itself or stay inside
    // until told to leave. The test switches these modes on between changes.
    struct Heard {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
        std::atomic<bool> holding{false};
        std::atomic<bool> release{false};
        bool hold = false;
        bool nested = false; // the listener changes a property itself
        static OSStatus listen(AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *client)
        {
            auto *h = static_cast<Heard *>(client);
            {
                // The lock covers only the append. Holding it through the steps below would block
                // the test when it looks at the list.
                std::lock_guard lock(h->mutex);
                h->threads.push_back(std::this_thread::get_id());
            }
            if (h->nested) {
                // Cleared before the change, because that change notifies this same listener,
                // which would otherwise make another one, and so on.
                h->nested = false;
                sim::setDefaultOutput(sim::deviceId(QStringLiteral("BuiltInSpeakerDevice")));
            }
            if (h->hold) {
                // Tells the test that the listener is inside, so the removal can be tried at
                // exactly that time.
                h->holding = true;
                while (!h->release.load())
                    std::this_thread::yield();
            }
            return 0;
        }
    };
    const auto where = sim::global(kAudioHardwarePropertyDefaultOutputDevice);
    const AudioObjectID speakers = sim::deviceId(QStringLiteral("BuiltInSpeakerDevice"));
    const AudioObjectID headphones = sim::deviceId(QStringLiteral("BuiltInHeadphoneOutputDevice"));

    {
        Heard heard;
        ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &where, Heard::listen, &heard), 0);
        sim::setDefaultOutput(headphones);
        // A change made through the HAL call notifies in the same way as one made through the
        // simulator.
        EXPECT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, 4, &speakers), 0);
        heard.nested = true;
        sim::setDefaultOutput(headphones);
        {
            std::lock_guard lock(heard.mutex);
            // Three changes were made here, and the listener's own change adds a fourth
            // notification, which may or may not have arrived yet.
            ASSERT_GE(heard.threads.size(), 3u) << "heard before each change returned";
        }
        // Gives that fourth notification time to arrive before the exact count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard lock(heard.mutex);
            ASSERT_EQ(heard.threads.size(), 4u) << "a listener's own change is heard after it";
            for (std::thread::id t : heard.threads) {
                EXPECT_NE(t, std::this_thread::get_id());
                EXPECT_EQ(t, heard.threads[0]) << "one notification thread";
            }
        }

        // A removal returns only once the listener is no longer inside.
        heard.hold = true;
        // Made on a thread of its own because the change returns only after the listener has, and
        // the listener now waits for the test.
        std::thread changer([&] { sim::setDefaultOutput(headphones); });
        while (!heard.holding.load())
            std::this_thread::yield();
        std::atomic<bool> removed{false};
        // Has its own thread as well, so the test can see that the removal is still waiting and
        // then let the listener go.
        std::thread remover([&] {
            EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &where, Heard::listen, &heard), 0);
            removed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // After 50 ms the removal must still be waiting. Once it returns, no call can be inside
        // the listener, so its client data may be destroyed, as happens at the end of this block.
        EXPECT_FALSE(removed.load());
        heard.release = true;
        remover.join();
        changer.join();
        EXPECT_TRUE(removed.load());
    }

    sim::setManualClock(true);
    Heard heard;
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &where, Heard::listen, &heard), 0);
    // The held change left the headphones as the default, so this is a real change. Under the
    // manual clock the listener has run on this thread by the time the call returns, so the list
    // is read without the lock.
    sim::setDefaultOutput(speakers);
    ASSERT_EQ(heard.threads.size(), 1u);
    EXPECT_EQ(heard.threads[0], std::this_thread::get_id());
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &where, Heard::listen, &heard), 0);
    sim::setManualClock(false);
    sim::loadDefaultMachine();
}
