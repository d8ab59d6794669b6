#pragma once

// The one hook of the simulator in the clock calls: parking an IO thread at a chosen clock read. Cheap when
// the calling thread runs no simulated procedure (one thread-local test).

namespace parv::platform::sim::detail {

void clockReadHook();

} // namespace parv::platform::sim::detail
