// The exit routine: waits for plug-in control threads, then leaves at once while device discovery still runs.

#include "control/ExitRoutine.h"
#include "devices/DeviceDiscoveryJobs.h"
#include "plugins/ControlWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace parv;

TEST(ExitRoutine, WaitsForControlThreadsThenReturnsTheCode)
{
    plugins::ControlWorker::active_.store(1);
    // Timed from before the worker starts: on a busy machine the worker's 50 ms may be under way before
    // this thread runs again, which would leave less than 50 ms to see even when the routine waits.
    const auto started = std::chrono::steady_clock::now();
    std::thread worker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        plugins::ControlWorker::active_.store(0);
    });
    EXPECT_EQ(engine::finishPluginControls(7, nullptr), 7);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    worker.join();
}

TEST(ExitRoutine, PendingDiscoveryEndsTheProcessWithTheCode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            engine::detail::deviceDiscoveryJobs.store(1);
            engine::finishPluginControls(5, nullptr);
            std::_Exit(99); // not reached: the routine ends the process itself
        },
        ::testing::ExitedWithCode(5), "^Device discovery is still pending; engine resources have been retired\\.\n$");
}
