#pragma once

// For tests that drive the device work themselves: the native poll's device-work pass every 10 ms until done()
// holds. Header only.

#include "runtime/Runtime.h"

#include <chrono>
#include <thread>

namespace parv::testing {

// False at the time-out.
template <class Done>
bool pollDeviceWorkUntil(engine::Runtime &runtime, std::chrono::milliseconds timeout, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        runtime.pollAudioDeviceWork();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace parv::testing
