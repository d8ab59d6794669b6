#include "devices/DeviceDiscoveryJobs.h"

namespace parv::engine::detail {

std::atomic<int> deviceDiscoveryJobs{0};

} // namespace parv::engine::detail
