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
        // 100 us is 4.8 frames, and each frame of error is worth 83 ppm of correction before its smoothing.
        {"together, wakes up to 100 us late", 0, 100'000, 100},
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

// After a 50 ms stall the producer catches its schedule up at 256 frames a tick, 16 more than a block, and
// every output queue takes those frames on top of its target; the correction can drain them only at its
// 1 % limit (480 frames a second), so the pitch holds its limit, about 17 cents, for seconds, and returns
// to steady within a second of the surplus being gone. Neither the catch-up nor the limit is the queue's to change.
TEST(OutputQueueOnTwoClocks, AfterAStallThePitchIsHighOnlyWhileTheCaughtUpFramesDrain)
{
    const Scenario s{"stall of 50 ms at 2 s", 0, 20'000, 50, 2'000'000'000, 50'000'000};
    const Played r = play<parv::testing::RealtimeGuard>(s, 10.0);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.realtimeClean);
    std::uint64_t before = 0, peak = 0;
    for (std::size_t i = 0; i < r.queued.size(); ++i)
        if (r.cycleNs[i] >= 1e9)
            (r.cycleNs[i] < 2e9 ? before : peak) = std::max(r.cycleNs[i] < 2e9 ? before : peak, r.queued[i]);
    // From when the queue is back at its level before the stall (within a block).
    double settled = 0;
    for (std::size_t i = 0; i < r.queued.size(); ++i)
        if (r.cycleNs[i] >= 2e9 && double(r.queued[i]) > double(before) + 240)
            settled = r.cycleNs[i] / 1e9;
    EXPECT_GT(double(peak) - double(before), 1000.0) << "the caught-up frames pile onto the queue";
    EXPECT_GT(settled, 2.05 + 2.0) << "they take seconds to drain";
    EXPECT_LE(worstCentsFrom(r, 3.0), 17.4) << "never beyond the 1 % limit";
    EXPECT_GE(worstCentsFrom(r, 3.0), 15.0) << "at the limit a second after the stall";
    EXPECT_LE(worstCentsFrom(r, settled + 1.0), 5.0) << "settled at " << settled << " s";
}

// A device whose IO thread is held for 50 ms keeps its rhythm after it and skips the cycles it missed, while
// the producer went on writing: the queue stands 50 ms above its target, below the trim's threshold, and
// the correction drains it at its 1 % limit as after a producer stall.
TEST(OutputQueueOnTwoClocks, AfterADeviceStallThePitchIsHighOnlyWhileTheQueuedFramesDrain)
{
    Scenario s{"device stall of 50 ms at 2 s", 0, 20'000, 50, 2'000'000'000, 50'000'000};
    s.deviceStalls = true;
    const Played r = play<parv::testing::RealtimeGuard>(s, 10.0);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.realtimeClean);
    EXPECT_EQ(underrunFrom(r, 1e8), 0u) << "the queue covers the stall";
    EXPECT_GE(worstCentsFrom(r, 3.0), 15.0) << "at the limit a second after the stall";
    EXPECT_LE(worstCentsFrom(r, 3.0), 17.4);
    EXPECT_LE(worstCentsFrom(r, 9.0), 5.0) << "steady once the 2400 frames are drained";
}

} // namespace
