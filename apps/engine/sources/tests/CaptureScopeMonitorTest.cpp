// The scope monitor on the manual clock: each evaluation 100 ms after the previous one ended, the heartbeat
// around it, unhealthy after a false answer or a throw, and a destruction that waits for an evaluation.

#include "sources/CaptureScopeMonitor.h"

#include "sim/Simulator.h"
#include "time/PlatformClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sim = parv::platform::sim;
using parv::platform::mac::CaptureScopeMonitor;
using namespace std::chrono_literals;

namespace {

class ScopeMonitor : public ::testing::Test {
protected:
    void SetUp() override { sim::setManualClock(true); }
    void TearDown() override { sim::setManualClock(false); }

    // Moves virtual time on in 1 ms steps until the condition holds (bounded in real time).
    template <class Condition>
    bool advanceUntil(Condition condition)
    {
        // The deadline runs on the real clock, so a condition that never holds ends the test
        // instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            // Each virtual millisecond is followed by a short real sleep, which gives the
            // monitor's thread a chance to see the new time and act on it.
            sim::advanceClock(1'000'000);
            std::this_thread::sleep_for(200us);
        }
        return condition();
    }
};

TEST_F(ScopeMonitor, EvaluatesAHundredMillisecondsAfterThePreviousEndedWhileItAnswersTrue)
{
    struct Call {
        std::int64_t start, end;
    };
    // Declared before the monitor, so these locals are destroyed after it and an evaluation still
    // running at the end of the test never touches dead objects.
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<int> count{0};
    // Read before the monitor exists, so it is a lower bound for the first beat and for the first
    // 100 ms wait.
    const std::int64_t made = parv::platform::steadyNanoseconds();
    CaptureScopeMonitor monitor([&] {
        const std::int64_t start = parv::platform::steadyNanoseconds();
        parv::platform::sleepForNanoseconds(30'000'000); // an evaluation that takes 30 ms
        std::lock_guard lock(mutex);
        // The record is stored before the count goes up: calls one to three return true, and the
        // fourth finds 4 < 4 false and ends the evaluations.
        calls.push_back({start, parv::platform::steadyNanoseconds()});
        return ++count < 4;
    });
    EXPECT_GE(monitor.lastBeat(), made);
    ASSERT_TRUE(advanceUntil([&] { return !monitor.healthy(); }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 4u) << "no evaluation after the false answer";
    EXPECT_GE(calls[0].start - made, 100'000'000);
    // If one evaluation runs from 100 to 130 ms, the next may start at 230 ms at the earliest; a
    // fixed 100 ms beat would start it at 200 and fail here.
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i].start - calls[i - 1].end, 100'000'000) << "after the end, not on a fixed beat";
    EXPECT_GE(monitor.lastBeat(), calls.back().start) << "the beat before the last evaluation";
    EXPECT_LT(monitor.lastBeat(), calls.back().end) << "and none after its false answer";
}

TEST_F(ScopeMonitor, AThrowingEvaluationMakesItUnhealthy)
{
    // The return type is written out because a body that only throws would be deduced as void, not
    // bool.
    CaptureScopeMonitor monitor([]() -> bool { throw std::runtime_error("scope"); });
    EXPECT_TRUE(monitor.healthy());
    EXPECT_TRUE(advanceUntil([&] { return !monitor.healthy(); }));
}

TEST_F(ScopeMonitor, DestructionWaitsForTheEvaluationInProgress)
{
    std::atomic<bool> inside{false}, release{false}, finished{false}, destroyed{false};
    auto monitor = std::make_unique<CaptureScopeMonitor>([&] {
        inside = true;
        // This waits in real time, so the evaluation stays in progress until the test releases it,
        // whatever the manual clock does.
        while (!release)
            std::this_thread::sleep_for(1ms);
        finished = true;
        return true;
    });
    ASSERT_TRUE(advanceUntil([&] { return inside.load(); }));
    // The reset blocks until the evaluation returns, so it needs a thread of its own: this one
    // must stay free to set the release flag.
    std::thread destroyer([&] {
        monitor.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed.load());
    release = true;
    destroyer.join();
    EXPECT_TRUE(finished.load()) << "the evaluation ran to its end before the thread was joined";
}

} // namespace
