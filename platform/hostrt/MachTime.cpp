// The host clock of the process: nanoseconds of CLOCK_MONOTONIC_RAW, time base 1/1. The simulator installs
// a source in front of it (its manual clock and IO-thread parking); a loaded driver reads the same clock.

#include "time/MachTime.h"

#include <atomic>

namespace {

// Acquire on read: the source's own state is set up before it is installed with release.
std::atomic<ParvHostClockSource> clockSource{nullptr};

} // namespace

extern "C" {

void ParvHostClock_SetSource(ParvHostClockSource source)
{
    clockSource.store(source, std::memory_order_release);
}

kern_return_t mach_timebase_info(mach_timebase_info_t info)
{
    if (!info)
        return 4; // KERN_INVALID_ARGUMENT
    info->numer = 1;
    info->denom = 1;
    return KERN_SUCCESS;
}

std::uint64_t clock_gettime_nsec_np(clockid_t clock)
{
    std::uint64_t nanoseconds = 0;
    if (ParvHostClockSource source = clockSource.load(std::memory_order_acquire); source && source(&nanoseconds))
        return nanoseconds;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return 0;
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

std::uint64_t mach_absolute_time()
{
    return clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
}

} // extern "C"
