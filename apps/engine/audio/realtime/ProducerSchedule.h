#pragma once

// The producer thread's time line as plain arithmetic: how many frames one tick renders, what it carries
// to the next, when it resets a backlog, and when it wakes next. Runs on the producer thread; pure and
// allocation-free, so a table can test it without a thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace parv::engine::private_audio {

inline constexpr std::uint32_t producerRate = 48000;
// The nominal block: 5 ms, or 2.5 ms while the thread runs inside a work interval.
inline constexpr std::uint32_t nominalBlock = 240;
inline constexpr std::uint32_t workIntervalBlock = 120;
// A tick never renders more than this: a stall is caught up over several ticks, not in one burst.
inline constexpr std::uint32_t maxTickFrames = 256;
// Above this backlog (about 85 ms) the time line restarts with one block and every output is flushed.
inline constexpr double catchUpLimitFrames = 4096.0;
// The largest frame count of one render call.
inline constexpr std::uint32_t maxRenderFrames = 1024;
// A deadline of this value means wait forever.
inline constexpr std::int64_t neverDeadline = std::numeric_limits<std::int64_t>::max();

// Whether a block may be rendered at all. Through the shared-graph entry a session renders only once its
// graph and both device plans are installed; otherwise only a missing graph outside the shared mode stops it.
constexpr bool renderGateOpen(bool sharedGraphEntry, bool graphInstalled, bool outputPlanInstalled,
    bool inputPlanInstalled, bool sharedMode)
{
    if (sharedGraphEntry)
        return graphInstalled && outputPlanInstalled && inputPlanInstalled;
    return graphInstalled || sharedMode;
}

struct TickInput {
    std::int64_t elapsedNs = 0;     // steady clock since the previous tick's mark
    double carry = 0.0;             // fractional and backlog frames owed from earlier ticks
    std::uint32_t blockFrames = nominalBlock; // this tick's nominal block
    bool gateOpen = true;           // renderGateOpen
    // The fewest frames any output still holds. A backlog beyond it means an output ran dry in the stall:
    // its gap is already heard, and catching up 16 frames a tick would pile the late frames onto its target.
    double outputHeadroomFrames = std::numeric_limits<double>::infinity();
};

struct TickPlan {
    std::uint32_t frames = 0; // to render now, 0 to maxTickFrames
    double carry = 0.0;       // owed to the next tick
    bool catchUpReset = false; // the backlog was dropped: flush every output route and count it
};

// One tick: due = elapsed × rate + carry; above the catch-up limit only one nominal block is due and the
// outputs are flushed; the tick renders floor(due) up to maxTickFrames and carries the rest. A backlog no
// output could cover is rendered whole at once, so a dry output meets it at its next start and drops what
// lies beyond its target in phase, and the others are back at their target. A closed gate drops what is
// due (it is never made up later).
inline TickPlan planTick(const TickInput &in)
{
    TickPlan plan;
    if (!in.gateOpen)
        return plan;
    // Nanoseconds times rate first: exact for whole-microsecond periods, so a steady tick carries nothing.
    double due = double(std::max<std::int64_t>(in.elapsedNs, 0)) * producerRate / 1e9 + in.carry;
    if (due > catchUpLimitFrames) {
        due = in.blockFrames;
        plan.catchUpReset = true;
    }
    double const whole = std::floor(std::max(due, 0.0));
    bool const uncovered = whole - in.blockFrames > in.outputHeadroomFrames;
    plan.frames = std::uint32_t(uncovered ? whole : std::min(whole, double(maxTickFrames)));
    plan.carry = due - plan.frames;
    return plan;
}

// The nominal period in whole microseconds: 5000 for 240 frames, 2500 for 120.
constexpr std::uint64_t nominalPeriodUs(std::uint32_t blockFrames)
{
    return std::uint64_t(blockFrames) * 1000000u / producerRate;
}

// The previous deadline plus one nominal period, never earlier than now (a late tick does not queue up
// wakes); saturates at neverDeadline.
constexpr std::int64_t nextDeadline(std::int64_t previous, std::uint32_t blockFrames, std::int64_t now)
{
    std::int64_t const period = std::int64_t(nominalPeriodUs(blockFrames) * 1000u);
    std::int64_t const next = previous > neverDeadline - period ? neverDeadline : previous + period;
    return std::max(next, now);
}

// How late a tick started against its deadline, in whole microseconds (0 when early).
constexpr std::uint64_t latenessUs(std::int64_t now, std::int64_t deadline)
{
    return now > deadline ? std::uint64_t(now - deadline) / 1000u : 0;
}

} // namespace parv::engine::private_audio
