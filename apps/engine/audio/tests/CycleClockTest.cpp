// The device's time line the output callback reads its queue level against: a late wake of the IO thread is
// lateness, not a later device; a device that really moved (its thread began again later without skipping
// samples) moves the line within eight cycles; a device that stamps its cycles is followed by its stamps; and
// a cycle that plays nothing (a hold) still moves it.

#include "TwoLaneOutput.h"

#include "audio/CoreAudioEndpoint.h"
#include "audio/CycleClock.h"
#include "sim/Simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

using namespace parv::engine::private_audio::coreaudio;

constexpr double kPeriodNs = 512 * 1e9 / 48000;
constexpr double kOrigin = 1e12;

TEST(CycleClock, ReadsLateWakesAsLatenessAndFollowsADeviceThatMoved)
{
    std::minstd_rand random(3);
    const struct Row {
        const char *name;
        std::function<double(int)> arrival; // of cycle k, from the origin
        // From cycle `from` on, the line stands within `slackNs` of the device's true cycle start.
        std::function<double(int)> start;
        int from;
        double slackNs;
    } rows[] = {
        {"wakes up to 100 us late", [&](int k) { return k * kPeriodNs + std::uniform_real_distribution<>(0, 1e5)(random); },
         [](int k) { return k * kPeriodNs; }, 0, 1e5},
        // A wake 25 ms late, then the cycles it owes back to back, then the rhythm again: the line is pulled
        // 1/64 of a period towards each of the three.
        {"one wake 25 ms late", [](int k) { return k == 40 ? 40 * kPeriodNs + 25e6
                                                  : k == 41 || k == 42 ? 40 * kPeriodNs + 25e6 + (k - 40) * 2e4
                                                  : k * kPeriodNs; },
         [](int k) { return k * kPeriodNs; }, 0, 3 * kPeriodNs / 64 + 1e3},
        // Its thread began again 60 ms later and counts on from there.
        {"the device moved 60 ms", [](int k) { return k * kPeriodNs + (k >= 40 ? 60e6 : 0); },
         [](int k) { return k * kPeriodNs + (k >= 40 ? 60e6 : 0); }, 48, 1e3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CycleClock clock;
        for (int k = 0; k < 400; ++k) {
            const double arrival = kOrigin + row.arrival(k);
            const double line = double(advanceCycleClock(clock, std::uint64_t(arrival), 512, 48000, 0));
            ASSERT_LE(line, arrival) << k;
            if (k >= row.from)
                EXPECT_NEAR(line - kOrigin, row.start(k), row.slackNs) << k;
        }
    }
}

// A device that stamps its cycles (its "now"): the line is the stamps, at their offset from the earliest
// wakes, here 3 ms on a clock of their own, however late the thread wakes; a skip or a stamp out of step
// starts it again at the arrival.
TEST(CycleClock, FollowsTheDevicesTimeStampsAtTheirOffsetFromTheEarliestWakes)
{
    std::minstd_rand random(5);
    CycleClock clock;
    const double stampOrigin = kOrigin - 3e6;
    for (int k = 0; k < 400; ++k) {
        const double stamp = stampOrigin + k * kPeriodNs;
        const double arrival = kOrigin + k * kPeriodNs + std::uniform_real_distribution<>(0, 1e5)(random);
        const double line = double(advanceCycleClock(clock, std::uint64_t(arrival), 512, 48000, 0, std::uint64_t(stamp)));
        ASSERT_LE(line, arrival) << k;
        if (k >= 100)
            EXPECT_NEAR(line, kOrigin + k * kPeriodNs, 1e4) << k;
    }
    const double stamp = stampOrigin + 400 * kPeriodNs;
    const double arrival = kOrigin + 400 * kPeriodNs + 8e4;
    EXPECT_EQ(advanceCycleClock(clock, std::uint64_t(arrival), 512, 48000, 240, std::uint64_t(stamp)),
        std::uint64_t(arrival)) << "skipped";
    const double jumped = stamp + 5 * kPeriodNs;
    EXPECT_EQ(advanceCycleClock(clock, std::uint64_t(arrival + kPeriodNs), 512, 48000, 240, std::uint64_t(jumped)),
        std::uint64_t(arrival + kPeriodNs)) << "a stamp out of step";
    EXPECT_NEAR(double(advanceCycleClock(clock, std::uint64_t(arrival + 2 * kPeriodNs + 5e4), 512, 48000, 240,
                    std::uint64_t(jumped + kPeriodNs))),
        arrival + 2 * kPeriodNs, 1.0) << "then on from there";
}

TEST(CycleClock, SkippedSamplesOrALongGapStartItAgainAtTheArrival)
{
    CycleClock clock;
    for (int k = 0; k < 10; ++k)
        advanceCycleClock(clock, std::uint64_t(kOrigin + k * kPeriodNs), 512, 48000, 0);
    const double late = kOrigin + 10 * kPeriodNs + 5e6;
    EXPECT_EQ(advanceCycleClock(clock, std::uint64_t(late), 512, 48000, 240), std::uint64_t(late)) << "skipped";
    const double gap = late + 150e6;
    EXPECT_EQ(advanceCycleClock(clock, std::uint64_t(gap), 512, 48000, 240), std::uint64_t(gap)) << "150 ms";
}

// An output held (disarmed) for 80 ms while its device runs on: the line follows those silent cycles, so the
// first cycle after the hold is not read as 75 ms late (which read the queue 3600 frames low and slowed the
// output by the full 1 % for five seconds).
TEST(CycleClock, ACycleThatPlaysNothingStillMovesTheLine)
{
    namespace sim = parv::platform::sim;
    sim::reset();
    auto safety = std::make_shared<parv::audio::RunSafety>();
    EndpointState state(safety, 1, 1);
    ASSERT_TRUE(parv::testing::armTwoLaneOutput(state, *safety, 512));
    const std::uint32_t armed = state.resourceSafety.state.load();
    std::vector<float> device(512 * 4);
    OutputBuffer out{device.data(), device.size() * 4, 4};
    double arrival = kOrigin;
    for (int k = 0; k < 20; ++k, arrival += kPeriodNs) {
        state.resourceSafety.state.store(k >= 5 && k < 13 ? armed & ~0x1Fu : armed);
        EndpointState::InputTiming timing;
        timing.arrivalNs = std::uint64_t(arrival);
        state.callback(nullptr, 0, &out, 1, &timing);
        EXPECT_NEAR(state.cycleClock.ns, arrival, 1e3) << k;
    }
}

} // namespace
