#pragma once

// How late a thread that sleeps on sem_clockwait until an absolute CLOCK_MONOTONIC deadline wakes: this
// program's own sem_clockwait stands in front of the C library's and, for every wait that timed out,
// counts now minus the deadline in a histogram of 1 µs buckets (lock-free, nothing allocated). The audio
// host's producer waits so between ticks, so these are its tick wake-ups as they happen. Only the thread
// named to start() is counted (the producer); other threads' timed-out waits are only tallied, so a
// reader sees that none was mixed in.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

namespace wake {

inline constexpr std::size_t kBuckets = 100000; // 100 ms; later wakes go to the last bucket
inline std::atomic<std::uint64_t> histogram[kBuckets + 1];
inline std::atomic<std::uint64_t> worstUs{0};
inline std::atomic<bool> counting{false};
inline std::atomic<pthread_t> counted{};
inline std::atomic<std::uint64_t> otherWaits{0};

using ClockWait = int (*)(sem_t *, clockid_t, const timespec *);
inline ClockWait real = reinterpret_cast<ClockWait>(dlsym(RTLD_NEXT, "sem_clockwait"));

inline void start(pthread_t thread)
{
    counted.store(thread, std::memory_order_relaxed);
    otherWaits.store(0, std::memory_order_relaxed);
    for (auto &bucket : histogram)
        bucket.store(0, std::memory_order_relaxed);
    worstUs.store(0, std::memory_order_relaxed);
    counting.store(true, std::memory_order_release);
}

struct Figures {
    std::uint64_t samples = 0, p50Us = 0, p90Us = 0, p99Us = 0, worstUs = 0, otherWaits = 0;
};

inline Figures stop()
{
    counting.store(false, std::memory_order_release);
    Figures f;
    for (auto &bucket : histogram)
        f.samples += bucket.load(std::memory_order_relaxed);
    f.worstUs = worstUs.load(std::memory_order_relaxed);
    f.otherWaits = otherWaits.load(std::memory_order_relaxed);
    if (f.samples == 0)
        return f;
    // The smallest lateness that percent of the wakes reach (the last bucket stands for the worst).
    const auto quantile = [&](std::uint64_t percent) {
        const std::uint64_t need = (f.samples * percent + 99) / 100;
        std::uint64_t sum = 0;
        for (std::size_t us = 0; us <= kBuckets; ++us) {
            sum += histogram[us].load(std::memory_order_relaxed);
            if (sum >= need)
                return us == kBuckets ? f.worstUs : std::uint64_t(us);
        }
        return f.worstUs;
    };
    f.p50Us = quantile(50);
    f.p90Us = quantile(90);
    f.p99Us = quantile(99);
    return f;
}

} // namespace wake

extern "C" int sem_clockwait(sem_t *sem, clockid_t clock, const timespec *deadline)
{
    const int result = wake::real(sem, clock, deadline);
    if (result != 0 && errno == ETIMEDOUT && clock == CLOCK_MONOTONIC
        && wake::counting.load(std::memory_order_acquire)) {
        const int saved = errno;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Only the producer's ticks: the control side's timed command waits would count their own,
        // unhurried wake-ups.
        if (!pthread_equal(pthread_self(), wake::counted.load(std::memory_order_relaxed))) {
            wake::otherWaits.fetch_add(1, std::memory_order_relaxed);
            errno = saved;
            return result;
        }
        const std::int64_t lateNs = (std::int64_t(now.tv_sec) - deadline->tv_sec) * 1000000000
                                    + (now.tv_nsec - deadline->tv_nsec);
        const std::uint64_t us = lateNs > 0 ? std::uint64_t(lateNs / 1000) : 0;
        wake::histogram[us < wake::kBuckets ? us : wake::kBuckets].fetch_add(1, std::memory_order_relaxed);
        std::uint64_t worst = wake::worstUs.load(std::memory_order_relaxed);
        while (us > worst && !wake::worstUs.compare_exchange_weak(worst, us, std::memory_order_relaxed)) {
        }
        errno = saved;
    }
    return result;
}
