/*
 * Checks a guard object that puts the calling thread under a time-constraint policy, joins it to a
 * workgroup and brackets its ticks as work intervals. A scripted scheduler decides which system
 * call fails; the guard's telemetry then shows how far it got and what it undid. Construction sets
 * the policy, reads it back and joins, begin and finish mark a tick, and destruction leaves the
 * workgroup and restores the policy. These steps belong to one thread, so the tests give a guard's
 * whole life to a thread of its own.
 */
#include <gtest/gtest.h>

#include "audio/realtime/MacAudioWorkInterval.h"

#include "sched/SchedulingScript.h"

#include <parv/testing/RealtimeGuard.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

namespace pa = parv::engine::private_audio;
namespace sched = parv::platform::sched;

namespace {

// What the telemetry shows after construction and a number of ticks (begin, then finish when inside),
// and after destruction.
struct Expect {
    // The table fills these by position, so their order matters. A value of -1 is the telemetry's
    // initial value and means the step was not reached, while 0 means it succeeded.
    std::int32_t policySet, policyGet, join;
    bool verified, joined;
    int insideTicks; // ticks whose begin returned true
    std::int32_t lastStart, lastFinish;
    // Counts failed starts and finishes. A refused policy or join does not count here.
    std::uint64_t errors;
    // After destruction.
    std::int32_t restore;
    // The two differ when the work interval was created but never joined: a refused join gives 0
    // leaves and 1 release.
    std::uint64_t leaves, releases;
};

struct Case {
    const char *name;
    sched::Script script;
    // Period, computation and constraint, in that order.
    pa::MacAudioPeriod period;
    int ticks;
    Expect expect;
};

// A default script has no work interval to offer, so the cases that should get further begin from
// this one.
sched::Script working()
{
    sched::Script s;
    s.createSucceeds = true;
    return s;
}

// Applies a change on top of the working script, so a row states just what differs from success.
template <class Edit>
sched::Script working(Edit edit)
{
    sched::Script s = working();
    edit(s);
    return s;
}

// The flags start at the value the test would reject, joinedAfter true and tickClean false, so a
// run that failed to record them cannot pass.
struct Observed {
    std::int32_t policySet = 0, policyGet = 0, join = 0, lastStart = 0, lastFinish = 0, restore = 0;
    bool verified = false, joined = false, joinedAfter = true, tickClean = false;
    int insideTicks = 0;
    std::uint64_t errors = 0, leaves = 0, releases = 0, attempts = 0, starts = 0, finishes = 0;
};

// Each case on a thread of its own: policies and workgroup membership belong to the calling thread.
Observed run(const Case &c, bool presetConstraint = false)
{
    Observed o;
    std::thread([&] {
        sched::setScript(c.script);
        if (presetConstraint) {
            // Set before the guard is constructed, so this is the earlier policy it finds and must
            // put back.
            thread_time_constraint_policy_data_t own{1000, 500, 800, 1};
            thread_policy_set(mach_thread_self(), THREAD_TIME_CONSTRAINT_POLICY,
                reinterpret_cast<thread_policy_t>(&own), THREAD_TIME_CONSTRAINT_POLICY_COUNT);
        }
        // Lives outside the guard's scope so that what the destructor records can still be read.
        pa::MacAudioWorkTelemetry telemetry;
        {
            pa::MacAudioWorkInterval interval(telemetry, c.period);
            o.policySet = telemetry.policySetResult;
            o.policyGet = telemetry.policyGetResult;
            o.join = telemetry.joinResult;
            o.verified = telemetry.kernelPolicyVerified;
            o.joined = telemetry.joined;
            // Watches the ticks alone. It starts after construction, which may do slow setup, and
            // being declared after the interval it ends before the interval's destructor runs.
            parv::testing::RealtimeGuard guard;
            for (int i = 0; i < c.ticks; ++i) {
                // A tick that begin refuses gets no finish; the thread simply carries on without
                // an interval.
                if (interval.begin()) {
                    ++o.insideTicks;
                    interval.finish();
                }
            }
            o.tickClean = guard.clean();
            o.lastStart = telemetry.lastStartResult;
            o.lastFinish = telemetry.lastFinishResult;
            o.errors = telemetry.intervalErrors;
            o.starts = telemetry.intervalStarts;
            o.finishes = telemetry.intervalFinishes;
        }
        // Read after the scope closes, when the destructor has left the workgroup and restored the
        // policy.
        o.restore = telemetry.policyRestoreResult;
        o.leaves = telemetry.leaveCount;
        o.releases = telemetry.releaseCount;
        o.attempts = telemetry.bootstrapAttempts;
        o.joinedAfter = telemetry.joined;
    }).join();
    return o;
}

// Meets the limits the last three rows break: the computation, 1500, is at least half the
// constraint of 2500 (1250), and the constraint does not exceed the period.
constexpr pa::MacAudioPeriod producerPeriod{2500, 1500, 2500};

// Every way the work interval can be refused or lost, and the one way it holds. Whatever happens, the
// thread ends outside any workgroup with its previous policy back, and ticks make no lock or allocation.
TEST(MacAudioWorkInterval, FallbackTable)
{
    // The rows follow the order of construction, so a failure leaves the later results at -1. For
    // example, when the read-back fails, the set result is 0 and the join stays at -1, yet the
    // policy had been changed and the restore result is therefore 0.
    std::vector<Case> const cases = {
        {"no work interval on this machine", sched::Script{}, producerPeriod, 3,
            {-1, -1, 12, false, false, 0, -1, -1, 0, -1, 0, 0}},
        {"joined: every tick inside one period", working(), producerPeriod, 5,
            {0, 0, 0, true, true, 5, 0, 0, 0, 0, 1, 1}},
        {"policy refused", working([](auto &s) { s.constraintSetResult = KERN_FAILURE; }), producerPeriod, 2,
            {KERN_FAILURE, -1, -1, false, false, 0, -1, -1, 0, -1, 0, 1}},
        {"policy read back fails", working([](auto &s) { s.constraintGetResult = KERN_FAILURE; }), producerPeriod,
            2, {0, KERN_FAILURE, -1, false, false, 0, -1, -1, 0, 0, 0, 1}},
        {"policy reads back as defaults", working([](auto &s) { s.constraintGetDefaults = true; }),
            producerPeriod, 2, {0, 0, -1, false, false, 0, -1, -1, 0, 0, 0, 1}},
        {"computation adjusted by the kernel", working([](auto &s) { s.computationSkew = 1000; }),
            producerPeriod, 2, {0, 0, -1, false, false, 0, -1, -1, 0, 0, 0, 1}},
        {"constraint adjusted by the kernel", working([](auto &s) { s.constraintSkew = -1; }), producerPeriod, 2,
            {0, 0, -1, false, false, 0, -1, -1, 0, 0, 0, 1}},
        {"join refused", working([](auto &s) { s.joinResult = EPERM; }), producerPeriod, 2,
            {0, 0, EPERM, false, false, 0, -1, -1, 0, 0, 0, 1}},
        {"first interval start fails", working([](auto &s) { s.startResult = EINVAL; }), producerPeriod, 3,
            {0, 0, 0, true, true, 0, EINVAL, -1, 1, 0, 1, 1}},
        {"third interval start fails", working([](auto &s) {
             // Of six ticks the first two are inside and the third start fails. The error count
             // stays at 1 and not 4, because after a failure the later ticks no longer try.
             s.startResult = EINVAL;
             s.startFailsFrom = 3;
         }),
            producerPeriod, 6, {0, 0, 0, true, true, 2, EINVAL, 0, 1, 0, 1, 1}},
        {"interval finish fails", working([](auto &s) { s.finishResult = EINVAL; }), producerPeriod, 4,
            {0, 0, 0, true, true, 1, 0, EINVAL, 1, 0, 1, 1}},
        {"previous policy unreadable", working([](auto &s) { s.extendedGetResult = KERN_FAILURE; }),
            producerPeriod, 2, {5, -1, -1, false, false, 0, -1, -1, 0, -1, 0, 0}},
        {"restore refused", working([](auto &s) {
             // The join is refused after the policy was applied, so there is something to restore.
             // The restore uses the extended policy call, and its failure is recorded without
             // keeping the work interval from being released.
             s.joinResult = EPERM;
             s.extendedSetResult = KERN_FAILURE;
         }),
            producerPeriod, 1, {0, 0, EPERM, false, false, 0, -1, -1, 0, KERN_FAILURE, 0, 1}},
        {"computation below half the constraint", working(), {2500, 1000, 2500}, 1,
            {4, -1, -1, false, false, 0, -1, -1, 0, -1, 0, 0}},
        {"period too short", working(), {999, 500, 999}, 1, {4, -1, -1, false, false, 0, -1, -1, 0, -1, 0, 0}},
        {"constraint beyond the period", working(), {2500, 1500, 3000}, 1,
            {4, -1, -1, false, false, 0, -1, -1, 0, -1, 0, 0}},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Observed const o = run(c);
        Expect const &e = c.expect;
        EXPECT_EQ(o.policySet, e.policySet);
        EXPECT_EQ(o.policyGet, e.policyGet);
        EXPECT_EQ(o.join, e.join);
        EXPECT_EQ(o.verified, e.verified);
        EXPECT_EQ(o.joined, e.joined);
        EXPECT_EQ(o.insideTicks, e.insideTicks);
        EXPECT_EQ(o.starts, std::uint64_t(e.insideTicks));
        // The finish counter holds successes, so a failed finish is added back. In the row where
        // finish fails, one tick was inside, finishes is 0, and 0 + 1 matches it.
        EXPECT_EQ(o.finishes + (e.lastFinish > 0 ? 1 : 0), std::uint64_t(e.insideTicks));
        EXPECT_EQ(o.lastStart, e.lastStart);
        EXPECT_EQ(o.lastFinish, e.lastFinish);
        EXPECT_EQ(o.errors, e.errors);
        EXPECT_EQ(o.restore, e.restore);
        EXPECT_EQ(o.leaves, e.leaves);
        EXPECT_EQ(o.releases, e.releases);
        EXPECT_FALSE(o.joinedAfter);
        EXPECT_TRUE(o.tickClean);
        // A refused period is not an attempt; everything else is exactly one.
        EXPECT_EQ(o.attempts, e.policySet == 4 ? 0u : 1u);
        sched::Counts const calls = sched::counts();
        // Whatever the path, what was created is released and the thread port references balance.
        EXPECT_EQ(calls.creates, calls.releases);
        EXPECT_EQ(calls.portReferences, calls.portReleases);
    }
    // The script outlives a test, so it is put back for the ones that follow.
    sched::resetScript();
}

// A thread that already ran under a time-constraint policy gets that policy back, not time sharing.
TEST(MacAudioWorkInterval, RestoresAnEarlierTimeConstraintPolicy)
{
    // Refusing the join keeps the case short while the policy is still applied and has to be
    // undone. The expectations stay empty because this test checks the result directly.
    Case const c{"earlier policy", working([](auto &s) { s.joinResult = EPERM; }), producerPeriod, 1, {}};
    Observed const o = run(c, true);
    EXPECT_EQ(o.restore, 0);
    sched::Counts const calls = sched::counts();
    EXPECT_EQ(calls.constraintSets, 3u); // the thread's own, ours, the restore
    // The restore must not go through the extended policy call, which is the route back for a
    // thread without an earlier time constraint.
    EXPECT_EQ(calls.extendedSets, 0u);
    sched::resetScript();
}

// Fills the telemetry through a real run first, so that the reset has something to clear.
TEST(MacAudioWorkInterval, TelemetryResetsToInitialValues)
{
    pa::MacAudioWorkTelemetry telemetry;
    {
        std::thread([&] {
            sched::setScript(working());
            pa::MacAudioWorkInterval interval(telemetry, producerPeriod);
            // Left without a finish, so the guard is destroyed with a tick still open.
            interval.begin();
        }).join();
    }
    sched::resetScript();
    // Shows that the telemetry had moved away from its initial values before the reset.
    EXPECT_EQ(telemetry.releaseCount, 1u);
    pa::resetTelemetry(telemetry);
    // Results go back to -1 and not 0, since 0 would read as success; the counters below go back
    // to 0.
    for (auto *word : {&telemetry.policySetResult, &telemetry.policyGetResult, &telemetry.joinResult,
             &telemetry.lastStartResult, &telemetry.lastFinishResult, &telemetry.policyRestoreResult})
        EXPECT_EQ(word->load(), -1);
    for (auto *counter : {&telemetry.bootstrapAttempts, &telemetry.intervalStarts, &telemetry.intervalFinishes,
             &telemetry.intervalErrors, &telemetry.leaveCount, &telemetry.releaseCount})
        EXPECT_EQ(counter->load(), 0u);
    EXPECT_FALSE(telemetry.kernelPolicyVerified);
    EXPECT_FALSE(telemetry.joined);
}

} // namespace
