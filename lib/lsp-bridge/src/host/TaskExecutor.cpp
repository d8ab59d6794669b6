// Worker thread of a handle: runs the tasks a module submits.

#include "host/TaskExecutor.h"

#include "thread/ThreadName.h"

#include <chrono>
#include <system_error>

namespace parv::lsp {

bool TaskExecutor::start()
{
    if (running())
        return true;
    // Cleared before the thread exists; after an earlier shutdown the new worker would otherwise
    // leave at its first wake.
    stop_.store(false, std::memory_order_relaxed);
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool TaskExecutor::submit(Task& task)
{
    if (!running() || stop_.load(std::memory_order_relaxed))
        return false;
    Task::State expected = Task::State::Idle;
    const uint32_t head = head_.load(std::memory_order_relaxed);
    const uint32_t tail = tail_.load(std::memory_order_acquire);
    // The indices run freely and wrap: head 2 with tail 4294967294 still gives 4 queued. kCapacity
    // must stay a power of two so that the slot index continues across the wrap.
    if (head - tail >= kCapacity)
        return false;
    // relaxed: the ring slot's release below publishes the state change with it.
    if (!task.state_.compare_exchange_strong(expected, Task::State::Submitted, std::memory_order_relaxed))
        return false;
    ring_[head % kCapacity] = &task;
    head_.store(head + 1, std::memory_order_release);
    wake_.release();
    return true;
}

uint32_t TaskExecutor::queued() const
{
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
}

void TaskExecutor::loop()
{
    pthread_setname_np("parv-lsp-task");
    for (;;) {
        wake_.acquire();
        uint32_t tail = tail_.load(std::memory_order_relaxed);
        while (tail != head_.load(std::memory_order_acquire)) {
            Task* task = ring_[tail % kCapacity];
            // Advanced before the task runs, which frees the slot early and means queued() does
            // not count the running task.
            tail_.store(++tail, std::memory_order_release);
            task->state_.store(Task::State::Running, std::memory_order_relaxed);
            // Stays -1 when run() throws; an exception leaving the thread would end the process.
            int result = -1;
            try {
                result = task->run();
            } catch (...) {
            }
            task->result_ = result;
            // release: the result is visible to whoever sees the task completed.
            task->state_.store(Task::State::Completed, std::memory_order_release);
        }
        // Looked at only once the ring is drained, so tasks queued before the stop still run.
        if (stop_.load(std::memory_order_acquire))
            return;
    }
}

void TaskExecutor::shutdown()
{
    if (!running())
        return;
    // An empty queue may still leave the last task running; the join below waits for that one.
    while (queued() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownPollMs));
    stop_.store(true, std::memory_order_release);
    // Without this token the worker would sleep on in acquire() and the join would never return.
    wake_.release();
    thread_.join();
}

} // namespace parv::lsp
