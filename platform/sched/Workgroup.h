#pragma once

// Audio work intervals and the workgroup calls on them. By default no work interval can be created (as on
// a machine without real-time audio workgroups), so the producer renders 240-frame blocks at its ordinary
// priority. Tests make creation succeed and script each call's result through sched/SchedulingScript.h.
// Interval start and finish are lock-free and allocation-free: the producer calls them on every tick.

#include <cstdint>

struct os_workgroup_s;
using os_workgroup_t = os_workgroup_s *;
using os_workgroup_interval_t = os_workgroup_s *;
using os_clockid_t = std::uint32_t;

inline constexpr os_clockid_t OS_CLOCK_MACH_ABSOLUTE_TIME = 32;

// Opaque per-join token, owned by the caller.
struct os_workgroup_join_token_s {
    std::uint64_t sig = 0;
    std::uint64_t thread = 0;
    os_workgroup_t workgroup = nullptr;
};
using os_workgroup_join_token_t = os_workgroup_join_token_s *;
struct os_workgroup_interval_data_s;
using os_workgroup_interval_data_t = os_workgroup_interval_data_s *;
struct AudioWorkIntervalCreateAttributes;

extern "C" {
// A new audio work interval on the given clock, or null when none can be created; release with os_release.
os_workgroup_interval_t AudioWorkIntervalCreate(const char *name, os_clockid_t clock,
    const AudioWorkIntervalCreateAttributes *attributes);
// 0, or an error number (EINVAL: no workgroup or token; EALREADY: the thread is in a workgroup).
int os_workgroup_join(os_workgroup_t workgroup, os_workgroup_join_token_t token);
void os_workgroup_leave(os_workgroup_t workgroup, os_workgroup_join_token_t token);
// 0, or an error number (EINVAL: deadline before start; EPERM: the calling thread has not joined).
int os_workgroup_interval_start(os_workgroup_interval_t interval, std::uint64_t start, std::uint64_t deadline,
    os_workgroup_interval_data_t data);
int os_workgroup_interval_finish(os_workgroup_interval_t interval, os_workgroup_interval_data_t data);
void os_release(void *object);
}
