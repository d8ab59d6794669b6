#pragma once

// A plug-in control thread with a one-job mailbox. Its owner (the main thread) submits blocking plug-in work
// here so that it never blocks itself; objects that must die on this thread (a prepared plug-in handle) are
// handed over with adopt. At most 64 live in the process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace parv::plugins {

class ControlWorker
{
public:
    static constexpr std::uint64_t kMaxThreads = 64;
    static constexpr std::uint32_t kClosedBit = 0x80000000u;

    // The part of a worker that may outlive it: whether it still has work in hand.
    struct CloseReceipt
    {
        // Bit 31: closed (no job is accepted any more); bits 0-30: accepted jobs not yet finished.
        std::atomic<std::uint32_t> word{0};
        std::atomic<bool> adoptionPending{false}; // an adopted object waits for destruction

        // Closed, nothing outstanding, nothing left to destroy.
        bool idle() const;
        void close() { word.fetch_or(kClosedBit, std::memory_order_acq_rel); } // orders earlier accepts before
    };

    static std::atomic<std::uint64_t> active_; // live control threads in this process

    // A new worker with its thread running; empty when 64 are alive or the thread cannot be started.
    static std::shared_ptr<ControlWorker> create();

    ControlWorker(const ControlWorker &) = delete;
    ControlWorker &operator=(const ControlWorker &) = delete;
    // Closes the worker: the job it runs and the one waiting still run, then the thread ends.
    ~ControlWorker();

    // Puts job into the mailbox; false (the job destroyed here, never run) when the worker or its receipt is
    // closed, or a job already waits.
    bool submit(std::function<void()> job);

    // Takes object over; its last release, on any thread, has this worker's thread destroy it with deleter.
    // Empty (object left with the caller) for a null object or when this worker has adopted one before.
    template <typename T, typename Deleter>
    std::shared_ptr<T> adopt(std::unique_ptr<T> &object, Deleter deleter)
    {
        if (!object || adopted_.exchange(true, std::memory_order_relaxed)) // only this flag is guarded
            return {};
        std::shared_ptr<ControlWorker> self = self_.lock();
        setAdoptionDeleter([deleter = std::move(deleter)](void *p) mutable { deleter(static_cast<T *>(p)); });
        T *raw = object.release();
        return std::shared_ptr<T>(raw, [self = std::move(self)](T *p) mutable {
            handOver(*self, p);
            self.reset();
        });
    }

    std::shared_ptr<CloseReceipt> receipt() const;

    struct State;

private:
    ControlWorker() = default;
    void setAdoptionDeleter(std::function<void(void *)> deleter);
    static void handOver(ControlWorker &worker, void *object);
    static void run(std::shared_ptr<State> state);

    std::weak_ptr<ControlWorker> self_;
    std::shared_ptr<State> state_;
    std::atomic<bool> adopted_{false};
};

} // namespace parv::plugins
