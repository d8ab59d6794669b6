// The output queue between two clocks: the producer's 5 ms ticks (its own schedule, wakes a little late)
// and a 512-frame device cycle (10.7 ms, a little late as well), under the manual clock. The drift
// correction has to see one level whatever the phase of the two, start in phase however far the producer
// ran ahead, and never underrun once started; each cycle and write stays real-time safe.

#include "TwoClockQueue.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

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

// A dropout costs one gap and nothing after it. The producer's wake or the device's IO thread is held back
// tens of milliseconds: the output runs dry once (or not at all where its queue covers the hold), then plays
// on in phase with both time lines, where the queue stood before (read on the two lines themselves, free of
// either side's wake-ups), so the correction never swings (each frame off is 80 ppm of it) and the pitch
// stays put. The faults this shows: a prime at a wake 3.6 ms late dropped the lateness as well and left the
// queue 174 frames short (7,700 ppm); a cycle that ran short left its unplayed frames to a 1 % drain for
// 2.5 s (9,800 ppm, 17 cents); a producer that caught a stall up 16 frames a tick while the output primed
// left the part not yet written to that drain (200 frames, 8,400 ppm); the few frames a tick writes right
// after a late one counted in the writes' mean size and read the level 40 frames off at a start; a cycle that
// ran dry read the gap as drift (540 ppm).
TEST(OutputQueueOnTwoClocks, ADropoutCostsOneGapAndTheQueueRestartsInPhase)
{
    struct Row {
        Scenario s;
        int gaps; // runs of exact zeros once the tone first sounded
    };
    const auto producerHeld = [](const char *name, std::int64_t atMs, std::int64_t ms) {
        return Scenario{name, 0, 20'000, 50, atMs * 1'000'000, ms * 1'000'000};
    };
    const auto with = [](Scenario s, auto change) {
        change(s);
        return s;
    };
    const Row rows[] = {
        {producerHeld("producer held 20 ms: a cycle runs short", 2000, 20), 1},
        {producerHeld("producer held 30 ms: a cycle runs dry", 2000, 30), 1},
        {producerHeld("producer held 75 ms", 2000, 75), 1},
        {with(producerHeld("producer held 50 ms, the prime's wake 3.6 ms late", 2000, 50),
             [](Scenario &s) { s.primeLateNs = 3'600'000; }), 1},
        {with(producerHeld("the same, the device stamping its cycles", 2000, 50),
             [](Scenario &s) { s.primeLateNs = 3'600'000; s.stamped = true; }), 1},
        {with(producerHeld("producer held 20 ms, the next cycle's wake 3.6 ms late", 2000, 20),
             [](Scenario &s) { s.primeLateNs = 3'600'000; }), 1},
        {with(producerHeld("producer held 30 ms, the device's clock 10 ppm fast", 2000, 30),
             [](Scenario &s) { s.deviceFastPpm = 10; }), 1},
        {with(producerHeld("producer held 50 ms, wakes up to 100 us late", 2000, 50),
             [](Scenario &s) { s.jitterNs = 100'000; s.renderNs = 1'000'000; }), 1},
        // While the output primes at its start: the tick after a late one, a few frames long, and the catch-up.
        {producerHeld("producer held 20 ms from 17 ms, the output priming", 17, 20), 0},
        {producerHeld("producer held 20 ms from 22 ms, the output priming", 22, 20), 0},
        {with(producerHeld("device's IO thread held 42 ms, its cycles stamped", 2000, 42),
             [](Scenario &s) { s.deviceHeld = true; s.stamped = true; }), 0},
    };
    for (const Row &row : rows) {
        const Scenario &s = row.s;
        SCOPED_TRACE(s.name);
        const Played r = play<parv::testing::RealtimeGuard>(s, 6.0);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.realtimeClean);
        // Where the queue stands once everything settled: the last second.
        double steady = 0;
        int counted = 0;
        for (std::size_t i = 0; i < r.line.size(); ++i)
            if (r.cycleNs[i] >= 5e9) {
                steady += r.line[i];
                ++counted;
            }
        ASSERT_GT(counted, 0);
        steady /= counted;
        const double stallNs = double(s.stallAtNs), endNs = double(s.stallAtNs + s.stallNs);
        // The first cycle that plays whole once the hold is over, the gap and any prime behind it; the queue
        // the next cycle meets is where the restart left it.
        std::size_t resumed = 0;
        for (std::size_t i = 0; i < r.ppm.size() && resumed == 0; ++i)
            if (r.cycleNs[i] >= endNs && r.underrun[i] == r.underrun.back()
                && std::all_of(r.restarts.begin(), r.restarts.end(), [&](std::size_t k) { return k <= i; }))
                resumed = i;
        ASSERT_GT(resumed, 0u);
        ASSERT_LT(resumed + 1, r.line.size());
        EXPECT_NEAR(r.line[resumed + 1], steady, 1.5) << "restarted in phase";
        std::size_t first = 0;
        while (first < r.played.size() && r.played[first] == 0.0f)
            ++first;
        int gaps = 0;
        for (std::size_t i = first + 1; i < r.played.size(); ++i)
            gaps += r.played[i] == 0.0f && r.played[i - 1] != 0.0f;
        EXPECT_EQ(gaps, row.gaps);
        EXPECT_EQ(underrunFrom(r, endNs + 2e8), 0u) << "nothing more after the gap";
        double worstAfter = 0, drift = 0;
        for (std::size_t i = 0; i < r.ppm.size(); ++i) {
            if (r.cycleNs[i] >= stallNs && r.cycleNs[i] < endNs + 1e9)
                worstAfter = std::max(worstAfter, std::fabs(r.ppm[i]));
            if (r.cycleNs[i] >= endNs + 3e8)
                drift = std::max(drift, std::fabs(r.line[i] - steady));
        }
        EXPECT_LE(worstAfter, 100.0) << "the correction never swings";
        EXPECT_LE(worstPpmFrom(r, endNs + 1e9), 50.0);
        EXPECT_LE(drift, 3.0) << "nothing left to drain";
        EXPECT_LE(worstCentsFrom(r, endNs / 1e9 + 0.5), 5.0);
    }
}

} // namespace

namespace {

// What a storm of holds did after each: the largest |correction| from the hold's start to a second after its
// end, from then to the next hold, and the largest pitch error from half a second after it to the next hold.
struct StormFigures {
    std::vector<double> swing;   // per hold, within a second of its end
    std::vector<double> settled; // per hold, a second on, up to the next
    std::vector<double> cents;   // per hold, half a second on, up to the next
};

StormFigures stormFigures(const Played &r)
{
    StormFigures f;
    const std::vector<double> cents = parv::testing::toneCents(r.played, 1000.0, 960);
    const auto timeOfSample = [&](std::size_t k) { return r.cycleNs[std::min(k / kPeriod, r.cycleNs.size() - 1)]; };
    for (std::size_t h = 0; h + 1 < r.holdsNs.size(); h += 2) {
        const double begin = r.holdsNs[h], end = r.holdsNs[h + 1];
        const double next = h + 2 < r.holdsNs.size() ? r.holdsNs[h + 2] : r.cycleNs.back();
        double swing = 0, settled = 0, pitch = 0;
        for (std::size_t i = 0; i < r.ppm.size(); ++i) {
            if (r.cycleNs[i] >= begin && r.cycleNs[i] < std::min(end + 1e9, next))
                swing = std::max(swing, std::fabs(r.ppm[i]));
            if (r.cycleNs[i] >= end + 1e9 && r.cycleNs[i] < next)
                settled = std::max(settled, std::fabs(r.ppm[i]));
        }
        for (std::size_t j = 0; j < cents.size(); ++j)
            if (timeOfSample(j * 960) >= end + 5e8 && timeOfSample((j + 2) * 960) < next)
                pitch = std::max(pitch, std::fabs(cents[j]));
        f.swing.push_back(swing);
        f.settled.push_back(settled);
        f.cents.push_back(pitch);
    }
    return f;
}

} // namespace

// A storm of dropouts, one every 0.5-1.5 s for 20 s, costs no more after each than one alone: the queue is
// primed again in phase every time, so the correction stays within 100 ppm while it refills, is back within
// 50 ppm a second on, and the pitch within 5 cents from half a second on. The fault this shows: with wakes up
// to 1 ms late, a run of eight more than 0.5 ms late moved the stamped cycle line by the least of them until
// the next early wake, and a prime on it dropped 24 frames too many: 1,232 ppm, drained for a second.
TEST(OutputQueueOnTwoClocks, AStormOfDropoutsNeverSwingsTheCorrection)
{
    const auto storm = [](const char *name, std::int64_t ms, auto change) {
        Scenario s{name, 0, 20'000, 50, 2'000'000'000, ms * 1'000'000};
        s.stormMinNs = 500'000'000;
        s.stormMaxNs = 1'500'000'000;
        change(s);
        return s;
    };
    const auto asIs = [](Scenario &) {};
    const Scenario rows[] = {
        storm("producer held 20 ms: cycles run short", 20, asIs),
        storm("producer held 30 ms: cycles run dry", 30, asIs),
        storm("producer held 50 ms", 50, asIs),
        storm("producer held 30 ms, wakes up to 100 us late", 30, [](Scenario &s) {
            s.jitterNs = 100'000;
            s.renderNs = 1'000'000;
        }),
        storm("producer held 30 ms, the device stamping its cycles", 30, [](Scenario &s) { s.stamped = true; }),
        storm("device's IO thread held 42 ms, its cycles stamped", 42, [](Scenario &s) {
            s.deviceHeld = true;
            s.stamped = true;
        }),
        storm("device skips 50 ms of cycles", 50, [](Scenario &s) { s.deviceStalls = true; }),
        storm("producer held 12 ms", 12, asIs),
        storm("producer held 25 ms, every 0.2-0.4 s", 25, [](Scenario &s) {
            s.stormMinNs = 200'000'000;
            s.stormMaxNs = 400'000'000;
        }),
        // A busy host: eight wakes in a row more than 0.5 ms late once in a while, which moved the stamped line.
        storm("producer held 30 ms, wakes up to 1 ms late, renders up to 3 ms, cycles stamped", 30, [](Scenario &s) {
            s.jitterNs = 1'000'000;
            s.renderNs = 3'000'000;
            s.stamped = true;
        }),
        storm("producer held 30 ms, wakes up to 1 ms late, cycles stamped", 30, [](Scenario &s) {
            s.jitterNs = 1'000'000;
            s.stamped = true;
        }),
        storm("producer held 30 ms, wakes up to 300 us late, renders up to 1 ms, cycles stamped", 30, [](Scenario &s) {
            s.jitterNs = 300'000;
            s.renderNs = 1'000'000;
            s.stamped = true;
        }),
        storm("producer held 50 ms, the device 10 ppm fast, 150 us late", 50, [](Scenario &s) {
            s.deviceFastPpm = 10;
            s.jitterNs = 150'000;
            s.renderNs = 1'000'000;
        }),
    };
    for (const Scenario &s : rows) {
        SCOPED_TRACE(s.name);
        const Played r = play<parv::testing::RealtimeGuard>(s, 24.0);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.realtimeClean);
        const StormFigures f = stormFigures(r);
        ASSERT_GE(f.swing.size(), 12u);
        for (std::size_t h = 0; h < f.swing.size(); ++h) {
            SCOPED_TRACE(h);
            EXPECT_LE(f.swing[h], 100.0) << "the correction never swings";
            EXPECT_LE(f.settled[h], 50.0);
            EXPECT_LE(f.cents[h], 5.0);
        }
    }
}
