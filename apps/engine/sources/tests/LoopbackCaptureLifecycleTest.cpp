// The capture handle over a scripted capture thread: what start refuses without touching a running capture,
// the config the thread receives, the first error of a run, the stop handshake, the prepared callback, and a
// thread that never confirms its exit (run in a child process: it blocks every later capture of the process).

#include "sources/LoopbackCapture.h"

#include "sim/Simulator.h"
#include "sources/tests/ScriptedCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <vector>

using parv::platform::LoopbackCapture;
using parv::platform::LoopbackConfig;
using parv::testing::ScriptedCapture;
namespace platform = parv::platform;
namespace sim = parv::platform::sim;
using namespace std::chrono_literals;

namespace {

const QString kPlayer = QStringLiteral("/Applications/Player.app/Contents/MacOS/Player");
constexpr std::uint32_t kPlayerPid = 74001;
constexpr std::uint32_t kOtherPid = 74002;

std::atomic<int> sinkCalls{0};

bool countingSink(void *, const float *, std::size_t)
{
    sinkCalls.fetch_add(1);
    return true;
}

bool refusingSink(void *, const float *, std::size_t)
{
    return false;
}

LoopbackConfig processOf(std::uint32_t pid)
{
    LoopbackConfig config;
    config.processScope = true;
    config.pid = pid;
    return config;
}

LoopbackConfig systemWide()
{
    LoopbackConfig config;
    config.systemScope = true;
    return config;
}

class CaptureHandle : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::loadDefaultMachine();
        sim::addProcess({kPlayerPid, 1, 0, kPlayer.toUtf8()});
        sim::addProcess({kOtherPid, 1, 0, "/Applications/Other.app/Contents/MacOS/Other"});
        sinkCalls.store(0);
    }
    bool capturing(LoopbackCapture &capture)
    {
        return ScriptedCapture::waitUntil([&] { return capture.state() == platform::CaptureCapturing; }, 10s);
    }

    ScriptedCapture script;
};

// Refusals before the stop change nothing: a capture that runs keeps running with its error code.
TEST_F(CaptureHandle, RefusedStartsLeaveTheRunningCaptureAlone)
{
    LoopbackCapture capture;
    ASSERT_TRUE(capture.start(processOf(kPlayerPid), &countingSink, nullptr));
    ASSERT_TRUE(capturing(capture));
    ASSERT_TRUE(script.post([](ScriptedCapture::Impl &impl) { impl.keepError(platform::StatusBadSize); }));

    LoopbackConfig otherProgram = processOf(kPlayerPid);
    otherProgram.identity = L"/Applications/Other.app/Contents/MacOS/Other";
    LoopbackConfig otherInstance = processOf(kPlayerPid);
    otherInstance.instanceId = LoopbackCapture::processInstanceId(kPlayerPid) + 1;
    const struct {
        const char *name;
        LoopbackConfig config;
        platform::CaptureSink sink;
        bool olderSystem;
    } cases[] = {
        {"null sink", processOf(kPlayerPid), nullptr, false},
        {"no scope", LoopbackConfig{}, &countingSink, false},
        {"older system", systemWide(), &countingSink, true},
        {"own process", processOf(std::uint32_t(getpid())), &countingSink, false},
        {"gone process", processOf(74999), &countingSink, false},
        {"another program", otherProgram, &countingSink, false},
        {"another instance", otherInstance, &countingSink, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.olderSystem)
            sim::setSystemVersion(14, 1);
        EXPECT_FALSE(capture.start(c.config, c.sink, nullptr));
        sim::setSystemVersion(14, 4);
        EXPECT_EQ(capture.state(), platform::CaptureCapturing);
        EXPECT_EQ(capture.errorCode(), platform::StatusBadSize);
    }
    EXPECT_EQ(script.runs.load(), 1);
}

// An empty identity and instance are filled from the live process before the thread sees the config; the
// next start stops the run, begins with a clean error code, and no sink call reaches a stopped capture.
TEST_F(CaptureHandle, ThreadGetsTheCompletedConfigAndEachRunItsOwnError)
{
    LoopbackCapture capture;
    ASSERT_TRUE(capture.start(processOf(kPlayerPid), &countingSink, nullptr));
    ASSERT_TRUE(capturing(capture));
    const LoopbackConfig seen = script.configs().back();
    EXPECT_EQ(QString::fromStdWString(seen.identity), kPlayer);
    EXPECT_EQ(seen.instanceId, LoopbackCapture::processInstanceId(kPlayerPid));

    ASSERT_TRUE(script.post([](ScriptedCapture::Impl &impl) {
        impl.fail(platform::StatusBadObject);
        impl.fail(platform::StatusUnspecified); // a later error of the same run is dropped
    }));
    EXPECT_EQ(capture.state(), platform::CaptureError);
    EXPECT_EQ(capture.errorCode(), platform::StatusBadObject);

    ASSERT_TRUE(capture.start(systemWide(), &countingSink, nullptr));
    EXPECT_EQ(capture.errorCode(), 0);
    ASSERT_TRUE(capturing(capture));
    const float frame[2] = {0.5f, 0.5f};
    EXPECT_TRUE(script.deliver({frame[0], frame[1]}));
    EXPECT_EQ(sinkCalls.load(), 1);
    capture.stop();
    EXPECT_EQ(capture.state(), platform::CaptureStopped);
    EXPECT_EQ(script.running.load(), 0);
    EXPECT_EQ(sinkCalls.load(), 1);
}

TEST_F(CaptureHandle, StopOfAnIdleHandleIsImmediate)
{
    LoopbackCapture capture;
    const auto begin = std::chrono::steady_clock::now();
    capture.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 400ms);
    EXPECT_EQ(capture.state(), platform::CaptureStopped);
    EXPECT_FALSE(LoopbackCapture::restartRequired());
}

// A sink that refuses fails the run with 'what'.
TEST_F(CaptureHandle, RefusingSinkFailsTheRun)
{
    LoopbackCapture capture;
    ASSERT_TRUE(capture.start(systemWide(), &refusingSink, nullptr));
    ASSERT_TRUE(capturing(capture));
    EXPECT_FALSE(script.deliver({0.1f, 0.1f}));
    EXPECT_EQ(capture.state(), platform::CaptureError);
    EXPECT_EQ(capture.errorCode(), platform::StatusUnspecified);
}

// The prepared notice reaches the callback only with a sink installed and no stop asked, once per call.
TEST_F(CaptureHandle, PreparedCallbackRunsOnlyForALiveCapture)
{
    std::atomic<int> notices{0};
    LoopbackCapture capture;
    capture.setSystemPreparedCallback([&] { notices.fetch_add(1); });
    script.startState.store(platform::CapturePrepared);
    ASSERT_TRUE(capture.start(systemWide(), &countingSink, nullptr));
    ASSERT_TRUE(ScriptedCapture::waitUntil([&] { return capture.state() == platform::CapturePrepared; }, 10s));
    ASSERT_TRUE(script.post([](ScriptedCapture::Impl &impl) { impl.notifySystemPrepared(); }));
    EXPECT_EQ(notices.load(), 1);
    ASSERT_TRUE(script.post([](ScriptedCapture::Impl &impl) {
        impl.stopRequested.store(true);
        impl.notifySystemPrepared();
        impl.stopRequested.store(false);
    }));
    EXPECT_EQ(notices.load(), 1);
    capture.setSystemPreparedCallback({});
    ASSERT_TRUE(script.post([](ScriptedCapture::Impl &impl) { impl.notifySystemPrepared(); }));
    EXPECT_EQ(notices.load(), 1);
}

// Without a session in the build a start fails as a thread that could not be created.
TEST_F(CaptureHandle, StartWithoutASessionFailsAsWhat)
{
    LoopbackCapture::setSession(nullptr);
    LoopbackCapture capture;
    EXPECT_FALSE(capture.start(systemWide(), &countingSink, nullptr));
    EXPECT_EQ(capture.state(), platform::CaptureError);
    EXPECT_EQ(capture.errorCode(), platform::StatusUnspecified);
    EXPECT_FALSE(LoopbackCapture::restartRequired());
}

// A thread that never confirms its exit: stop gives up after 500 ms with 'what', the thread's late frames
// reach nobody, a handle destroyed meanwhile leaves the thread a live state, and no later capture of the
// process starts ('nope'). In a child process, since nothing clears that.
TEST_F(CaptureHandle, UnconfirmedStopBlocksEveryLaterStart)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto capture = std::make_unique<LoopbackCapture>();
            script.hold.store(true);
            if (!capture->start(processOf(kPlayerPid), &countingSink, nullptr) || !capturing(*capture))
                std::_Exit(10);
            const auto begin = std::chrono::steady_clock::now();
            capture->stop();
            const auto waited = std::chrono::steady_clock::now() - begin;
            if (waited < 450ms || capture->state() != platform::CaptureError
                || capture->errorCode() != platform::StatusUnspecified || !LoopbackCapture::restartRequired())
                std::_Exit(11);
            if (script.deliver({0.2f, 0.2f}) || sinkCalls.load() != 0)
                std::_Exit(12);
            capture.reset(); // the held thread keeps its own reference to the state
            if (script.deliver({0.2f, 0.2f}))
                std::_Exit(13);
            LoopbackCapture other;
            if (other.start(systemWide(), &countingSink, nullptr) || other.state() != platform::CaptureError
                || other.errorCode() != platform::StatusIllegalOperation)
                std::_Exit(14);
            script.release();
            std::_Exit(0); // the released thread may still be winding down: no static destructors under it
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
