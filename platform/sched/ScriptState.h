#pragma once

// The scheduling stand-ins' shared state: the current script and the call counts, as relaxed atomics (a
// script is set before the thread that reads it starts; the counts are only reported).

#include "sched/SchedulingScript.h"

#include <atomic>
#include <cstdint>

namespace parv::platform::sched::detail {

struct ScriptState {
    std::atomic<bool> createSucceeds{false};
    std::atomic<int> extendedGetResult{0}, constraintSetResult{0}, constraintGetResult{0};
    std::atomic<bool> constraintGetDefaults{false};
    std::atomic<std::int32_t> computationSkew{0}, constraintSkew{0};
    std::atomic<int> extendedSetResult{0}, joinResult{0};
    std::atomic<int> startResult{0}, finishResult{0};
    std::atomic<std::uint64_t> startFailsFrom{1}, finishFailsFrom{1};

    std::atomic<std::uint64_t> creates{0}, releases{0}, joins{0}, leaves{0}, starts{0}, finishes{0};
    std::atomic<std::uint64_t> constraintSets{0}, extendedSets{0}, portReferences{0}, portReleases{0};
};

ScriptState &state();

// Adds one to a count and returns the new value.
inline std::uint64_t bump(std::atomic<std::uint64_t> &count)
{
    return count.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class T>
T read(const std::atomic<T> &value)
{
    return value.load(std::memory_order_relaxed);
}

} // namespace parv::platform::sched::detail
