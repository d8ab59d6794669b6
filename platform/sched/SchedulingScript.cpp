/*
 * Copies a test's script field by field into the shared atomics that the scheduling calls read,
 * and reads their call counts back.
 */
#include "sched/SchedulingScript.h"

#include "sched/ScriptState.h"

namespace parv::platform::sched {

namespace detail {

ScriptState &state()
{
    static ScriptState instance;
    return instance;
}

} // namespace detail

void setScript(const Script &script)
{
    // Each store stands alone, so a thread already running could see a mix of old and new fields.
    detail::ScriptState &s = detail::state();
    auto const put = [](auto &atomic, auto value) { atomic.store(value, std::memory_order_relaxed); };
    put(s.createSucceeds, script.createSucceeds);
    put(s.extendedGetResult, script.extendedGetResult);
    put(s.constraintSetResult, script.constraintSetResult);
    put(s.constraintGetResult, script.constraintGetResult);
    put(s.constraintGetDefaults, script.constraintGetDefaults);
    put(s.computationSkew, script.computationSkew);
    put(s.constraintSkew, script.constraintSkew);
    put(s.extendedSetResult, script.extendedSetResult);
    put(s.joinResult, script.joinResult);
    put(s.startResult, script.startResult);
    put(s.startFailsFrom, script.startFailsFrom);
    put(s.finishResult, script.finishResult);
    put(s.finishFailsFrom, script.finishFailsFrom);
    // Zeroing starts and finishes also restarts the call numbers that startFailsFrom and
    // finishFailsFrom are compared with.
    for (auto *count : {&s.creates, &s.releases, &s.joins, &s.leaves, &s.starts, &s.finishes, &s.constraintSets,
             &s.extendedSets, &s.portReferences, &s.portReleases})
        put(*count, std::uint64_t(0));
}

void resetScript()
{
    setScript(Script{});
}

Counts counts()
{
    detail::ScriptState const &s = detail::state();
    using detail::read;
    // The values fill Counts by position and share one type, so a wrong order would still compile.
    return Counts{read(s.creates), read(s.releases), read(s.joins), read(s.leaves), read(s.starts),
        read(s.finishes), read(s.constraintSets), read(s.extendedSets), read(s.portReferences),
        read(s.portReleases)};
}

} // namespace parv::platform::sched
