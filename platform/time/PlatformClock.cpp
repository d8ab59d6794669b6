/*
 * Answers time queries and waits from the system clocks or, while the manual-clock flag is set,
 * from a shared virtual nanosecond counter. Sleeping and yielding then add to that counter, and
 * the steady and wall readings follow it.
 */
#include "time/PlatformClock.h"

#include "sim/SimulatorState.h"

#include <chrono>
#include <thread>

namespace parv::platform {

std::int64_t steadyNanoseconds()
{
    if (sim::detail::manualClock.load(std::memory_order_acquire))
        return sim::detail::virtualNanoseconds.load(std::memory_order_acquire);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool manualClock()
{
    return sim::detail::manualClock.load(std::memory_order_acquire);
}

void sleepForNanoseconds(std::int64_t nanoseconds)
{
    // Returning early also keeps a negative duration from turning virtual time back.
    if (nanoseconds <= 0)
        return;
    if (sim::detail::manualClock.load(std::memory_order_acquire)) {
        // The add is atomic, so overlapping sleeps sum: two of 5 ms advance the clock by 10 ms.
        sim::detail::virtualNanoseconds.fetch_add(nanoseconds, std::memory_order_acq_rel);
        return;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
}

void yieldThread()
{
    if (sim::detail::manualClock.load(std::memory_order_acquire))
        sim::detail::virtualNanoseconds.fetch_add(1'000'000, std::memory_order_acq_rel);
    // Yields under the manual clock too, giving the thread being polled for a chance to run.
    std::this_thread::yield();
}

std::int64_t waitSliceNanoseconds(std::int64_t left, std::int64_t slice)
{
    // The slice can end before the deadline, so a caller must recheck the time and wait again.
    if (sim::detail::manualClock.load(std::memory_order_acquire))
        return left < slice ? left : slice;
    return left;
}

std::int64_t wallClockMilliseconds()
{
    const auto real = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const std::int64_t step = sim::detail::wallClockStepMilliseconds.load(std::memory_order_relaxed);
    if (!sim::detail::manualClock.load(std::memory_order_acquire))
        return real() + step;
    // The wall time at the first manual reading, minus the virtual time then: virtual time runs on from it.
    static const std::int64_t origin =
        std::int64_t(real()) - sim::detail::virtualNanoseconds.load(std::memory_order_acquire) / 1'000'000;
    // If real time was 1,000,000 ms at virtual 5 ms, origin is 999,995, and virtual 8 ms reads
    // 1,000,003 plus step.
    return origin + sim::detail::virtualNanoseconds.load(std::memory_order_acquire) / 1'000'000 + step;
}

} // namespace parv::platform
