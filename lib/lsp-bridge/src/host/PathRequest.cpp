#include "host/PathRequest.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace parv::lsp {

void PathRequest::submit(const char* path)
{
    // acquire: the module's last writes under the flag are visible before ours.
    while (spin.exchange(0, std::memory_order_acquire) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::strncpy(requested, path, kMaxPath - 1);
    requested[kMaxPath - 1] = '\0';
    requestedFlags = 0;
    ++requests;
    // release: the request is complete before the module can take the flag.
    spin.exchange(1, std::memory_order_release);
}

bool PathRequest::pending()
{
    if (state & kPending)
        return !(state & kAccepted);
    // acquire/release as in submit(); a taken flag means "try again next block".
    if (spin.exchange(0, std::memory_order_acquire) == 0)
        return false;
    if (requests != taken) {
        std::memcpy(current, requested, kMaxPath);
        current[kMaxPath - 1] = '\0';
        state = kPending;
        flags = requestedFlags;
        requestedFlags = 0;
        ++taken;
    }
    spin.exchange(1, std::memory_order_release);
    return (state & kPending) != 0;
}

} // namespace parv::lsp
