// Control threads: the process-wide limit, the one-job mailbox, closing, receipts and adopted objects
// destroyed on the worker's own thread.

#include "plugins/ControlWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using parv::plugins::ControlWorker;

namespace {

// Generous: a loaded machine may not schedule a worker for a while; the waits end as soon as things hold.
constexpr auto kDeadline = std::chrono::seconds(20);

template <typename Predicate>
bool waitFor(Predicate done)
{
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A gate a job waits at until the test opens it.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void pass()
    {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool waitEntered()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

bool threadsBackTo(std::uint64_t count)
{
    return waitFor([count] { return ControlWorker::active_.load() == count; });
}

} // namespace

TEST(ControlWorker, The65thThreadIsRefusedUntilOneEnds)
{
    const std::uint64_t before = ControlWorker::active_.load();
    std::vector<std::shared_ptr<ControlWorker>> workers;
    for (std::uint64_t i = before; i < ControlWorker::kMaxThreads; ++i) {
        workers.push_back(ControlWorker::create());
        ASSERT_TRUE(workers.back());
    }
    EXPECT_EQ(ControlWorker::active_.load(), 64u);
    EXPECT_FALSE(ControlWorker::create());
    EXPECT_EQ(ControlWorker::active_.load(), 64u);

    workers.pop_back(); // closing it ends its thread
    ASSERT_TRUE(threadsBackTo(63));
    workers.push_back(ControlWorker::create());
    EXPECT_TRUE(workers.back());
    workers.clear();
    EXPECT_TRUE(threadsBackTo(before));
}

TEST(ControlWorker, OneJobRunsAndOneWaitsAtMost)
{
    auto worker = ControlWorker::create();
    ASSERT_TRUE(worker);
    Gate gate;
    std::atomic<int> ran{0};
    ASSERT_TRUE(worker->submit([&] {
        gate.pass();
        ++ran;
    }));
    ASSERT_TRUE(gate.waitEntered());
    // The running job has left the mailbox: one more may wait, a third is refused and never runs.
    EXPECT_TRUE(worker->submit([&] { ran += 10; }));
    EXPECT_FALSE(worker->submit([&] { ran += 100; }));
    EXPECT_EQ(worker->receipt()->word.load(), 2u);
    gate.release();
    EXPECT_TRUE(waitFor([&] { return worker->receipt()->word.load() == 0; }));
    EXPECT_EQ(ran.load(), 11);
}

TEST(ControlWorker, TwoSubmitsBeforeTheThreadWakesKeepOnlyTheFirst)
{
    auto worker = ControlWorker::create();
    ASSERT_TRUE(worker);
    Gate gate;
    // Occupy the thread so that neither of the next two can be taken out before both are tried.
    ASSERT_TRUE(worker->submit([&] { gate.pass(); }));
    ASSERT_TRUE(gate.waitEntered());
    std::atomic<int> ran{0};
    ASSERT_TRUE(worker->submit([&] { ran += 1; }));
    std::atomic<bool> secondDestroyed{false};
    auto marker = std::shared_ptr<int>(new int(0), [&](int *p) {
        delete p;
        secondDestroyed = true;
    });
    EXPECT_FALSE(worker->submit([&, marker] { ran += 2; }));
    marker.reset();
    EXPECT_TRUE(secondDestroyed.load()); // a refused job is destroyed on the calling thread
    gate.release();
    EXPECT_TRUE(waitFor([&] { return worker->receipt()->word.load() == 0; }));
    EXPECT_EQ(ran.load(), 1);
}

TEST(ControlWorker, AClosedReceiptRefusesWhileTheHandleLives)
{
    auto worker = ControlWorker::create();
    ASSERT_TRUE(worker);
    worker->receipt()->close();
    bool ran = false;
    EXPECT_FALSE(worker->submit([&] { ran = true; }));
    EXPECT_EQ(worker->receipt()->word.load(), ControlWorker::kClosedBit);
    EXPECT_TRUE(worker->receipt()->idle());
    worker.reset();
    EXPECT_FALSE(ran);
}

TEST(ControlWorker, AThrowingJobIsCountedDownAndTheThreadGoesOn)
{
    auto worker = ControlWorker::create();
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->submit([] { throw std::runtime_error("job failed"); }));
    ASSERT_TRUE(waitFor([&] { return worker->receipt()->word.load() == 0; }));
    std::atomic<bool> ran{false};
    ASSERT_TRUE(worker->submit([&] { ran = true; }));
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

TEST(ControlWorker, JobsSubmittedBeforeTheLastReleaseStillRun)
{
    const std::uint64_t before = ControlWorker::active_.load();
    auto worker = ControlWorker::create();
    ASSERT_TRUE(worker);
    auto receipt = worker->receipt();
    Gate gate;
    std::atomic<int> ran{0};
    ASSERT_TRUE(worker->submit([&] {
        gate.pass();
        ++ran;
    }));
    ASSERT_TRUE(gate.waitEntered());
    ASSERT_TRUE(worker->submit([&] { ++ran; }));
    worker.reset();
    EXPECT_FALSE(receipt->idle()); // closed, but two jobs are still in hand
    gate.release();
    ASSERT_TRUE(threadsBackTo(before));
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(receipt->idle());
}

TEST(ControlWorker, AnAdoptedObjectDiesOnTheWorkersThreadAfterTheHandleIsGone)
{
    const std::uint64_t before = ControlWorker::active_.load();
    auto worker = ControlWorker::create();
    ASSERT_TRUE(worker);
    std::thread::id workerThread;
    ASSERT_TRUE(worker->submit([&] { workerThread = std::this_thread::get_id(); }));
    ASSERT_TRUE(waitFor([&] { return worker->receipt()->word.load() == 0; }));

    std::atomic<bool> destroyed{false};
    std::thread::id destroyedOn;
    auto object = std::make_unique<int>(7);
    auto shared = worker->adopt(object, [&](int *p) {
        destroyedOn = std::this_thread::get_id();
        delete p;
        destroyed.store(true, std::memory_order_release);
    });
    ASSERT_TRUE(shared);
    EXPECT_FALSE(object);
    auto receipt = worker->receipt();

    // A second object is refused and stays with the caller.
    auto second = std::make_unique<int>(8);
    EXPECT_FALSE(worker->adopt(second, [](int *p) { delete p; }));
    ASSERT_TRUE(second);
    std::unique_ptr<int> none;
    EXPECT_FALSE(worker->adopt(none, [](int *p) { delete p; }));

    worker.reset();
    EXPECT_EQ(ControlWorker::active_.load(), before + 1); // the adopted object keeps the thread
    EXPECT_FALSE(receipt->idle());
    shared.reset();
    ASSERT_TRUE(waitFor([&] { return destroyed.load(std::memory_order_acquire); }));
    EXPECT_EQ(destroyedOn, workerThread);
    EXPECT_NE(destroyedOn, std::this_thread::get_id());
    ASSERT_TRUE(threadsBackTo(before));
    EXPECT_TRUE(receipt->idle());
}
