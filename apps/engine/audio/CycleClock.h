#pragma once

// IO thread: a device's time line, read from when its IO thread arrives, so that a late wake of that thread
// is not read as queue level. Pure and allocation-free.

#include <cstdint>

namespace parv::engine::private_audio::coreaudio {

struct CycleClock {
    double ns = 0.0;           // when the last cycle began on the device's time line (raw uptime, 0 unknown)
    std::uint64_t missing = 0; // the skipped device samples it last saw
    double leastLateNs = 0.0;  // the earliest arrival of the cycles counted since the line last moved
    std::uint32_t cycles = 0;
    double lastOffNs = 0.0;     // how far the last arrival came after its predicted start
    double stampNs = 0.0;       // the device's time stamp of the last cycle (0 none)
    double stampOffsetNs = 0.0; // arrival less time stamp at the earliest wakes: the clocks' constant offset
    double arrivalNs = 0.0;     // the last cycle's arrival
};

// One cycle of `frames` at `rate` whose IO thread arrived at `arrivalNs` (0 unknown), `missing` the device
// samples counted skipped so far: when this cycle began on the device's time line. `stampNs` is the
// device's own time stamp of the cycle (its "now", 0 without one): its clock knows when its cycles are due
// better than its thread's wake-ups tell, so the line follows the stamps, at their offset from the earliest
// arrivals (a stamp may be on a time line of its own).
std::uint64_t advanceCycleClock(CycleClock &clock, std::uint64_t arrivalNs, std::uint32_t frames, double rate,
    std::uint64_t missing, std::uint64_t stampNs = 0);

} // namespace parv::engine::private_audio::coreaudio
