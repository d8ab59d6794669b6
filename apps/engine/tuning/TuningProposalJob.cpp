// The proposal job's thread and its hand-over.

#include "tuning/TuningProposalJob.h"

#include <system_error>
#include <thread>

namespace parv::engine {

namespace detail {
std::atomic<int> tuningProposalJobs{0};
} // namespace detail

TuningProposalJob TuningProposalJob::start(std::function<TuningProposalResult()> work)
{
    TuningProposalJob job;
    job.box_ = std::make_shared<Box>();
    detail::tuningProposalJobs.fetch_add(1, std::memory_order_relaxed); // only counts; the job's end releases
    try {
        std::thread([box = job.box_, work = std::move(work)]() mutable {
            try {
                box->result.emplace(work());
            } catch (...) {
                box->result.reset();
            }
            work = nullptr; // what the job held goes before anyone sees it done
            box->done.store(true, std::memory_order_release); // the result and the release above come first
            box->done.notify_all();
            detail::tuningProposalJobs.fetch_sub(1, std::memory_order_release); // the exit routine may go on
        }).detach();
    } catch (const std::system_error &) {
        job.box_->done.store(true, std::memory_order_release);
        detail::tuningProposalJobs.fetch_sub(1, std::memory_order_relaxed);
    }
    return job;
}

void TuningProposalJob::wait() const
{
    if (box_)
        box_->done.wait(false, std::memory_order_acquire);
}

} // namespace parv::engine
