#pragma once

// The macOS host clock calls the device layer uses. On this platform host ticks are nanoseconds (time
// base 1/1) and the raw uptime clock is CLOCK_MONOTONIC_RAW; under the simulator's manual clock both read
// virtual time instead, so a test steps them by hand.

#include <cstdint>
#include <ctime>

struct mach_timebase_info {
    std::uint32_t numer;
    std::uint32_t denom;
};
using mach_timebase_info_data_t = mach_timebase_info;
using mach_timebase_info_t = mach_timebase_info *;
using kern_return_t = int;
inline constexpr kern_return_t KERN_SUCCESS = 0;

#ifndef CLOCK_UPTIME_RAW
#define CLOCK_UPTIME_RAW CLOCK_MONOTONIC_RAW
#endif

// A source in front of the real clock: answers true with its own reading, false to fall through.
using ParvHostClockSource = bool (*)(std::uint64_t *nanoseconds);

extern "C" {
void ParvHostClock_SetSource(ParvHostClockSource source);
kern_return_t mach_timebase_info(mach_timebase_info_t info);
std::uint64_t mach_absolute_time();
std::uint64_t clock_gettime_nsec_np(clockid_t clock);
}
