/*
 * Keeps each thread's extended and time-constraint policies in thread-local storage, so that what
 * thread_policy_set accepts can be read back with thread_policy_get. The two policies exclude each
 * other: a time constraint turns time sharing off, and turning time sharing on drops the
 * constraint. Both calls ask the shared script for a result before they check the count, so a test
 * can make them fail. The port argument is only compared with zero; the policies used are the
 * calling thread's.
 */
#include "sched/ThreadPolicy.h"

#include "sched/ScriptState.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

using parv::platform::sched::detail::bump;
using parv::platform::sched::detail::read;
using parv::platform::sched::detail::state;

// What the kernel answers for a thread that never asked for a time-constraint policy.
constexpr thread_time_constraint_policy defaultConstraint{0, 50000, 50000, 1};

// The policies a thread has set, kept for reading back; nothing here reaches the Linux scheduler.
struct ThreadPolicies {
    boolean_t timeshare = 1;
    bool constraintSet = false;
    thread_time_constraint_policy constraint = defaultConstraint;
};

// One copy per thread, so no lock is needed, and a new thread starts time-sharing with no
// constraint.
thread_local ThreadPolicies policies;

} // namespace

extern "C" {

mach_port_t mach_thread_self()
{
    bump(state().portReferences);
    // A Linux thread id is never 0, which leaves 0 free to mean no port in the checks below.
    return mach_port_t(syscall(SYS_gettid));
}

mach_port_t mach_task_self()
{
    return mach_port_t(getpid());
}

kern_return_t mach_port_deallocate(mach_port_t, mach_port_t name)
{
    if (name == 0)
        return KERN_INVALID_ARGUMENT;
    bump(state().portReleases);
    return KERN_SUCCESS;
}

kern_return_t thread_policy_get(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t info,
    mach_msg_type_number_t *count, boolean_t *getDefault)
{
    if (thread == 0 || !info || !count || !getDefault)
        return KERN_INVALID_ARGUMENT;
    auto &s = state();
    switch (flavor) {
    case THREAD_EXTENDED_POLICY: {
        if (int const scripted = read(s.extendedGetResult); scripted != 0)
            return scripted;
        if (*count < THREAD_EXTENDED_POLICY_COUNT)
            return KERN_INVALID_ARGUMENT;
        info[0] = integer_t(policies.constraintSet ? 0 : policies.timeshare);
        *count = THREAD_EXTENDED_POLICY_COUNT;
        *getDefault = 0;
        return KERN_SUCCESS;
    }
    case THREAD_TIME_CONSTRAINT_POLICY: {
        if (int const scripted = read(s.constraintGetResult); scripted != 0)
            return scripted;
        if (*count < THREAD_TIME_CONSTRAINT_POLICY_COUNT)
            return KERN_INVALID_ARGUMENT;
        // The script can claim defaults even for a thread with a constraint; the skews are then
        // left out.
        bool const defaults = !policies.constraintSet || read(s.constraintGetDefaults);
        thread_time_constraint_policy answer = defaults ? defaultConstraint : policies.constraint;
        if (!defaults) {
            // A negative skew wraps in unsigned arithmetic and so subtracts: a computation of
            // 50000 with a skew of -1000 reads back as 49000.
            answer.computation += std::uint32_t(read(s.computationSkew));
            answer.constraint += std::uint32_t(read(s.constraintSkew));
        }
        info[0] = integer_t(answer.period);
        info[1] = integer_t(answer.computation);
        info[2] = integer_t(answer.constraint);
        info[3] = integer_t(answer.preemptible);
        *count = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
        *getDefault = defaults ? 1 : 0;
        return KERN_SUCCESS;
    }
    default:
        return KERN_INVALID_ARGUMENT;
    }
}

kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t info,
    mach_msg_type_number_t count)
{
    if (thread == 0 || !info)
        return KERN_INVALID_ARGUMENT;
    auto &s = state();
    switch (flavor) {
    case THREAD_EXTENDED_POLICY:
        // Counted ahead of the script and the count check, so calls refused there are included.
        bump(s.extendedSets);
        if (int const scripted = read(s.extendedSetResult); scripted != 0)
            return scripted;
        if (count < THREAD_EXTENDED_POLICY_COUNT)
            return KERN_INVALID_ARGUMENT;
        policies.timeshare = info[0] != 0;
        // Setting timeshare to 0 leaves an earlier constraint in force.
        if (policies.timeshare)
            policies.constraintSet = false;
        return KERN_SUCCESS;
    case THREAD_TIME_CONSTRAINT_POLICY: {
        bump(s.constraintSets);
        if (int const scripted = read(s.constraintSetResult); scripted != 0)
            return scripted;
        if (count < THREAD_TIME_CONSTRAINT_POLICY_COUNT)
            return KERN_INVALID_ARGUMENT;
        // With a period of 1000 and a constraint of 900, a computation of 500 passes and one of
        // 950 is refused; a period of 0 skips the period check. A refusal leaves the earlier
        // policy as it was.
        thread_time_constraint_policy const asked{std::uint32_t(info[0]), std::uint32_t(info[1]),
            std::uint32_t(info[2]), boolean_t(info[3])};
        // The kernel's own checks: a computation inside the constraint, a constraint inside the period.
        if (asked.computation == 0 || asked.computation > asked.constraint
            || (asked.period != 0 && asked.constraint > asked.period))
            return KERN_INVALID_ARGUMENT;
        policies.constraint = asked;
        policies.constraintSet = true;
        policies.timeshare = 0;
        return KERN_SUCCESS;
    }
    default:
        return KERN_INVALID_ARGUMENT;
    }
}

} // extern "C"
