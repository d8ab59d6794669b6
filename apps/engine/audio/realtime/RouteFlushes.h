#pragma once

// Producer thread: flush requests on the output paths of the current plan, and the plan's monitor route.
// Plain loops over a plan of at most 32 routes; nothing allocates.

#include "audio/realtime/DevicePlans.h"

#include <atomic>
#include <cstdint>

namespace parv::engine::private_audio {

// Asks for one more flush of path; the generation asked for (0 without a path). Relaxed: the producer is the
// counter's only writer, and the control side reads it after the applied sequence, which is released later.
inline std::uint64_t requestFlush(OutputPath *path)
{
    return path ? path->flushRequested.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
}

// The plan's last monitor route (the one the monitor plays through), or null.
inline const OutputRoute *lastMonitorRoute(const OutputPlan *plan)
{
    const OutputRoute *found = nullptr;
    if (plan)
        for (const OutputRoute &route : plan->routes)
            if (route.monitor)
                found = &route;
    return found;
}

// One flush request on every route's path (monitorOnly: only on monitor routes).
inline void flushRoutes(const OutputPlan *plan, bool monitorOnly = false)
{
    if (plan)
        for (const OutputRoute &route : plan->routes)
            if (route.monitor || !monitorOnly)
                requestFlush(route.path);
}

} // namespace parv::engine::private_audio
