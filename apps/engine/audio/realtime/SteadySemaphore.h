#pragma once

// A counting semaphore whose waits end at absolute deadlines of the steady clock (CLOCK_MONOTONIC), and that
// clock itself. Releasing is lock-free and allocation-free, so the producer thread may release; only the
// producer's tick wait and the control thread's command waits block in acquireUntil.

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <semaphore.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define PARV_STEADY_SEMAPHORE_TSAN 1
#endif
#endif

namespace parv::engine::private_audio {

// The steady clock in nanoseconds.
inline std::int64_t steadyNowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class SteadySemaphore {
public:
    SteadySemaphore() { sem_init(&semaphore, 0, 0); }
    ~SteadySemaphore() { sem_destroy(&semaphore); }
    SteadySemaphore(const SteadySemaphore &) = delete;
    SteadySemaphore &operator=(const SteadySemaphore &) = delete;

    void release() { sem_post(&semaphore); }

    // Releases one permit only when none is waiting, so the semaphore carries at most one. Another releaser
    // may slip in between the look and the post; the only releaser of such a semaphore is one thread.
    void releaseIfNone()
    {
        if (available() <= 0)
            sem_post(&semaphore);
    }

    // Takes a permit if one is waiting, without blocking.
    bool tryAcquire() { return sem_trywait(&semaphore) == 0; }

    // Waits for a permit until the absolute steady-clock deadline; true when one was taken, false at the
    // deadline. A signal does not end the wait early.
    bool acquireUntil(std::int64_t deadlineNs)
    {
        timespec const at{time_t(deadlineNs / 1'000'000'000), long(deadlineNs % 1'000'000'000)};
        for (;;) {
            if (sem_clockwait(&semaphore, CLOCK_MONOTONIC, &at) == 0) {
#if defined(PARV_STEADY_SEMAPHORE_TSAN)
                // ThreadSanitizer sees sem_post but not this wait: the permit carries what was written before it.
                __tsan_acquire(&semaphore);
#endif
                return true;
            }
            if (errno != EINTR)
                return false;
        }
    }

    // Permits waiting now (a snapshot).
    int available()
    {
        int value = 0;
        sem_getvalue(&semaphore, &value);
        return value;
    }

    // Drops every waiting permit (the host's stop, after its threads are joined).
    void drain()
    {
        while (tryAcquire()) {
        }
    }

private:
    sem_t semaphore;
};

} // namespace parv::engine::private_audio
