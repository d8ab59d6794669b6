// The output queue between two clocks: the producer's 5 ms ticks (its own schedule, wakes a little late)
// and a 512-frame device cycle (10.7 ms, a little late as well), under the manual clock. The drift
// correction has to see one level whatever the phase of the two, start in phase however far the producer
// ran ahead, and never underrun once started; each cycle and write stays real-time safe.

#include "TwoClockQueue.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace parv::testing::twoclock;

TEST(OutputQueueOnTwoClocks, AStartSettlesWithinFiftyPpmAndNeverUnderrunsAfterItsFirstTenthOfASecond)
{
    const Scenario rows[] = {
        {"device a microsecond after the producer, no lateness", 1000, 0},
        {"together, wakes up to 50 us late", 0, 50'000},
        {"producer 30 ms ahead", 30'000'000, 50'000},
        {"producer 70 ms ahead", 70'000'000, 50'000}, // past the 4x-target trim threshold
        {"producer 2.7 ms ahead", 2'700'000, 20'000},
        {"together, wakes up to 20 us late", 0, 20'000},
        // 100 us is 4.8 frames, and each frame of error is worth 83 ppm of correction before its smoothing:
        // the queue sees each write on its tick's time line and each cycle on the device's.
        {"together, wakes up to 100 us late", 0, 100'000},
        // Past the idle machine's p99: a tick late by up to 7 frames still moves the level by a frame or so.
        {"together, wakes up to 150 us late", 0, 150'000, 60},
        {"wakes up to 100 us late, renders up to 1 ms long", 0, 100'000, 50, 0, 0, false, 1'000'000},
    };
    for (const Scenario &s : rows) {
        SCOPED_TRACE(s.name);
        const Played r = play<parv::testing::RealtimeGuard>(s, 4.0);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.realtimeClean);
        EXPECT_LE(worstPpmFrom(r, 2e9), s.boundPpm);
        EXPECT_EQ(underrunFrom(r, 1e8), 0u);
    }
}

// A producer stall the queue cannot cover empties it and the device plays a gap; the backlog is then
// rendered at once, and the queue drops what it finds beyond its target in phase, as at its start. So the
// pitch is steady again within a second (the catch-up at 256 frames a tick used to pile 1500-2400 frames
// on the target, drained at the 1 % limit: 17 cents for 5 s), and no underrun follows. A stall the queue
// covers is caught up as before, without a gap. Up to the 4096-frame reset.
TEST(OutputQueueOnTwoClocks, AfterAProducerStallThePitchIsSteadyWithinASecond)
{
    const std::int64_t stalls[] = {12, 30, 50, 80};
    for (const std::int64_t stallMs : stalls) {
        SCOPED_TRACE(stallMs);
        const Scenario s{"producer stall at 2 s", 0, 20'000, 50, 2'000'000'000, stallMs * 1'000'000};
        const Played r = play<parv::testing::RealtimeGuard>(s, 6.0);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.realtimeClean);
        std::uint64_t before = 0, after = 0;
        for (std::size_t i = 0; i < r.queued.size(); ++i) {
            if (r.cycleNs[i] >= 1e9 && r.cycleNs[i] < 2e9)
                before = std::max(before, r.queued[i]);
            if (r.cycleNs[i] >= 2.2e9)
                after = std::max(after, r.queued[i]);
        }
        EXPECT_LE(double(after), double(before) + 256) << "nothing piles onto the target";
        EXPECT_EQ(underrunFrom(r, 2.2e9), 0u);
        EXPECT_LE(worstCentsFrom(r, 2.0 + stallMs / 1000.0 + 1.0), 5.0);
        EXPECT_LE(worstCentsFrom(r, 2.0 + stallMs / 1000.0 + 0.3), 2.0) << "steady well before that";
        if (stallMs <= 15)
            EXPECT_EQ(underrunFrom(r, 1e8), 0u) << "the queue covers a short stall";
    }
}

// A device whose IO thread is held for 50 ms skips the cycles it missed (its sample time jumps by 2400
// frames) and keeps its rhythm, while the producer went on writing: the queue stands 50 ms above its target,
// below the trim's threshold. The queue drops that surplus in phase at the next cycle instead of draining it
// at the 1 % limit for five seconds. A device that catches its cycles up instead (as the simulated one does)
// consumes them and is not touched.
TEST(OutputQueueOnTwoClocks, AfterADeviceSkipsCyclesThePitchIsSteadyWithinASecond)
{
    Scenario s{"device stall of 50 ms at 2 s", 0, 20'000, 50, 2'000'000'000, 50'000'000};
    s.deviceStalls = true;
    const Played r = play<parv::testing::RealtimeGuard>(s, 6.0);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.realtimeClean);
    EXPECT_EQ(underrunFrom(r, 1e8), 0u) << "the queue covers the stall";
    EXPECT_LE(worstCentsFrom(r, 3.1), 5.0);
    EXPECT_LE(worstCentsFrom(r, 2.4), 2.0) << "steady well before that";
}

} // namespace
