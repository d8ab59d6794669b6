// The proposal job's thread and hand-over: nothing of the result before it is done, what the job held gone by
// then, a throwing job finished without a result, and the exit routine's count back to zero.

#include "tuning/TuningProposalJob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace parv::engine;

namespace {

bool countReturnsToZero()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (detail::tuningProposalJobs.load() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return detail::tuningProposalJobs.load() == 0;
}

} // namespace

TEST(TuningProposalJob, HandsItsResultOverOnlyOnceDoneAndWithoutWhatItHeld)
{
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = held;
    TuningProposalJob job = TuningProposalJob::start([gate, held = std::move(held)] {
        while (!gate->load(std::memory_order_acquire))
            std::this_thread::yield();
        TuningProposalResult result;
        result.ok = true;
        result.error = QStringLiteral("无");
        return result;
    });
    EXPECT_TRUE(job.running());
    EXPECT_FALSE(job.hasResult());
    EXPECT_EQ(detail::tuningProposalJobs.load(), 1);
    const TuningProposalJob kept = job;
    job = {}; // let go of: the job still runs to its end
    EXPECT_FALSE(job.running());
    gate->store(true, std::memory_order_release);
    kept.wait();
    ASSERT_TRUE(kept.hasResult());
    EXPECT_TRUE(kept.result().ok);
    EXPECT_EQ(kept.result().error, QStringLiteral("无"));
    EXPECT_TRUE(watch.expired()) << "the job's own copies go before it is seen done";
    EXPECT_TRUE(countReturnsToZero());
}

TEST(TuningProposalJob, AThrowingJobFinishesWithoutAResult)
{
    const TuningProposalJob job =
        TuningProposalJob::start([]() -> TuningProposalResult { throw std::runtime_error("fails"); });
    job.wait();
    EXPECT_FALSE(job.running());
    EXPECT_FALSE(job.hasResult());
    EXPECT_TRUE(countReturnsToZero());
}
