/*
 * Answers version checks from the simulated machine's registry, loading the machine on first use.
 */
#include "system/SystemVersion.h"

#include "sim/SimulatorState.h"

namespace parv::platform {

bool systemVersionAtLeast(int major, int minor)
{
    auto lock = sim::detail::lockLoaded();
    const auto &r = sim::detail::registry();
    // The minor number counts only when the majors match: 14.4 passes 13.6 but fails 14.5.
    return r.versionMajor > major || (r.versionMajor == major && r.versionMinor >= minor);
}

} // namespace parv::platform
