// The process-tap capture session on the simulated platform, with the real device layer: an application's
// tone captured at 48 kHz and muted on its own device while read, the release order, the failure table's
// rows, and a prepare failure that leaves the native objects alive and requires a restart.

#include "audio/CaptureDeviceHal.h"
#include "sources/CaptureScopes.h"
#include "sources/CaptureSession.h"
#include "sources/ExternalMusic.h"
#include "sources/LoopbackCapture.h"
#include "sources/tests/CaptureSoakRun.h"
#include "sources/tests/SimulatedCaptureObjects.h"

#include "hal/CATapDescription.h"
#include "sim/DeviceIo.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform = parv::platform;
namespace sim = parv::platform::sim;
using platform::LoopbackCapture;
using platform::LoopbackConfig;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t AppPid = parv::testing::kCapturePlayerPid;
constexpr std::uint32_t HelperPid = AppPid + 1;
const char *const Machine = parv::testing::kCapturePlayerMachine;

// Collects what a capture delivers. The callback is a plain function, so the sink travels through
// the context pointer and must outlive the capture that was given it.
struct Sink {
    std::mutex mutex;
    std::vector<float> frames;
    std::size_t largestBlock = 0, emptyBlocks = 0;

    static bool take(void *context, const float *frames, std::size_t count)
    {
        auto *s = static_cast<Sink *>(context);
        std::lock_guard lock(s->mutex);
        s->largestBlock = std::max(s->largestBlock, count);
        s->emptyBlocks += count == 0;
        // The count is in frames and the samples are interleaved stereo, so a block of 512 frames
        // appends 1024 floats.
        s->frames.insert(s->frames.end(), frames, frames + 2 * count);
        return true;
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return frames.size() / 2;
    }
};

// Measures one frequency in the left channel by summing it against a cosine and a sine. The phase
// does not matter: a tone of amplitude 0.5 over n frames sums to about n/4, and 2/n times that
// gives 0.5 back.
double amplitudeAt(const std::vector<float> &stereo, std::size_t from, double hz, double rate)
{
    double re = 0, im = 0;
    std::size_t n = 0;
    // The start is a frame index, and the bound admits whole stereo frames only.
    for (std::size_t i = from; 2 * i + 1 < stereo.size(); ++i, ++n) {
        const double w = 2 * M_PI * hz * double(i) / rate;
        re += stereo[2 * i] * std::cos(w);
        im += stereo[2 * i] * std::sin(w);
    }
    // With no frames to measure the result is 0, the same as silence, so a caller testing for
    // silence has to know that it has samples.
    return n ? 2 * std::hypot(re, im) / double(n) : 0;
}

using parv::testing::aggregates;
using parv::testing::taps;
using parv::testing::waitUntil;

LoopbackConfig processOf(std::uint32_t pid)
{
    LoopbackConfig config;
    config.processScope = true;
    config.pid = pid;
    return config;
}

// Loads a fresh simulated machine for each test and resets the session, faults and machine
// afterwards, since those are global. The sink is a member, so it outlives the captures declared
// in the test bodies.
class CaptureSessionOnSimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(sim::loadMachineJson(Machine, error)) << error.toStdString();
        parv::engine::installLoopbackCapture();
        // The id is looked up after the machine is loaded, because it belongs to that machine's
        // objects.
        speakers = sim::deviceId(QStringLiteral("spk"));
    }
    void TearDown() override
    {
        LoopbackCapture::setSession(nullptr);
        sim::clearFaults();
        sim::loadDefaultMachine();
    }
    // Waits for either final state; the caller then checks whether the run failed or simply ended.
    bool ended(LoopbackCapture &capture)
    {
        return waitUntil([&] { return capture.state() == platform::CaptureError || capture.state() == platform::CaptureEnded; });
    }

    AudioObjectID speakers = 0;
    Sink sink;
};

TEST_F(CaptureSessionOnSimulator, AnApplicationIsCapturedAt48kMutedOnItsDeviceAndReleasedInOrder)
{
    std::mutex orderMutex;
    std::vector<std::string> order;
    // Builds a callback that appends one label. The label is captured by value because the
    // parameter is gone by the time the callback runs; the list is shared by reference under its
    // mutex.
    const auto note = [&](const char *what) {
        return [&, what] {
            std::lock_guard lock(orderMutex);
            order.push_back(what);
        };
    };
    LoopbackCapture capture;
    ASSERT_TRUE(capture.start(processOf(AppPid), &Sink::take, &sink));
    // 48000 frames are one second at 48 kHz, enough to be past the start before anything is
    // measured.
    ASSERT_TRUE(waitUntil([&] { return sink.count() >= 48000; })) << "state " << capture.state();
    EXPECT_EQ(capture.state(), platform::CaptureCapturing);
    EXPECT_EQ(taps(), 1u);
    EXPECT_EQ(aggregates(), 1u);
    // The result is dropped so that the next take holds only what the device played while the
    // capture was already running.
    sim::takeRecorded(speakers);
    ASSERT_TRUE(waitUntil([&] { return sink.count() >= 96000; }));
    const std::vector<float> played = sim::takeRecorded(speakers);
    std::vector<float> got;
    std::size_t largestBlock = 0, emptyBlocks = 0;
    {
        // The frames are copied under the lock and analysed after it is released, since the
        // capture is still delivering into this sink.
        std::lock_guard lock(sink.mutex);
        got = sink.frames;
        largestBlock = sink.largestBlock;
        emptyBlocks = sink.emptyBlocks;
    }
    // Past the converter's start, the tone at its own pitch and level at 48 kHz.
    EXPECT_NEAR(amplitudeAt(got, 4800, 1000, 48000), 0.5, 0.03);
    // A neighbouring frequency must be nearly absent, which shows that the energy sits at 1000 Hz
    // and is not spread around it.
    EXPECT_LT(amplitudeAt(got, 4800, 1100, 48000), 0.02);
    // An empty recording would measure as silent, so the mute check needs this first: more than
    // 44100 floats is over half a second of stereo at 44.1 kHz.
    ASSERT_GT(played.size(), 44100u);
    EXPECT_LT(amplitudeAt(played, 0, 1000, 44100), 0.01) << "the application is muted on its own device";
    EXPECT_LE(largestBlock, 512u);
    EXPECT_EQ(emptyBlocks, 0u);

    // The session does not hand out its aggregate's id, so the object ids are scanned for the
    // first one whose class is aggregate device; 0 means none was found.
    const AudioObjectID aggregate = [] {
        for (AudioObjectID id = 2; id < 4096; ++id) {
            const AudioObjectPropertyAddress c{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0};
            AudioClassID k = 0;
            UInt32 s = 4;
            if (AudioObjectGetPropertyData(id, &c, 0, nullptr, &s, &k) == 0 && k == kAudioAggregateDeviceClassID)
                return id;
        }
        return AudioObjectID(0);
    }();
    // These entries carry status 0 and a callback, so they record the calls rather than fail them.
    // The stop entry names the aggregate, which keeps stops of other devices out of the list.
    sim::injectFault({sim::Call::Stop, aggregate, kAudioObjectPropertySelectorWildcard,
        kAudioObjectPropertyScopeWildcard, 0, 0, std::nullopt, note("device")});
    sim::injectFault({sim::Call::DestroyAggregate, sim::AnyObject, kAudioObjectPropertySelectorWildcard,
        kAudioObjectPropertyScopeWildcard, 0, 0, std::nullopt, note("aggregate")});
    sim::injectFault({sim::Call::DestroyTap, sim::AnyObject, kAudioObjectPropertySelectorWildcard,
        kAudioObjectPropertyScopeWildcard, 0, 0, std::nullopt, note("tap")});
    capture.stop();
    EXPECT_EQ(capture.state(), platform::CaptureStopped);
    EXPECT_EQ(taps(), 0u);
    EXPECT_EQ(aggregates(), 0u);
    std::lock_guard lock(orderMutex);
    // Only the first entry and the last two are compared, so further device stops in between are
    // allowed. The device must stop before the aggregate goes, and the tap goes last.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.front(), "device");
    EXPECT_EQ(order[order.size() - 2], "aggregate");
    EXPECT_EQ(order.back(), "tap");
    EXPECT_FALSE(LoopbackCapture::restartRequired());
    // Once released, the application is heard on its device again.
    sim::takeRecorded(speakers);
    // At 44.1 kHz, 300 ms is about 13000 frames, enough to measure the tone's level.
    std::this_thread::sleep_for(300ms);
    EXPECT_NEAR(amplitudeAt(sim::takeRecorded(speakers), 0, 1000, 44100), 0.5, 0.03);
}

// Failures before the device opens: their code, their state and what is left behind (nothing).
TEST_F(CaptureSessionOnSimulator, FailuresBeforeTheDeviceEndTheRunAndLeaveNoNativeObject)
{
    struct Row {
        const char *name;
        std::function<void()> script;
        std::int32_t code;
        std::int32_t state;
    };
    // Makes a script that fails one matching call with the given status. The arguments are
    // captured by value because the script runs later, from the row.
    const auto fault = [](sim::Call call, AudioObjectPropertySelector selector, OSStatus status) {
        return [=] {
            sim::injectFault({call, sim::AnyObject, selector, kAudioObjectPropertyScopeWildcard, 1, status});
        };
    };
    const Row rows[] = {
        {"tap creation refused", fault(sim::Call::CreateTap, kAudioObjectPropertySelectorWildcard, OSStatus(0x6e6f7065)),
         platform::StatusIllegalOperation, platform::CaptureError},
        {"capture permission denied", [] { sim::setCapturePermission(sim::CapturePermission::Denied); },
         platform::StatusIllegalOperation, platform::CaptureError},
        {"tap without a UID", fault(sim::Call::Get, kAudioTapPropertyUID, kAudioHardwareUnknownPropertyError),
         platform::StatusBadObject, platform::CaptureError},
        {"aggregate refused", fault(sim::Call::CreateAggregate, kAudioObjectPropertySelectorWildcard,
                                  kAudioHardwareBadDeviceError),
         platform::StatusBadDevice, platform::CaptureError},
        {"readiness read fails", fault(sim::Call::Get, kAudioProcessPropertyIsRunningOutput, kAudioHardwareBadObjectError),
         platform::StatusBadObject, platform::CaptureError},
        {"scope query fails", fault(sim::Call::Get, kAudioHardwarePropertyTranslatePIDToProcessObject,
                                  kAudioHardwareUnspecifiedError),
         platform::StatusUnspecified, platform::CaptureError},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Faults and the permission are global to the simulator, so both are reset for each row;
        // otherwise the denied permission would also decide the rows after it.
        sim::clearFaults();
        sim::setCapturePermission(sim::CapturePermission::Granted);
        row.script();
        LoopbackCapture capture;
        // Starting still succeeds here: the failure happens in the run itself and is reported
        // through the state and the error code.
        ASSERT_TRUE(capture.start(processOf(AppPid), &Sink::take, &sink));
        ASSERT_TRUE(ended(capture));
        EXPECT_EQ(capture.state(), row.state);
        EXPECT_EQ(capture.errorCode(), row.code);
        // Stopping a run that has already ended must be harmless, and the object counts are read
        // only after it.
        capture.stop();
        EXPECT_EQ(taps(), 0u);
        EXPECT_EQ(aggregates(), 0u);
    }
    // None of these rows may set the restart flag, which is reserved for a failure that leaves
    // native objects behind.
    EXPECT_FALSE(LoopbackCapture::restartRequired());
}

// An application with an audio object that plays nothing keeps the capture waiting; once it plays, it is
// captured. A root that exits while waiting ends the run.
TEST_F(CaptureSessionOnSimulator, TheCaptureWaitsForOutputAndEndsWhenTheApplicationExitsFirst)
{
    // Translates the pid to its audio process object. The pid goes in as the property's qualifier,
    // and an object id comes back, 0 if there is none.
    const AudioObjectID object = [] {
        const AudioObjectPropertyAddress a{kAudioHardwarePropertyTranslatePIDToProcessObject,
            kAudioObjectPropertyScopeGlobal, 0};
        AudioObjectID id = 0;
        UInt32 size = 4, pid = AppPid;
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 4, &pid, &size, &id);
        return id;
    }();
    ASSERT_NE(object, 0u);
    sim::setRunningOutput(object, false);
    {
        LoopbackCapture capture;
        ASSERT_TRUE(capture.start(processOf(AppPid), &Sink::take, &sink));
        // Long enough to show that the capture keeps waiting instead of failing, and the check
        // below shows that it makes no tap before there is output.
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(capture.state(), platform::CaptureStarting);
        EXPECT_EQ(taps(), 0u);
        sim::setRunningOutput(object, true);
        ASSERT_TRUE(waitUntil([&] { return sink.count() > 4800; }));
        EXPECT_EQ(capture.state(), platform::CaptureCapturing);
    }
    // The capture above was never stopped explicitly, so this checks that its destructor releases
    // the tap.
    EXPECT_EQ(taps(), 0u);

    sim::setRunningOutput(object, false);
    LoopbackCapture capture;
    ASSERT_TRUE(capture.start(processOf(AppPid), &Sink::take, &sink));
    // Gives the capture time to reach its wait, so that the exit is noticed there and not during
    // the start.
    std::this_thread::sleep_for(300ms);
    sim::removeProcess(AppPid);
    ASSERT_TRUE(ended(capture));
    EXPECT_EQ(capture.state(), platform::CaptureEnded);
    // The application's exit is a normal end: the state is ended, not error, and the code stays 0.
    EXPECT_EQ(capture.errorCode(), 0);
}

// A capture that stops playing its helper into the tree: the liveness probe ends a running capture within
// about 100 ms of the application's exit, even with no input.
TEST_F(CaptureSessionOnSimulator, ARunningCaptureEndsSoonAfterTheApplicationExits)
{
    LoopbackCapture capture;
    ASSERT_TRUE(capture.start(processOf(AppPid), &Sink::take, &sink));
    // Frames have to arrive before the process is removed, so the exit meets a running capture and
    // not one still waiting for output.
    ASSERT_TRUE(waitUntil([&] { return sink.count() > 4800; }));
    sim::removeProcess(AppPid);
    ASSERT_TRUE(ended(capture));
    EXPECT_EQ(capture.state(), platform::CaptureEnded);
    capture.stop();
    EXPECT_EQ(taps(), 0u);
    EXPECT_EQ(aggregates(), 0u);
}

// Reads the list in two steps, first its size in bytes and then the ids, each of which takes four
// bytes.
std::vector<AudioObjectID> tapIds()
{
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyTapList, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size);
    std::vector<AudioObjectID> ids(size / 4);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data());
    return ids;
}

// A helper that joins the tree with audio of its own is tapped by a second tap made before the first is
// broken. The first attempt's tap cannot be made: the old tap stays and three more sightings start the next.
TEST_F(CaptureSessionOnSimulator, AHelperThatJoinsIsTakenOverMakeBeforeBreakAfterAFailedAttempt)
{
    LoopbackCapture capture;
    ASSERT_TRUE(capture.start(processOf(AppPid), &Sink::take, &sink));
    ASSERT_TRUE(waitUntil([&] { return sink.count() > 4800; }));
    // The first tap's id is kept so that the replacement can be told apart from it.
    const std::vector<AudioObjectID> first = tapIds();
    ASSERT_EQ(first.size(), 1u);
    // Clears the count so that the tap made at the start is not included in the two creations
    // expected below.
    sim::resetCallCounts();
    // The fault is in place before the helper appears and fires once, so it hits the first
    // replacement attempt and spares the second.
    sim::injectFault({sim::Call::CreateTap, sim::AnyObject, kAudioObjectPropertySelectorWildcard,
        kAudioObjectPropertyScopeWildcard, 1, kAudioHardwareUnspecifiedError});

    sim::addProcess({HelperPid, AppPid, 0, "/Applications/Player.app/Contents/MacOS/Player Helper"});
    const AudioObjectID helper = sim::addAudioProcess(std::int32_t(HelperPid), true);
    sim::ProcessAudioSpec tone;
    tone.signal.kind = sim::InputSignal::Kind::Tone;
    // The helper plays 3000 Hz against the application's 1000 Hz, so each can be measured on its
    // own in the mixed capture.
    tone.signal.frequency = 3000;
    QString error;
    ASSERT_TRUE(sim::setProcessAudio(helper, tone, error));

    ASSERT_TRUE(waitUntil([&] {
        const std::vector<AudioObjectID> now = tapIds();
        // Both conditions are needed: while old and new taps overlap the list has two entries, and
        // before the swap it has one entry that is still the first tap.
        return now.size() == 1 && now != first;
    })) << "taps " << tapIds().size();
    EXPECT_EQ(sim::callCount(sim::Call::CreateTap, kAudioObjectSystemObject, 0), 2u) << "one failed, one made";
    EXPECT_EQ(aggregates(), 1u) << "the old aggregate went with its tap";
    EXPECT_EQ(capture.state(), platform::CaptureCapturing);

    // Only frames delivered after the takeover are measured; another 24000 of them are half a
    // second at 48 kHz.
    const std::size_t from = sink.count();
    ASSERT_TRUE(waitUntil([&] { return sink.count() > from + 24000; }));
    std::vector<float> got;
    {
        std::lock_guard lock(sink.mutex);
        // The starting point is a frame count, so it is doubled to index the interleaved samples.
        got.assign(sink.frames.begin() + std::ptrdiff_t(2 * from), sink.frames.end());
    }
    EXPECT_NEAR(amplitudeAt(got, 0, 3000, 48000), 0.5, 0.05) << "the helper is captured";
    EXPECT_NEAR(amplitudeAt(got, 0, 1000, 48000), 0.5, 0.05) << "the application still is";
    sim::takeRecorded(speakers);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(amplitudeAt(sim::takeRecorded(speakers), 0, 3000, 44100), 0.01) << "and muted on its device";
    capture.stop();
    EXPECT_TRUE(tapIds().empty());
    EXPECT_FALSE(LoopbackCapture::restartRequired());
}

// A device that cannot be prepared: the tap and aggregate stay (whether the device layer holds them is not
// known) and no later capture starts. In a child process, since nothing clears that.
TEST_F(CaptureSessionOnSimulator, APrepareFailureKeepsTheObjectsAndRequiresARestart)
{
    // This style runs the test binary again for the child instead of only forking, which matters
    // because this process may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code names the step that went wrong: 10 for the run not starting or ending, 11 for
    // its state, code or restart flag, 12 for the objects left behind, 13 for a second capture
    // that was not refused. Leaving through _Exit skips the destructors, so neither capture is
    // torn down on the way out.
    EXPECT_EXIT(
        {
            sim::injectFault({sim::Call::CreateIOProc, sim::AnyObject, kAudioObjectPropertySelectorWildcard,
                kAudioObjectPropertyScopeWildcard, 0, kAudioHardwareUnspecifiedError});
            LoopbackCapture capture;
            if (!capture.start(processOf(AppPid), &Sink::take, &sink) || !ended(capture))
                std::_Exit(10);
            if (capture.state() != platform::CaptureError || capture.errorCode() != platform::StatusUnspecified
                || !LoopbackCapture::restartRequired())
                std::_Exit(11);
            capture.stop();
            if (taps() != 1 || aggregates() != 1)
                std::_Exit(12);
            LoopbackCapture other;
            if (other.start(processOf(AppPid), &Sink::take, &sink) || other.errorCode() != platform::StatusIllegalOperation)
                std::_Exit(13);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The system capture on a machine with the live device: its own process excluded, prepared (and the prepared
// notice run) before delivery, and its exclusions following a process capture that starts elsewhere in the
// engine, in place on the same tap. Without a live device it fails with '!dev'.
const char *const LiveMachine = R"({
  "plugins": [{"bundleId": "io.parv.audio.driver"}],
  "devices": [
    {"uid": "io.parv.live.v1", "name": "Parv", "transport": "virt", "plugin": "io.parv.audio.driver",
     "input": {"channels": 2}, "output": {"channels": 2}},
    {"uid": "spk", "output": {"channels": 2, "terminal": "spkr"}}],
  "defaultOutput": "io.parv.live.v1",
  "processes": [
    {"pid": 71001, "path": "/Applications/Player.app/Contents/MacOS/Player",
     "audio": {"runningOutput": true, "signal": {"kind": "tone", "frequency": 1000, "amplitude": 0.5}}}
  ]
})";

TEST_F(CaptureSessionOnSimulator, TheSystemCaptureIsPreparedFirstAndItsExclusionsFollowAProcessCapture)
{
    // The first run uses the machine from the fixture, which has no live device. It is scoped so
    // that its capture is gone before another machine is loaded.
    LoopbackConfig system;
    system.systemScope = true;
    {
        LoopbackCapture capture;
        ASSERT_TRUE(capture.start(system, &Sink::take, &sink));
        ASSERT_TRUE(ended(capture));
        EXPECT_EQ(capture.state(), platform::CaptureError);
        EXPECT_EQ(capture.errorCode(), platform::StatusBadDevice) << "no live device on this machine";
    }

    QString error;
    ASSERT_TRUE(sim::loadMachineJson(LiveMachine, error)) << error.toStdString();
    // Gives the test's own process an audio object on the new machine, so that the system tap has
    // something of the engine's to exclude.
    const AudioObjectID own = sim::addAudioProcess(std::int32_t(::getpid()), true);
    // Stays at -1 if the callback never runs, which the comparison below would then show.
    std::atomic<int> preparedState{-1};
    LoopbackCapture capture;
    // Set before the start, and it stores the state at the moment it is called: seeing prepared
    // there shows that it ran before the capture moved on to capturing.
    capture.setSystemPreparedCallback([&] { preparedState.store(capture.state()); });
    ASSERT_TRUE(capture.start(system, &Sink::take, &sink));
    ASSERT_TRUE(waitUntil([&] { return capture.state() == platform::CaptureCapturing; }))
        << capture.state() << " " << capture.errorCode();
    EXPECT_EQ(preparedState.load(), platform::CapturePrepared);
    const std::vector<AudioObjectID> tap = tapIds();
    ASSERT_EQ(tap.size(), 1u);
    CATapDescription *before = sim::tapDescription(tap[0]);
    ASSERT_NE(before, nullptr);
    // An exclusive tap takes every process except those it lists, so the process list read below
    // is the list of exclusions.
    EXPECT_TRUE(before->isExclusive());
    EXPECT_EQ(before->deviceUID(), QStringLiteral("io.parv.live.v1"));
    EXPECT_EQ(before->processes(), std::vector<AudioObjectID>{own}) << "the engine excludes itself";
    EXPECT_EQ(before->name(), QStringLiteral("Parv system audio"));
    // The UUID is copied out before the description is released, to be compared after the
    // exclusions change.
    const QString uuid = before->UUID();
    before->release();
    // What the application plays to "Parv" is captured.
    ASSERT_TRUE(waitUntil([&] { return sink.count() > 24000; }));

    // The second capture gets its own sink, so its frames do not count towards the system
    // capture's. It is declared first and therefore outlives that capture.
    Sink appSink;
    LoopbackCapture app;
    ASSERT_TRUE(app.start(processOf(AppPid), &Sink::take, &appSink));
    // Each poll fetches a new description and releases it again. If the tap were gone the count
    // would be 0, which matches neither value waited for.
    const auto excluded = [&] {
        CATapDescription *now = sim::tapDescription(tap[0]);
        const std::size_t n = now ? now->processes().size() : 0;
        if (now)
            now->release();
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return excluded() == 2; }))
        << "the application captured by its own tap leaves the system capture";
    CATapDescription *after = sim::tapDescription(tap[0]);
    ASSERT_NE(after, nullptr);
    // The same tap id with the same UUID shows that the exclusions were changed on the existing
    // tap and no new tap was made.
    EXPECT_EQ(after->UUID(), uuid) << "updated in place";
    after->release();
    EXPECT_EQ(capture.state(), platform::CaptureCapturing);
    app.stop();
    // One exclusion is left, the engine's own process.
    ASSERT_TRUE(waitUntil([&] { return excluded() == 1; })) << "and rejoins it once that capture ends";
    capture.stop();
    EXPECT_TRUE(tapIds().empty());
}

// Start, stop, tap replacement and render at once, for PARV_CAPTURE_SOAK_SECONDS (default 3). The
// ThreadSanitizer soak is the judge of the races; here every restart captures again and nothing stays.
TEST_F(CaptureSessionOnSimulator, StartStopReplacementAndRenderTogether)
{
    // One step of the soak lasts about 400 ms and every third step restarts the source, so the
    // default of 3 seconds covers at least one restart; below about 0.8 seconds there would be
    // none and the check on restarts would fail.
    const int seconds = qEnvironmentVariableIsSet("PARV_CAPTURE_SOAK_SECONDS")
        ? qEnvironmentVariableIntValue("PARV_CAPTURE_SOAK_SECONDS")
        : 3;
    const parv::testing::CaptureSoakResult run = parv::testing::runCaptureSoak(seconds, AppPid, HelperPid);
    // The soak leaves its loop at the first start that does not capture, so the number printed is
    // the restart that failed.
    EXPECT_TRUE(run.everyStartCaptured) << "restart " << run.restarts;
    EXPECT_GT(run.renders, 0u);
    EXPECT_GT(run.restarts, 0);
    EXPECT_TRUE(tapIds().empty());
    EXPECT_EQ(aggregates(), 0u);
    EXPECT_FALSE(LoopbackCapture::restartRequired());
}

TEST(CaptureMembers, ListsSortAsTextAndComparisonsTellObjectsFromProcesses)
{
    using parv::platform::mac::CaptureMembers;
    using parv::platform::mac::Process;
    // The fields are pid, parent, instance and path; the sets below are keyed by audio object and
    // vary one of these at a time.
    const Process a{25, 1, 7, "/A"}, b{100, 1, 8, "/B"};
    const CaptureMembers set{{10, a}, {11, b}};
    // Sorted as text, "100" comes before "25" because its first character is smaller, although the
    // number is larger.
    EXPECT_EQ(platform::capture::memberList(set), QStringLiteral("100,25"));
    const CaptureMembers renumbered{{20, a}, {21, b}};
    const CaptureMembers reparented{{10, {25, 9, 7, "/A"}}, {11, b}};
    const CaptureMembers restarted{{10, {25, 1, 9, "/A"}}, {11, b}};
    EXPECT_TRUE(platform::capture::sameProcesses(set, reparented)) << "the parent is not compared";
    // The same two processes under new object ids differ here, but still match when only
    // identities are compared.
    EXPECT_FALSE(platform::capture::sameProcesses(set, renumbered));
    EXPECT_TRUE(platform::capture::sameProcessIdentities(set, renumbered));
    // Pid 25 has instance 9 instead of 7, so it is a different process that reuses the pid.
    EXPECT_FALSE(platform::capture::sameProcessIdentities(set, restarted));
    // A set that lacks one of the processes is not equal, even though the one it has matches.
    EXPECT_FALSE(platform::capture::sameProcessIdentities(set, {{10, a}}));
}

} // namespace
