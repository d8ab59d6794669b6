// The scope monitor's thread.

#include "sources/CaptureScopeMonitor.h"

#include "thread/ThreadName.h"
#include "time/PlatformClock.h"

#include <chrono>

namespace parv::platform::mac {

namespace {
// Repeats the caller's evaluation on a thread of its own until it answers false, throws or the
// owner is destroyed. The beat and health flag are atomics read from outside, while the stop flag
// and its wake-up share the mutex.
constexpr std::int64_t Interval = 100'000'000;
}

CaptureScopeMonitor::CaptureScopeMonitor(std::function<bool()> evaluation) : beat(steadyNanoseconds())
{
    thread = std::thread([this, evaluation = std::move(evaluation)]() mutable { loop(std::move(evaluation)); });
}

CaptureScopeMonitor::~CaptureScopeMonitor()
{
    {
        // Set under the lock, or the loop could test the flag, miss the notification and sleep out
        // its slice.
        const std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void CaptureScopeMonitor::loop(std::function<bool()> evaluation)
{
    pthread_setname_np("parv-scope");
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            const std::int64_t deadline = steadyNanoseconds() + Interval;
            // The deadline is on the platform clock, which a test may drive by hand: then in short real waits.
            for (std::int64_t now = steadyNanoseconds(); !stopping && now < deadline; now = steadyNanoseconds())
                wake.wait_for(guard, std::chrono::nanoseconds(waitSliceNanoseconds(deadline - now, 2'000'000)));
            if (stopping)
                return;
        }
        // Beating before the evaluation as well lets a watcher measure how long one has been
        // running.
        beat.store(steadyNanoseconds());
        bool answer = false;
        try {
            answer = evaluation();
        } catch (...) {
            answer = false;
        }
        // A throw counts as false. The health flag is not raised again, and the beat stands still
        // from here.
        if (!answer) {
            healthyFlag.store(false);
            return;
        }
        beat.store(steadyNanoseconds());
    }
}

} // namespace parv::platform::mac
