#pragma once

// The proposal job of one take: the builder on a thread of its own, its result handed to the main thread
// through one flag. The job drops what it was given (the take's copy among it) before it stores the result,
// then sets `done` with release; the main thread reads nothing of the result before it sees `done` with
// acquire. No Qt future: Qt comes uninstrumented, so a future's result and its pool's bookkeeping are ordered
// by locks the thread sanitizer cannot see. A job the main thread lets go of runs to its end. Main thread,
// except the job.

#include "tuning/TuningProposal.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace parv::engine {

namespace detail {
// Proposal jobs whose threads still run; the exit routine waits for none to be left.
extern std::atomic<int> tuningProposalJobs;
} // namespace detail

class TuningProposalJob {
public:
    // A job running work(); one that could not start is finished without a result.
    static TuningProposalJob start(std::function<TuningProposalResult()> work);

    // Started and not yet finished.
    bool running() const { return box_ && !box_->done.load(std::memory_order_acquire); }
    // Finished with a result (none when the work threw or no thread could be started).
    bool hasResult() const { return box_ && box_->done.load(std::memory_order_acquire) && box_->result; }
    // Only after hasResult().
    const TuningProposalResult &result() const { return *box_->result; }
    // Blocks until the job finished (the self test only; the runtime polls).
    void wait() const;

private:
    struct Box {
        std::optional<TuningProposalResult> result; // written by the job before done
        std::atomic<bool> done{false};
    };
    std::shared_ptr<Box> box_; // null: no job
};

} // namespace parv::engine
