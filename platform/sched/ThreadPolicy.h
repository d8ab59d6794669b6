#pragma once

// The Mach thread calls the audio producer makes to ask for real-time scheduling: the thread's port and
// its extended and time-constraint policies. Linux has no Mach policies; a thread's policies are kept per
// thread here and read back as set, but never applied to the kernel (the time-constraint policy would be
// SCHED_DEADLINE, which an ordinary process may not take). Tests script the results through
// sched/SchedulingScript.h.

#include "time/MachTime.h"

#include <cstdint>

using mach_port_t = std::uint32_t;
using thread_act_t = mach_port_t;
using natural_t = std::uint32_t;
using integer_t = std::int32_t;
using boolean_t = std::uint32_t;
using mach_msg_type_number_t = natural_t;
using thread_policy_flavor_t = natural_t;
using thread_policy_t = integer_t *;

inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;

inline constexpr thread_policy_flavor_t THREAD_EXTENDED_POLICY = 1;
inline constexpr thread_policy_flavor_t THREAD_TIME_CONSTRAINT_POLICY = 2;

struct thread_extended_policy {
    boolean_t timeshare;
};
using thread_extended_policy_data_t = thread_extended_policy;
inline constexpr mach_msg_type_number_t THREAD_EXTENDED_POLICY_COUNT = 1;

struct thread_time_constraint_policy {
    std::uint32_t period;
    std::uint32_t computation;
    std::uint32_t constraint;
    boolean_t preemptible;
};
using thread_time_constraint_policy_data_t = thread_time_constraint_policy;
inline constexpr mach_msg_type_number_t THREAD_TIME_CONSTRAINT_POLICY_COUNT = 4;

extern "C" {
// The calling thread's port (its kernel thread id here); each call takes one reference.
mach_port_t mach_thread_self();
mach_port_t mach_task_self();
kern_return_t mach_port_deallocate(mach_port_t task, mach_port_t name);

// getDefault in: whether the caller accepts defaults; out: whether defaults were returned (no policy of
// that flavour was set on the thread).
kern_return_t thread_policy_get(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t info,
    mach_msg_type_number_t *count, boolean_t *getDefault);
kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t info,
    mach_msg_type_number_t count);
}
