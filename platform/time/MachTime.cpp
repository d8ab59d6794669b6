#include "time/MachTime.h"

#include "sim/ClockHooks.h"
#include "sim/SimulatorState.h"

extern "C" {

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
    // A parked IO thread stops here (the simulator's script), inside whatever procedure read the clock.
    parv::platform::sim::detail::clockReadHook();
    if (parv::platform::sim::detail::manualClock.load(std::memory_order_acquire))
        return std::uint64_t(parv::platform::sim::detail::virtualNanoseconds.load(std::memory_order_acquire));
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
