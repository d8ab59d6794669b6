/*
 * Feeds hand-built callback samples to CallbackTiming::observe and compares its counters with
 * worked-out values. The table test covers how sample times follow on from each other. The second
 * test sends one sequence through a single instance, so its later expectations rest on what the
 * earlier samples left behind.
 */
#include "audio/CallbackTiming.h"

#include <gtest/gtest.h>

#include <parv/testing/RealtimeGuard.h>

#include <cmath>
#include <vector>

namespace {

using parv::audio::CallbackTiming;

// Entry doubles as host time, and exit comes 1000 ns later, far below the 10.67 ms period, so
// durations stay unremarkable unless a test changes them.
CallbackTiming::Sample at(double sampleTime, std::uint64_t entry = 1000, std::uint32_t frames = 512)
{
    CallbackTiming::Sample s;
    s.entryNs = entry;
    s.exitNs = entry + 1000;
    s.hostTime = entry;
    s.sampleTime = sampleTime;
    s.frames = frames;
    s.sampleRate = 48000;
    s.sampleTimeValid = true;
    s.hostTimeValid = true;
    return s;
}

TEST(CallbackTiming, SampleTimeContinuityTable)
{
    // The counts are totals after the row's last sample; missing and overlapping are in whole
    // frames.
    struct Row {
        const char *name;
        std::vector<double> times;
        std::uint64_t discontinuities, missing, overlapping, resets, epochs;
    };
    // After 1024 the next time due is 1024 + 512 = 1536. A 2048 is 512 too far on, hence 512
    // missing; a second 1024 is 512 short, hence 512 overlapping. Going from 512 back to 100
    // starts a new baseline and epoch instead.
    const Row rows[] = {
        {"continuous", {0, 512, 1024}, 0, 0, 0, 0, 1},
        {"a gap of 512", {0, 512, 1024, 2048}, 1, 512, 0, 0, 1},
        {"a repeat", {0, 512, 1024, 1024}, 1, 0, 512, 0, 1},
        {"half a frame is not a gap", {0, 512.5}, 0, 0, 0, 0, 1},
        {"0.6 frames is", {0, 512.6}, 1, 1, 0, 0, 1},
        {"backwards re-anchors", {0, 512, 100}, 0, 0, 0, 1, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CallbackTiming timing;
        std::uint64_t entry = 1000;
        parv::testing::RealtimeGuard guard;
        for (double t : row.times)
            timing.observe(at(t, entry += 10'000'000));
        EXPECT_TRUE(guard.clean());
        EXPECT_EQ(timing.sampleDiscontinuities.load(), row.discontinuities);
        EXPECT_EQ(timing.missingSamples.load(), row.missing);
        EXPECT_EQ(timing.overlappingSamples.load(), row.overlapping);
        EXPECT_EQ(timing.sampleBaselineResets.load(), row.resets);
        EXPECT_EQ(timing.pairedTimeEpoch.load(), row.epochs);
        EXPECT_TRUE(timing.pairedTimeValid.load());
        EXPECT_EQ(timing.observations.load(), row.times.size());
    }
}

TEST(CallbackTiming, DurationsGapsAndDroppedObservations)
{
    CallbackTiming timing;
    CallbackTiming::Sample first = at(0, 1'000'000);
    timing.observe(first);
    EXPECT_EQ(timing.lastGapNs.load(), 0u);
    EXPECT_EQ(timing.pairedTimeEpoch.load(), 1u);

    CallbackTiming::Sample slow = at(512, 12'000'000);
    slow.exitNs = slow.entryNs + 10'700'000; // longer than 512 frames at 48 kHz (10.67 ms)
    timing.observe(slow);
    EXPECT_EQ(timing.overPeriodCallbacks.load(), 1u);
    EXPECT_EQ(timing.lastGapNs.load(), 11'000'000u);
    EXPECT_EQ(timing.worstDurationNs.load(), 10'700'000u);

    // An exit before the entry has no usable duration, so it is counted apart and the worst
    // duration keeps its value.
    CallbackTiming::Sample backwardsClock = at(1024, 30'000'000);
    backwardsClock.exitNs = backwardsClock.entryNs - 1;
    timing.observe(backwardsClock);
    EXPECT_EQ(timing.invalidDurations.load(), 1u);
    EXPECT_EQ(timing.worstDurationNs.load(), 10'700'000u);

    CallbackTiming::Sample empty = at(9999, 40'000'000, 0);
    timing.observe(empty);
    EXPECT_EQ(timing.observations.load(), 4u);
    EXPECT_EQ(timing.sampleDiscontinuities.load(), 0u) << "a cycle without frames checks no continuity";

    timing.busy.store(true); // another observe is running
    timing.observe(at(2048, 50'000'000));
    EXPECT_EQ(timing.droppedObservations.load(), 1u);
    EXPECT_EQ(timing.observations.load(), 4u);
    timing.busy.store(false);
    // After the drop both baselines restart: the gap reads 0 and the epoch moves to 2.
    timing.observe(at(2048, 60'000'000));
    EXPECT_EQ(timing.lastGapNs.load(), 0u);
    EXPECT_EQ(timing.sampleBaselineResets.load(), 1u);
    EXPECT_EQ(timing.hostBaselineResets.load(), 1u);
    EXPECT_EQ(timing.pairedTimeEpoch.load(), 2u);
    EXPECT_EQ(timing.sampleDiscontinuities.load(), 0u) << "continuity restarts after a dropped sample";
}

} // namespace
