// The background task thread: tasks run once per submission, a busy task or a full queue is
// refused without waiting, shutdown drains the queue, and only the matcher's handle starts it.

#include "TestModule.h"

#include "host/TaskExecutor.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace parv::lsp;
using namespace parv::lsp::test;
using parv::testing::RealtimeGuard;

namespace {

// The result is the running total of runs, so 1 after the first submission and 2 after the second
// show that neither ran twice.
struct CountingTask final : Task {
    std::atomic<int> runs{0};
    std::atomic<bool>* gate = nullptr; // when set, run() waits until it opens
    int run() override
    {
        while (gate && !gate->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ++runs;
    }
};

// Polls for about two seconds at least and then returns either way, without failing the test;
// callers check the task themselves afterwards.
void waitCompleted(const Task& t)
{
    for (int i = 0; i < 2000 && !t.completed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

TEST(LspTaskExecutor, RunsEachSubmissionOnceAndRefusesBusyTasks)
{
    TaskExecutor ex;
    CountingTask task;
    EXPECT_FALSE(ex.submit(task)); // not started
    ASSERT_TRUE(ex.start());
    {
        // The scope ends before waitCompleted(), so only the submission is measured and not the
        // sleeps that follow.
        RealtimeGuard guard;
        EXPECT_TRUE(ex.submit(task));
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.locks(), 0u);
        EXPECT_EQ(guard.waits(), 0u);
    }
    waitCompleted(task);
    ASSERT_TRUE(task.completed());
    EXPECT_EQ(task.result(), 1);
    EXPECT_FALSE(ex.submit(task)); // completed, not yet reset
    task.reset();
    EXPECT_TRUE(task.idle());
    EXPECT_TRUE(ex.submit(task));
    waitCompleted(task);
    EXPECT_EQ(task.result(), 2);
    ex.shutdown();
    EXPECT_FALSE(ex.running());
    // Back to idle first, so the refusal below comes from the stopped executor and not from a
    // completed task.
    task.reset();
    EXPECT_FALSE(ex.submit(task));
}

TEST(LspTaskExecutor, FullQueueRefusesAndShutdownDrainsIt)
{
    TaskExecutor ex;
    ASSERT_TRUE(ex.start());
    std::atomic<bool> gate{false};
    CountingTask blocker;
    // Set before submitting, because the worker reads this plain pointer as soon as the task runs.
    blocker.gate = &gate;
    ASSERT_TRUE(ex.submit(blocker));
    // Once the blocker runs it no longer takes up a place in the queue, so exactly kCapacity more
    // tasks fit.
    for (int i = 0; i < 2000 && blocker.state() != Task::State::Running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(blocker.state(), Task::State::Running);

    // Sized once and never grown: the tasks hold atomics and cannot be moved, and the queued ones
    // must stay where they are.
    std::vector<CountingTask> tasks(TaskExecutor::kCapacity + 1);
    for (uint32_t i = 0; i < TaskExecutor::kCapacity; ++i)
        ASSERT_TRUE(ex.submit(tasks[i])) << i;
    EXPECT_FALSE(ex.submit(tasks.back()));
    EXPECT_TRUE(tasks.back().idle()); // a refused task stays idle
    EXPECT_EQ(ex.queued(), TaskExecutor::kCapacity);

    // shutdown() blocks this thread until the queue is empty, so another thread has to open the
    // gate. The delay gives shutdown() time to begin while the blocker still holds the worker.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        gate = true;
    });
    ex.shutdown(); // waits for the queue to empty
    opener.join();
    for (uint32_t i = 0; i < TaskExecutor::kCapacity; ++i)
        EXPECT_TRUE(tasks[i].completed()) << i;
    EXPECT_TRUE(blocker.completed());
}

TEST(LspTaskExecutor, OnlyTheMatcherHandleStartsItAndDestroyReturnsPromptly)
{
    {
        TestHandle plain;
        ASSERT_NE(plain.handle, nullptr);
        EXPECT_FALSE(static_cast<Headless*>(plain.handle)->executor().running());
    }
    // The ports and module class are those of the plain handle; the name is what marks this one as
    // a matcher.
    const PluginMeta matcherLike{"matcher_stereo", kTestPorts.data()};
    // release() leaves the host in a raw pointer, which parv_lsp_destroy() below takes over.
    Headless* host = Headless::create(matcherLike, std::make_unique<TestModule>(), 48000, 64).release();
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(host->executor().running());
    const auto start = std::chrono::steady_clock::now();
    parv_lsp_destroy(host);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}
