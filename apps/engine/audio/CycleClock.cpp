#include "audio/CycleClock.h"

#include <algorithm>
#include <cmath>

namespace parv::engine::private_audio::coreaudio {

namespace {

// A cycle's lateness against the line counted: after every eighth, the least of them when all eight came more
// than 0.5 ms late (the device itself moved), else 0. Cycles that arrive back to back (within half a period)
// are a late thread running its missed cycles, not a device that moved: they start the count again, or a
// stall's burst would move the line to its last arrival and misread the queue by that cycle's lateness.
double deviceMove(CycleClock &clock, double late, double arrival, double period)
{
    const bool backToBack = clock.arrivalNs != 0.0 && arrival - clock.arrivalNs < 0.5 * period;
    clock.arrivalNs = arrival;
    if (backToBack) {
        clock.cycles = 0;
        return 0.0;
    }
    clock.leastLateNs = clock.cycles == 0 ? late : std::min(clock.leastLateNs, late);
    if (++clock.cycles < 8)
        return 0.0;
    clock.cycles = 0;
    return clock.leastLateNs > 5e5 ? clock.leastLateNs : 0.0;
}

// The line from the device's time stamps: each stamp plus the least arrival-less-stamp seen, which rises
// by at most 1 ns a cycle (so a wake that is merely late never moves it, and a clock that slews is
// followed); a skip, a stamp off its period by half of one or an arrival 100 ms off start it again at the
// arrival. The stamps say where the device is, so eight late wakes in a row do not move it: on a busy host
// they are only late (one run in 256 at up to 1 ms), and a prime or a drop on the moved line froze its
// 24-48 frames into the queue, 2,000-4,000 ppm of correction.
std::uint64_t stampedCycle(CycleClock &clock, double arrival, double stamp, double period, bool skipped)
{
    const double offset = arrival - stamp;
    const bool restart = skipped || clock.ns == 0.0 || clock.stampNs == 0.0
        || std::abs(stamp - clock.stampNs - period) > 0.5 * period || arrival - (stamp + clock.stampOffsetNs) > 1e8;
    clock.stampNs = stamp;
    if (restart) {
        clock.stampOffsetNs = offset;
        clock.cycles = 0;
        clock.arrivalNs = arrival;
    } else {
        clock.stampOffsetNs = std::min(offset, clock.stampOffsetNs + 1.0);
        clock.arrivalNs = arrival;
    }
    clock.ns = std::min(stamp + clock.stampOffsetNs, arrival);
    return std::uint64_t(clock.ns);
}

} // namespace

// One period on from the last cycle, pulled 1/64 of the way to this arrival (later only as far as the one
// before came late as well), at most a period's worth (so it follows the device's rate, not each wake's
// lateness, nor the late cycles a device then runs back to back),
// and never after an arrival (a cycle cannot begin before its time). When every arrival of eight cycles came
// more than 0.5 ms late, the device itself moved (its thread began again, or the machine held it without
// skipping samples): the line moves by the least of them, as a line left behind would read every later
// arrival as late and the queue as that much lower for seconds; less is the IO thread's own lateness.
// Restarted at the arrival when the device skipped cycles or an arrival comes 100 ms late.
std::uint64_t advanceCycleClock(CycleClock &clock, std::uint64_t arrivalNs, std::uint32_t frames, double rate,
    std::uint64_t missing, std::uint64_t stampNs)
{
    const bool skipped = missing != clock.missing;
    clock.missing = missing;
    if (arrivalNs == 0 || !(rate > 0) || frames == 0) {
        clock.ns = 0.0;
        return arrivalNs;
    }
    const double arrival = double(arrivalNs);
    const double period = frames * 1e9 / rate;
    if (stampNs != 0)
        return stampedCycle(clock, arrival, double(stampNs), period, skipped);
    clock.stampNs = 0.0;
    const double predicted = clock.ns + period;
    const double off = arrival - predicted;
    if (skipped || clock.ns == 0.0 || off > 1e8) {
        clock.ns = arrival;
        clock.cycles = 0;
        clock.arrivalNs = arrival;
        clock.lastOffNs = 0.0;
        return arrivalNs;
    }
    // Later only by what two arrivals in a row tell: a device's rate shows in every cycle, one late wake in
    // one alone (a pull by it would read the next cycles' queue short by a 64th of that lateness).
    const double pull = off > 0.0 ? std::min(off, std::max(clock.lastOffNs, 0.0)) : off;
    clock.lastOffNs = off;
    clock.ns = std::min(predicted + std::clamp(pull, -period, period) / 64.0, arrival);
    clock.ns += deviceMove(clock, arrival - clock.ns, arrival, period); // still at or before this arrival
    return std::uint64_t(clock.ns);
}

} // namespace parv::engine::private_audio::coreaudio
