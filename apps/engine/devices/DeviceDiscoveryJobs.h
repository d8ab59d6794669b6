#pragma once

#include <atomic>

namespace parv::engine::detail {

// Device-discovery jobs running on the thread pool; the exit routine leaves at once while any runs.
extern std::atomic<int> deviceDiscoveryJobs;

} // namespace parv::engine::detail
