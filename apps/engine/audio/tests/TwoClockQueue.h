#pragma once

// One output endpoint between two clocks under the manual clock: the producer's 5 ms ticks (its own
// schedule, wakes a little late) writing a 1 kHz tone, and a 512-frame device cycle (10.7 ms, a little late
// as well). What each cycle met and played, for the queue's tests and the host's benchmark.

#include "ToneCents.h"
#include "TwoLaneOutput.h"

#include "audio/CoreAudioEndpoint.h"
#include "audio/realtime/ProducerSchedule.h"
#include "sim/Simulator.h"
#include "time/MachTime.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace parv::testing::twoclock {

using namespace parv::engine::private_audio;
using namespace parv::engine::private_audio::coreaudio;
namespace sim = parv::platform::sim;

constexpr std::uint32_t kPeriod = 512;
constexpr double kCycleNs = kPeriod * 1e9 / 48000;

struct Scenario {
    const char *name;
    std::int64_t producerLeadNs;  // how long the producer ran before the device's first cycle
    std::int64_t jitterNs;        // largest lateness of either side's wakes
    double boundPpm = 50;         // the largest correction allowed from 2 s on
    std::int64_t stallAtNs = 0;   // a producer wake held back once, from then (0: none)
    std::int64_t stallNs = 0;
    bool deviceStalls = false;    // the device's cycle is held back instead, and its later cycles with it
    std::int64_t renderNs = 0;    // a tick's write lands up to this long after its wake (its render)
    std::int64_t primeLateNs = 0; // the device's first wake after the producer's stall comes this much late
    double deviceFastPpm = 0;     // the device's clock runs this much fast against the producer's
    bool stamped = false;         // each cycle carries the device's time stamp of when it began, as on macOS
    bool deviceHeld = false;      // the device's IO thread is held instead and runs the cycles it owes back to back
    std::int64_t stormMinNs = 0;  // the hold comes again, this long after the last ended (0: once)
    std::int64_t stormMaxNs = 0;  //   up to this long
};

struct Played {
    std::vector<double> ppm;      // the correction after each cycle
    std::vector<double> cycleNs;  // when each cycle ran, from the device's start
    std::vector<std::uint64_t> underrun; // the endpoint's underrun frames after each cycle
    std::vector<std::uint64_t> queued;   // the queue each cycle met
    std::vector<float> played;    // the tone lane's left channel
    // The queue each cycle met on the two time lines: what the producer's line had due at the cycle's own
    // time on the device's line, less what the device had taken. Free of either side's wake-ups, so a
    // prime out of phase shows as a step in it.
    std::vector<double> line;
    std::vector<std::size_t> restarts; // the cycles that played again after priming silence
    std::vector<double> holdsNs;  // when each hold began and ended, from the device's start, in pairs
    bool realtimeClean = true;
    bool ok = true;
};

// Guard: constructed around every write and cycle, clean() after (parv::testing::RealtimeGuard in the tests).
template <class Guard>
Played play(const Scenario &s, double seconds)
{
    sim::reset();
    sim::setManualClock(true);
    auto safety = std::make_shared<parv::audio::RunSafety>();
    EndpointState state(safety, 1, 1);
    Played run;
    if (!armTwoLaneOutput(state, *safety, kPeriod)) {
        run.ok = false;
        return run;
    }

    std::minstd_rand random(7);
    std::uniform_int_distribution<std::int64_t> late(0, s.jitterNs);
    const auto now = [] { return std::int64_t(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)); };
    const std::int64_t origin = now();
    const std::int64_t deviceStart = origin + s.producerLeadNs;

    std::vector<float> device(kPeriod * 4);
    OutputBuffer out{device.data(), device.size() * 4, 4};
    std::vector<float> block(2 * maxRenderFrames);
    double tonePhase = 0;
    std::int64_t deadline = origin, mark = origin, producerWake = origin;
    double carry = 0;
    bool stalled = false;
    std::int64_t deviceShift = 0;
    std::int64_t skippedFrames = 0;
    std::uint64_t cycle = 0;
    std::int64_t cycleWake = deviceStart;
    const double periodNs = kCycleNs * (1.0 - s.deviceFastPpm * 1e-6);
    bool primeLatePlanted = s.primeLateNs == 0;
    std::uint64_t primingSeen = 0;
    bool primedLast = false;
    std::int64_t resumedNs = 0; // when the stalled producer woke again
    std::int64_t stallAt = s.stallAtNs;
    std::uniform_int_distribution<std::int64_t> nextHold(s.stormMinNs, std::max(s.stormMinNs, s.stormMaxNs));
    std::minstd_rand stormRandom(11);
    // A storm plans its next hold once one is over.
    const auto held = [&](std::int64_t endNs) {
        run.holdsNs.push_back(double(stallAt));
        run.holdsNs.push_back(double(endNs - deviceStart));
        if (s.stormMinNs > 0) {
            stallAt = endNs - deviceStart + nextHold(stormRandom);
            stalled = false;
        }
    };
    const std::int64_t end = deviceStart + std::int64_t(seconds * 1e9);
    while (run.ok && cycleWake < end) {
        const std::int64_t at = std::min(producerWake, cycleWake);
        sim::advanceClock(at - now());
        if (producerWake <= cycleWake) {
            const TickPlan plan = planTick({now() - mark, carry, 240, true, state.outputHeadroomFrames()});
            mark = now();
            carry = plan.carry;
            // Stamped as the producer thread stamps its writes: where its time line stood, less what it
            // still carries (a part of a frame, or the backlog a late tick catches up over the next ones).
            const std::int64_t stamp = mark - std::int64_t(std::clamp(carry, 0.0, catchUpLimitFrames) * 1e9 / 48000);
            if (s.renderNs > 0) // the render, cut short where a device cycle falls due meanwhile
                sim::advanceClock(std::min(std::uniform_int_distribution<std::int64_t>(0, s.renderNs)(random),
                    std::max<std::int64_t>(cycleWake - now(), 0)));
            for (std::uint32_t done = 0; run.ok && done < plan.frames;) {
                const std::uint32_t chunk = std::min(plan.frames - done, maxTickFrames);
                for (std::uint32_t f = 0; f < chunk; ++f) {
                    block[2 * f] = block[2 * f + 1] = float(0.5 * std::sin(tonePhase));
                    tonePhase = std::fmod(tonePhase + 2 * M_PI * 1000.0 / 48000.0, 2 * M_PI);
                }
                const float *lanes[2] = {block.data(), block.data()};
                Guard guard;
                run.ok = state.writeOutputBatch(lanes, 2, chunk, 1.0f, std::uint64_t(stamp));
                run.realtimeClean = run.realtimeClean && guard.clean();
                done += chunk;
            }
            deadline = nextDeadline(deadline, 240, now());
            producerWake = deadline + late(random);
            const bool producerHeld = !s.deviceStalls && !s.deviceHeld && s.stallNs > 0;
            if (!stalled && producerHeld && producerWake >= deviceStart + stallAt) {
                producerWake += s.stallNs;
                resumedNs = producerWake;
                stalled = true;
                held(producerWake);
            }
        } else {
            EndpointState::InputTiming timing;
            timing.arrivalNs = std::uint64_t(now());
            const double due = double(deviceStart + deviceShift) + double(cycle) * periodNs;
            if (s.stamped)
                timing.cycleNs = std::uint64_t(due);
            run.line.push_back((due - double(origin)) * 48000 / 1e9 - double(state.consumedEngineFrames.load()));
            {
                Guard guard;
                run.ok = state.callback(nullptr, 0, &out, 1, &timing);
                run.realtimeClean = run.realtimeClean && guard.clean();
            }
            // As the IO procedure does after each cycle: the device's sample time, which jumps over what a
            // stalled device skipped.
            parv::audio::CallbackTiming::Sample sample;
            sample.entryNs = sample.exitNs = timing.arrivalNs;
            sample.sampleTime = double(cycle) * kPeriod + double(skippedFrames);
            sample.sampleTimeValid = true;
            sample.frames = kPeriod;
            sample.sampleRate = 48000;
            state.timing.observe(sample);
            for (std::uint32_t f = 0; f < kPeriod; ++f)
                run.played.push_back(device[4 * f]);
            run.ppm.push_back((state.driftRatio - 1.0) * 1e6);
            run.cycleNs.push_back(double(now() - deviceStart));
            run.underrun.push_back(state.underrunFrames.load());
            run.queued.push_back(state.queuedFramesBeforeCallback.load());
            const std::uint64_t priming = state.primingSilentFrames.load();
            if (priming == primingSeen && primedLast)
                run.restarts.push_back(run.line.size() - 1);
            primedLast = priming != primingSeen;
            primingSeen = priming;
            ++cycle;
            cycleWake = deviceStart + deviceShift + std::int64_t(double(cycle) * periodNs) + late(random);
            const std::int64_t heldUntil = deviceStart + stallAt + s.stallNs;
            if (s.deviceHeld && cycleWake >= deviceStart + stallAt && cycleWake < heldUntil)
                cycleWake = std::max(heldUntil, now() + 20'000); // each catch-up cycle takes 20 us
            else if (s.deviceHeld && s.stallNs > 0 && cycleWake >= heldUntil && !stalled) {
                stalled = s.stormMinNs == 0;
                held(heldUntil);
            }
            if (!primeLatePlanted && stalled && !s.deviceStalls && cycleWake >= resumedNs) {
                cycleWake += s.primeLateNs;
                primeLatePlanted = true;
            }
            if (!stalled && s.deviceStalls && s.stallNs > 0 && cycleWake >= deviceStart + stallAt) {
                // As a device whose IO thread was held: it skips the cycles it missed and keeps its rhythm.
                deviceShift += s.stallNs;
                cycleWake += s.stallNs;
                skippedFrames += s.stallNs * 48000 / 1'000'000'000;
                stalled = true;
                held(cycleWake);
            }
        }
    }
    sim::setManualClock(false);
    return run;
}

// The largest |correction| and the underrun frames from a time on.
inline double worstPpmFrom(const Played &r, double fromNs)
{
    double worst = 0;
    for (std::size_t i = 0; i < r.ppm.size(); ++i)
        if (r.cycleNs[i] >= fromNs)
            worst = std::max(worst, std::fabs(r.ppm[i]));
    return worst;
}

inline std::uint64_t underrunFrom(const Played &r, double fromNs)
{
    std::size_t i = 0;
    while (i < r.cycleNs.size() && r.cycleNs[i] < fromNs)
        ++i;
    return i < r.underrun.size() ? r.underrun.back() - (i > 0 ? r.underrun[i - 1] : 0) : 0;
}

// Pitch of the played tone in 20 ms windows, from a time on: the largest distance from steady, in cents.
inline double worstCentsFrom(const Played &r, double fromSeconds)
{
    const std::vector<double> cents = parv::testing::toneCents(r.played, 1000.0, 960);
    double worst = 0;
    for (std::size_t w = std::size_t(fromSeconds * 50); w < cents.size(); ++w)
        worst = std::max(worst, std::fabs(cents[w]));
    return worst;
}

} // namespace parv::testing::twoclock
