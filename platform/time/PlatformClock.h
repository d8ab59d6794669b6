#pragma once

// Time as the platform layer sees it. Real steady time by default; under the simulator's manual clock
// (sim/Simulator.h) sleeps and run-loop waits advance virtual time instead, so a 1 s wait costs nothing.

#include <cstdint>

namespace parv::platform {

// Steady-clock nanoseconds.
std::int64_t steadyNanoseconds();
// Sleeps the calling thread (or advances the manual clock).
void sleepForNanoseconds(std::int64_t nanoseconds);

} // namespace parv::platform
