// A background job's result reaches its receiver on the main thread, once, only through the event loop; one job
// runs at a time; a job that throws delivers nothing but its failure; letting go drops the result.

#include "devices/BackgroundJob.h"
#include "devices/tests/DevicesTestApplication.h"
#include "runtime/tests/EventLoopSpin.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using parv::engine::BackgroundJob;

class BackgroundJobHandOver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { parv::testing::installDevicesTestApplication(); }

    // Turns the event loop until done() holds; false after 5 s.
    static bool spin(const std::function<bool()> &done) { return parv::testing::spinEventLoopUntil(done); }
    // Turns the event loop for a while, for what must not happen.
    static void turn(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        spin([&] { return clock.elapsed() > ms; });
    }

    QObject context;
};

// The job fills a large result on its thread; the receiver reads all of it on the main thread.
TEST_F(BackgroundJobHandOver, DeliversOnTheMainThreadOnceAndOneAtATime)
{
    BackgroundJob<std::vector<int>> job;
    std::atomic<bool> release{false};
    std::optional<std::vector<int>> got;
    int calls = 0;
    QThread *receivedOn = nullptr;
    const bool started = job.start(
        &context,
        [&release] {
            while (!release.load())
                QThread::msleep(1);
            std::vector<int> values(4096);
            for (int i = 0; i < int(values.size()); ++i)
                values[i] = i * 3;
            return values;
        },
        [&](std::optional<std::vector<int>> result) {
            ++calls;
            receivedOn = QThread::currentThread();
            got = std::move(result);
        });
    ASSERT_TRUE(started);
    EXPECT_TRUE(job.busy());
    EXPECT_FALSE(job.start(&context, [] { return std::vector<int>(); }, [](auto) { FAIL() << "second job ran"; }));
    turn(20);
    EXPECT_EQ(calls, 0);
    release.store(true);
    // Not delivered from the job thread: only the event loop brings it.
    QThread::msleep(50);
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(spin([&] { return calls > 0; }));
    EXPECT_FALSE(job.busy());
    EXPECT_EQ(receivedOn, QThread::currentThread());
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 4096u);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ((*got)[i], i * 3);
    turn(20);
    EXPECT_EQ(calls, 1);
}

TEST_F(BackgroundJobHandOver, AThrowingJobDeliversNoResult)
{
    BackgroundJob<int> job;
    int calls = 0;
    std::optional<int> got = 7;
    job.start(&context, []() -> int { throw std::runtime_error("no devices"); },
              [&](std::optional<int> result) {
                  ++calls;
                  got = result;
              });
    ASSERT_TRUE(spin([&] { return calls > 0; }));
    EXPECT_FALSE(got.has_value());
    EXPECT_FALSE(job.busy());
}

// The receiver may start the next job at once; a chain of them runs one after another.
TEST_F(BackgroundJobHandOver, TheReceiverStartsTheNextJob)
{
    BackgroundJob<int> job;
    std::vector<int> seen;
    std::function<void(std::optional<int>)> receive = [&](std::optional<int> result) {
        seen.push_back(result.value_or(-1));
        if (seen.size() < 5) {
            EXPECT_TRUE(job.start(&context, [n = int(seen.size())] { return n; }, receive));
        }
    };
    job.start(&context, [] { return 0; }, receive);
    ASSERT_TRUE(spin([&] { return seen.size() == 5 && !job.busy(); }));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Each row lets go of a job while it runs, or after it finished but before the loop delivered it: the
// receiver is never called, and what the receiver held is released on the main thread.
TEST_F(BackgroundJobHandOver, LettingGoDropsTheResult)
{
    struct Row {
        const char *name;
        bool beforeTheJobEnds;
        bool destroy; // the owner goes, else it detaches and starts again
    };
    const Row rows[] = {
        {"detach while running", true, false},
        {"detach after the job posted", false, false},
        {"owner gone while running", true, true},
        {"owner gone after the job posted", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto job = std::make_unique<BackgroundJob<int>>();
        std::atomic<bool> release{false};
        std::atomic<bool> ended{false};
        auto held = std::make_shared<int>(1);
        std::weak_ptr<int> heldWatch = held;
        int calls = 0;
        job->start(
            &context,
            [&release, &ended] {
                while (!release.load())
                    QThread::msleep(1);
                ended.store(true);
                return 42;
            },
            [&calls, held = std::move(held)](std::optional<int>) { ++calls; });
        if (!row.beforeTheJobEnds) {
            release.store(true);
            while (!ended.load())
                QThread::msleep(1);
            QThread::msleep(20); // the job has posted; the loop has not turned
        }
        if (row.destroy) {
            job.reset();
        } else {
            job->detach();
            EXPECT_FALSE(job->busy());
        }
        EXPECT_TRUE(heldWatch.expired());
        release.store(true);
        ASSERT_TRUE(spin([&] { return ended.load(); }));
        turn(50);
        EXPECT_EQ(calls, 0);
        if (!row.destroy) {
            int next = 0;
            ASSERT_TRUE(job->start(&context, [] { return 5; }, [&](std::optional<int> r) { next = r.value_or(-1); }));
            ASSERT_TRUE(spin([&] { return next == 5; }));
        }
    }
}

} // namespace
