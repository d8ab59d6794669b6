// The overload and hold detector fed observations at the monitor's 10 ms pace, at 48 kHz with blocks of
// 256 and quanta of 64 (q = 6 ms, window 200 ms, 75 due quanta make 100 ms).

#include "plugins/isolated/DeadlinePolicy.h"

#include <gtest/gtest.h>

using namespace parv::plugins;

namespace {

// A stream whose callbacks, due and late quanta advance by the given steps at every observation.
struct Stream {
    DeadlineObservation o;
    std::uint64_t callbacks = 2, due = 8, late = 0, missed = 0;

    Stream()
    {
        o.status = PluginStatus::Ready;
        o.generation = 1;
        o.sampleRate = 48000;
        o.quantumFrames = 64;
        o.maxBlockFrames = 256;
        o.renderEnabled = true;
    }
    DeadlineObservation next()
    {
        o.callbackCount += callbacks;
        o.dueBlocks += due;
        o.lateBlocks += late;
        o.missedCallbacks += missed;
        o.lastCallbackGap = missed > 0;
        return o;
    }
};

// The time of the first non-zero verdict of `policy` over observations from 0 to `untilMs`, or -1.
std::int64_t firstVerdict(DeadlinePolicy &policy, Stream &stream, std::int64_t untilMs, int expected,
    std::int64_t stepMs = 10)
{
    for (std::int64_t t = 0; t <= untilMs; t += stepMs) {
        int const verdict = policy.observe(stream.next(), t);
        if (verdict != DeadlinePolicy::kNothing) {
            EXPECT_EQ(verdict, expected) << t;
            return t;
        }
    }
    return -1;
}

} // namespace

TEST(DeadlinePolicy, OverloadNeedsAHundredMillisecondsOfMostlyLateQuantaOverThreeStrikes)
{
    struct Row {
        char const *name;
        std::uint64_t callbacks, due, late, missed;
        std::int64_t verdictAt; // -1: never within a second
    } const rows[] = {
        {"every quantum late", 2, 8, 8, 2, 100},       // window from 0; 80 quanta due by 100 ms
        {"half of them late", 2, 8, 4, 2, 100},
        {"fewer than half late", 2, 8, 3, 2, -1},
        {"too few quanta due", 2, 7, 7, 2, 110},       // 70 by 100 ms, 77 by 110 ms
        {"no callback progress", 0, 8, 8, 0, -1},
        {"late quanta without late callbacks", 2, 8, 8, 0, -1},
    };
    for (Row const &r : rows) {
        SCOPED_TRACE(r.name);
        DeadlinePolicy policy;
        Stream stream;
        stream.callbacks = r.callbacks;
        stream.due = r.due;
        stream.late = r.late;
        stream.missed = r.missed;
        EXPECT_EQ(firstVerdict(policy, stream, 1000, DeadlinePolicy::kOverload), r.verdictAt);
    }
}

TEST(DeadlinePolicy, NoOverloadIsJudgedOutsideARenderingReadyStream)
{
    struct Row {
        char const *name;
        void (*change)(DeadlineObservation &);
    } const rows[] = {
        {"inactive", [](DeadlineObservation &o) { o.inactive = true; }},
        {"paused", [](DeadlineObservation &o) { o.status = PluginStatus::Paused; }},
        {"render disabled", [](DeadlineObservation &o) { o.renderEnabled = false; }},
        {"no sample rate", [](DeadlineObservation &o) { o.sampleRate = 0; }},
    };
    for (Row const &r : rows) {
        SCOPED_TRACE(r.name);
        DeadlinePolicy policy;
        Stream stream;
        stream.late = 8;
        stream.missed = 2;
        r.change(stream.o);
        EXPECT_EQ(firstVerdict(policy, stream, 1000, DeadlinePolicy::kOverload), -1);
    }
}

TEST(DeadlinePolicy, AGenerationChangeOrAGapStartsTheWindowAgain)
{
    DeadlinePolicy policy;
    Stream stream;
    stream.late = 8;
    stream.missed = 2;
    for (std::int64_t t = 0; t <= 90; t += 10)
        ASSERT_EQ(policy.observe(stream.next(), t), DeadlinePolicy::kNothing);
    stream.o.generation = 2; // a resume restarted the stream
    for (std::int64_t t = 100; t < 200; t += 10)
        ASSERT_EQ(policy.observe(stream.next(), t), DeadlinePolicy::kNothing) << t;
    EXPECT_EQ(policy.observe(stream.next(), 200), DeadlinePolicy::kOverload);

    policy.reset();
    for (std::int64_t t = 0; t <= 90; t += 10)
        ASSERT_EQ(policy.observe(stream.next(), t), DeadlinePolicy::kNothing);
    // 31 ms without an observation: the next one is inconsistent and judged as a first.
    for (std::int64_t t = 121; t < 221; t += 10)
        ASSERT_EQ(policy.observe(stream.next(), t), DeadlinePolicy::kNothing) << t;
    EXPECT_EQ(policy.observe(stream.next(), 221), DeadlinePolicy::kOverload);
}

TEST(DeadlinePolicy, AnUnacknowledgedHoldFailsAfterTwoSecondsOfContinuousObservation)
{
    auto held = [] {
        DeadlineObservation o;
        o.status = PluginStatus::TransportHeld;
        o.generation = 3;
        o.holdRequested = true;
        return o;
    };
    struct Row {
        char const *name;
        std::int64_t gapAt;      // one longer pause between observations at this time, or -1
        std::int64_t gapMs;
        std::int64_t verdictAt;
    } const rows[] = {
        {"steady", -1, 0, 2000},
        {"30 ms gap keeps the hold", 1000, 30, 2000},
        {"31 ms gap restarts the 2000 ms", 1000, 31, 3031},
    };
    for (Row const &r : rows) {
        SCOPED_TRACE(r.name);
        DeadlinePolicy policy;
        std::int64_t found = -1;
        for (std::int64_t t = 0; t <= 4000 && found < 0; t += t == r.gapAt ? r.gapMs : 10) {
            if (policy.observe(held(), t) == DeadlinePolicy::kHoldNotAcknowledged)
                found = t;
        }
        EXPECT_EQ(found, r.verdictAt);
    }

    DeadlinePolicy policy;
    DeadlineObservation acknowledged = held();
    acknowledged.holdAcknowledged = true;
    for (std::int64_t t = 0; t <= 3000; t += 10)
        ASSERT_EQ(policy.observe(acknowledged, t), DeadlinePolicy::kNothing);
}
