#pragma once

// Test control of the scheduling stand-ins (thread policies, work intervals): what the next calls answer,
// and how often each was made. For tests only; a script is set before the thread that uses it starts.

#include <cstdint>

namespace parv::platform::sched {

struct Script {
    bool createSucceeds = false;     // AudioWorkIntervalCreate returns an interval
    int extendedGetResult = 0;       // thread_policy_get, extended policy
    int constraintSetResult = 0;     // thread_policy_set, time-constraint policy
    int constraintGetResult = 0;     // thread_policy_get, time-constraint policy
    bool constraintGetDefaults = false; // the read answers defaults as if nothing were set
    std::int32_t computationSkew = 0; // added to the computation read back (a kernel that adjusted it)
    std::int32_t constraintSkew = 0; // added to the constraint read back
    int extendedSetResult = 0;       // thread_policy_set, extended policy (restoring a time-sharing thread)
    int joinResult = 0;              // os_workgroup_join
    int startResult = 0;             // os_workgroup_interval_start, from call startFailsFrom on (1-based)
    std::uint64_t startFailsFrom = 1;
    int finishResult = 0;            // os_workgroup_interval_finish, from call finishFailsFrom on
    std::uint64_t finishFailsFrom = 1;
};

struct Counts {
    std::uint64_t creates = 0, releases = 0, joins = 0, leaves = 0, starts = 0, finishes = 0;
    std::uint64_t constraintSets = 0, extendedSets = 0, portReferences = 0, portReleases = 0;
};

// Replaces the script and zeroes the counts.
void setScript(const Script &script);
// Back to the default machine: no work interval, every policy call succeeds.
void resetScript();
Counts counts();

} // namespace parv::platform::sched
