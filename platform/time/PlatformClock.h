#pragma once

// Time as the platform layer sees it. Real steady time by default; under the simulator's manual clock
// (sim/Simulator.h) sleeps and run-loop waits advance virtual time instead, so a 1 s wait costs nothing.

#include <cstdint>

namespace parv::platform {

// Steady-clock nanoseconds.
std::int64_t steadyNanoseconds();
// Whether time is the simulator's manual clock (a test's; never so for the service).
bool manualClock();
// Sleeps the calling thread (or advances the manual clock).
void sleepForNanoseconds(std::int64_t nanoseconds);
// Gives up the processor once in a polling wait; under the manual clock it also advances virtual time by
// 1 ms, so a bounded wait on something that never happens ends without costing real time.
void yieldThread();

// How long a wait on a condition variable may sleep in real time toward a deadline `left` nanoseconds away on
// this clock: all of it on the real clock; under the manual clock at most `slice`, since a test moves the clock.
std::int64_t waitSliceNanoseconds(std::int64_t left, std::int64_t slice);

// Wall-clock milliseconds since the Unix epoch. Under the manual clock it moves with virtual time from the
// wall time the process first read, so a test steps it by hand.
std::int64_t wallClockMilliseconds();

} // namespace parv::platform
