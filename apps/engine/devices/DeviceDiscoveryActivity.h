#pragma once

// One running device-discovery job (an inventory or an external-source enumeration), counted in
// detail::deviceDiscoveryJobs from creation until it is released: by the job itself when it is done, or
// else by the last owner of the token letting it go. Any thread.

#include <atomic>

namespace parv::engine {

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
