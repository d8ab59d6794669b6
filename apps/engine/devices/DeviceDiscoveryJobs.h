#pragma once

#include <atomic>

namespace parv::engine {

namespace detail {
// Device-discovery jobs running on their threads; the exit routine leaves at once while any does.
extern std::atomic<int> deviceDiscoveryJobs;
} // namespace detail

} // namespace parv::engine::detail

namespace parv::engine {

// One running discovery job (an inventory or an external-source enumeration), counted in
// detail::deviceDiscoveryJobs from creation until finished: by the job itself when it is done, or else by the
// last owner of the token letting it go. Any thread.
class DeviceDiscoveryActivity {
public:
    DeviceDiscoveryActivity();
    ~DeviceDiscoveryActivity();
    DeviceDiscoveryActivity(const DeviceDiscoveryActivity &) = delete;
    DeviceDiscoveryActivity &operator=(const DeviceDiscoveryActivity &) = delete;

    // Drops the count once, however often it is called.
    void finish();

private:
    std::atomic<bool> active{true};
};

} // namespace parv::engine
