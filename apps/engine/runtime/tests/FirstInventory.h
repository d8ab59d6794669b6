#pragma once

// Under real discovery a runtime's device inventory comes from its first background device check, about
// 20 ms after the event loop first turns; until then device-dependent operations answer
// "device_inventory_pending". A test that needs the devices waits here after building its runtime.
// Header only: any engine test program can include it.

#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/tests/EventLoopSpin.h"

namespace parv::testing {

// Turns the event loop until the runtime applied an inventory; false after the time-out.
inline bool waitForFirstInventory(engine::Runtime &runtime, int timeoutMs = 10000)
{
    return spinEventLoopUntil([&] { return runtime.coreState().inventoryComplete; }, timeoutMs);
}

} // namespace parv::testing
