#pragma once

// The background task thread of a handle (the matcher's file loading and analysis run on it).
// The module submits tasks from the processing thread without waiting or allocating; the
// executor runs them one at a time on its own worker thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <semaphore>
#include <thread>

namespace parv::lsp {

class Task {
public:
    enum class State : int { Idle, Submitted, Running, Completed };

    virtual ~Task() = default;

    // Worker thread. The result is kept for the module to read once the task completed.
    virtual int run() = 0;

    State state() const { return state_.load(std::memory_order_acquire); }
    bool idle() const { return state() == State::Idle; }
    bool completed() const { return state() == State::Completed; }
    int result() const { return result_; } // valid once completed()
    // Processing thread: a completed task becomes idle again so that it can be resubmitted.
    void reset()
    {
        if (completed())
            state_.store(State::Idle, std::memory_order_relaxed);
    }

private:
    friend class TaskExecutor;
    std::atomic<State> state_{State::Idle};
    int result_ = 0;
};

class TaskExecutor {
public:
    static constexpr uint32_t kCapacity = 64;
    static constexpr int kShutdownPollMs = 20;

    TaskExecutor() = default;
    ~TaskExecutor() { shutdown(); }
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    // Creating thread: starts the worker; false when the thread cannot be started.
    bool start();
    bool running() const { return thread_.joinable(); }

    // Processing thread: queues an idle task. False when the task is not idle, the queue is full
    // or the executor is not running. Never blocks, locks or allocates.
    bool submit(Task& task);

    // Waits in 20 ms steps until nothing is queued, then stops and joins the worker.
    void shutdown();

    // Tasks queued and not yet taken by the worker.
    uint32_t queued() const;

private:
    void loop();

    std::array<Task*, kCapacity> ring_{};
    // Single producer (the processing thread), single consumer (the worker): each side loads the
    // other's index with acquire and publishes its own with release.
    std::atomic<uint32_t> head_{0}; // next slot to write
    std::atomic<uint32_t> tail_{0}; // next slot to read
    std::counting_semaphore<> wake_{0}; // may hold more tokens than tasks: harmless
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace parv::lsp
