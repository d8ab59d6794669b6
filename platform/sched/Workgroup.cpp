/*
 * Models audio work intervals with a small heap object for each and a thread-local record of the
 * calling thread's membership. A thread joins an interval, pairs each start with a finish, then
 * leaves; the record is what lets calls out of that order be refused. The calls are counted in the
 * shared script state, and the script can make creation, joining, starting and finishing fail.
 */
#include "sched/Workgroup.h"

#include "sched/ScriptState.h"

#include <cerrno>
#include <new>

struct os_workgroup_s {
    std::uint64_t magic = 0x5061727657470001ull;
};

namespace {

using parv::platform::sched::detail::bump;
using parv::platform::sched::detail::read;
using parv::platform::sched::detail::state;

// The calling thread's membership: which workgroup it joined and whether an interval is open.
struct Membership {
    os_workgroup_t workgroup = nullptr;
    bool inInterval = false;
};

thread_local Membership membership;

// The scripted answer of the n-th call: result from call failsFrom on, else 0.
int scripted(int result, std::uint64_t call, std::uint64_t failsFrom)
{
    // With result 5 and failsFrom 3, calls 1 and 2 give 0 and call 3 onwards gives 5.
    return result != 0 && call >= failsFrom ? result : 0;
}

} // namespace

extern "C" {

os_workgroup_interval_t AudioWorkIntervalCreate(const char *name, os_clockid_t clock,
    const AudioWorkIntervalCreateAttributes *)
{
    if (!name || clock != OS_CLOCK_MACH_ABSOLUTE_TIME || !read(state().createSucceeds))
        return nullptr;
    bump(state().creates);
    return new (std::nothrow) os_workgroup_s;
}

int os_workgroup_join(os_workgroup_t workgroup, os_workgroup_join_token_t token)
{
    bump(state().joins);
    if (!workgroup || !token)
        return EINVAL;
    if (int const result = read(state().joinResult); result != 0)
        return result;
    if (membership.workgroup)
        return EALREADY;
    membership.workgroup = workgroup;
    *token = os_workgroup_join_token_s{0x4A4F494Eull, std::uint64_t(reinterpret_cast<std::uintptr_t>(&membership)),
        workgroup};
    return 0;
}

void os_workgroup_leave(os_workgroup_t workgroup, os_workgroup_join_token_t token)
{
    bump(state().leaves);
    // The thread's record and the token must both name this workgroup, else nothing changes;
    // leaving also closes an open interval.
    if (workgroup && token && membership.workgroup == workgroup && token->workgroup == workgroup)
        membership = Membership{};
}

int os_workgroup_interval_start(os_workgroup_interval_t interval, std::uint64_t start, std::uint64_t deadline,
    os_workgroup_interval_data_t)
{
    auto &s = state();
    // The count after this call is its 1-based number, which startFailsFrom is compared with.
    std::uint64_t const call = bump(s.starts);
    if (int const result = scripted(read(s.startResult), call, read(s.startFailsFrom)); result != 0)
        return result;
    if (!interval || membership.workgroup != interval)
        return EPERM;
    // A deadline equal to start passes; a second start without a finish does not.
    if (deadline < start || membership.inInterval)
        return EINVAL;
    membership.inInterval = true;
    return 0;
}

int os_workgroup_interval_finish(os_workgroup_interval_t interval, os_workgroup_interval_data_t)
{
    auto &s = state();
    std::uint64_t const call = bump(s.finishes);
    int const result = scripted(read(s.finishResult), call, read(s.finishFailsFrom));
    // A scripted error skips these checks and is returned as it is.
    if (result == 0 && (!interval || membership.workgroup != interval || !membership.inInterval))
        return EINVAL;
    membership.inInterval = false; // a failed finish still closes the period
    return result;
}

void os_release(void *object)
{
    if (!object)
        return;
    bump(state().releases);
    // The cast is unchecked, so only pointers from AudioWorkIntervalCreate may come here.
    delete static_cast<os_workgroup_s *>(object);
}

} // extern "C"
