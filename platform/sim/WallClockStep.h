#pragma once

#include <cstdint>

namespace parv::platform::sim {

// Steps the wall clock (platform::wallClockMilliseconds) by this much, backwards when negative, under either
// clock, as a time-server correction would; steady time does not move.
void stepWallClock(std::int64_t milliseconds);

} // namespace parv::platform::sim
