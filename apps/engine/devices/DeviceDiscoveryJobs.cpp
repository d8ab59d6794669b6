/*
 * Keeps one process-wide count of running discovery jobs: creating a token adds one, and an atomic
 * exchange lets only the first release, explicit or by destruction, subtract it again.
 */
#include "devices/DeviceDiscoveryJobs.h"

namespace parv::engine::detail {

std::atomic<int> deviceDiscoveryJobs{0};

} // namespace parv::engine::detail

namespace parv::engine {

DeviceDiscoveryActivity::DeviceDiscoveryActivity()
{
    detail::deviceDiscoveryJobs.fetch_add(1, std::memory_order_acq_rel); // the exit routine reads it
}

DeviceDiscoveryActivity::~DeviceDiscoveryActivity()
{
    finish();
}

void DeviceDiscoveryActivity::finish()
{
    if (active.exchange(false, std::memory_order_acq_rel))
        detail::deviceDiscoveryJobs.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace parv::engine
