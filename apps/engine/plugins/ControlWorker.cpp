// Runs on the main thread (create, submit, close) and on each worker's own thread (run, jobs, deleters).
// submit and closing never take the mutex: it only guards the thread's wait, which a 20 ms deadline bounds
// so that a notification sent without it cannot be lost for longer.

#include "plugins/ControlWorker.h"

#include "thread/ThreadName.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace parv::plugins {

std::atomic<std::uint64_t> ControlWorker::active_{0};

struct ControlWorker::State
{
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<std::function<void()> *> mailbox{nullptr};
    std::atomic<bool> closing{false}; // set by the handle's owner, read by the thread and by submit
    std::atomic<void *> adoptionSlot{nullptr};
    std::function<void(void *)> adoptionDeleter; // written before the object can reach the slot
    std::shared_ptr<CloseReceipt> receipt;
};

bool ControlWorker::CloseReceipt::idle() const
{
    // Acquire: what the finished jobs and the deleter did is visible to whoever sees them done.
    return word.load(std::memory_order_acquire) == kClosedBit && !adoptionPending.load(std::memory_order_acquire);
}

std::shared_ptr<ControlWorker> ControlWorker::create()
{
    // Relaxed: the count only limits; nothing is published through it.
    std::uint64_t live = active_.load(std::memory_order_relaxed);
    do {
        if (live >= kMaxThreads)
            return {};
    } while (!active_.compare_exchange_weak(live, live + 1, std::memory_order_relaxed));

    std::shared_ptr<ControlWorker> worker;
    try {
        auto state = std::make_shared<State>();
        state->receipt = std::make_shared<CloseReceipt>();
        worker.reset(new ControlWorker);
        worker->self_ = worker;
        worker->state_ = state;
        std::thread(&ControlWorker::run, std::move(state)).detach();
    } catch (const std::bad_alloc &) {
        worker.reset();
    } catch (const std::system_error &) {
        worker.reset();
    }
    if (!worker)
        active_.fetch_sub(1, std::memory_order_release);
    return worker;
}

ControlWorker::~ControlWorker()
{
    if (!state_)
        return;
    state_->receipt->close();
    state_->closing.store(true, std::memory_order_release); // the thread sees every submit made before
    state_->wake.notify_one();
}

bool ControlWorker::submit(std::function<void()> job)
{
    State &state = *state_;
    if (state.closing.load(std::memory_order_acquire))
        return false;
    auto *held = new (std::nothrow) std::function<void()>(std::move(job));
    if (!held)
        return false;
    std::atomic<std::uint32_t> &word = state.receipt->word;
    std::uint32_t seen = word.load(std::memory_order_relaxed);
    do {
        if (seen > 0x7ffffffeu) { // closed, or the count would overflow
            delete held;
            return false;
        }
    } while (!word.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    std::function<void()> *empty = nullptr;
    // Release: the thread that takes the job sees it whole.
    if (!state.mailbox.compare_exchange_strong(empty, held, std::memory_order_release, std::memory_order_relaxed)) {
        delete held;
        word.fetch_sub(1, std::memory_order_release);
        return false;
    }
    state.wake.notify_one();
    return true;
}

std::shared_ptr<ControlWorker::CloseReceipt> ControlWorker::receipt() const
{
    return state_->receipt;
}

void ControlWorker::setAdoptionDeleter(std::function<void(void *)> deleter)
{
    state_->adoptionDeleter = std::move(deleter);
    state_->receipt->adoptionPending.store(true, std::memory_order_release);
}

void ControlWorker::handOver(ControlWorker &worker, void *object)
{
    // Release: the thread that takes the object sees the deleter written before it.
    worker.state_->adoptionSlot.store(object, std::memory_order_release);
    worker.state_->wake.notify_one();
}

void ControlWorker::run(std::shared_ptr<State> held)
{
    pthread_setname_np("parv-plugin-ctl");
    State &state = *held;
    const auto destroyAdopted = [&state] {
        void *object = state.adoptionSlot.exchange(nullptr, std::memory_order_acquire);
        if (!object)
            return;
        state.adoptionDeleter(object);
        state.adoptionDeleter = nullptr;
        state.receipt->adoptionPending.store(false, std::memory_order_release); // after the object is gone
    };
    for (;;) {
        std::function<void()> *job = nullptr;
        {
            std::unique_lock lock(state.mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (!state.closing.load(std::memory_order_acquire)
                   && !state.mailbox.load(std::memory_order_relaxed)
                   && !state.adoptionSlot.load(std::memory_order_relaxed)
                   && std::chrono::steady_clock::now() < deadline)
                state.wake.wait_until(lock, deadline);
            job = state.mailbox.exchange(nullptr, std::memory_order_acquire); // pairs with submit's release
        }
        destroyAdopted();
        if (job) {
            try {
                (*job)();
            } catch (...) {
                // A failing job must not end the thread that serves the instance's later jobs.
            }
            delete job;
            state.receipt->word.fetch_sub(1, std::memory_order_release); // the job's effects come before
        }
        if (state.closing.load(std::memory_order_acquire) && !state.mailbox.load(std::memory_order_acquire))
            break;
    }
    destroyAdopted();
    held.reset(); // before the count goes down: nothing of the worker is left when the exit routine sees 0
    active_.fetch_sub(1, std::memory_order_release); // the exit routine may proceed once every thread is done
}

} // namespace parv::plugins
