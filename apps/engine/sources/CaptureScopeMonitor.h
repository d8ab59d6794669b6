#pragma once

// A thread that runs an evaluation 100 ms after the previous one ended, for as long as it answers true,
// with a health flag and a heartbeat the capture thread watches. Destruction stops and joins it; an
// evaluation in progress finishes first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace parv::platform::mac {

class CaptureScopeMonitor {
public:
    // Throws only when no thread can be made.
    explicit CaptureScopeMonitor(std::function<bool()> evaluation);
    ~CaptureScopeMonitor();
    CaptureScopeMonitor(const CaptureScopeMonitor &) = delete;
    CaptureScopeMonitor &operator=(const CaptureScopeMonitor &) = delete;

    bool healthy() const { return healthyFlag.load(); }
    // Steady nanoseconds of the last beat: made, before each evaluation, after each that answered true.
    std::int64_t lastBeat() const { return beat.load(); }

private:
    void loop(std::function<bool()> evaluation);

    std::atomic<std::int64_t> beat{0};
    std::atomic<bool> healthyFlag{true};
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

} // namespace parv::platform::mac
