/*
 * Walks the audio lifecycle state machine through its begin, finish, stop and cleanup calls and
 * checks the phase, the returned operation and the flags in the RunSafety word. Each call that
 * opens work returns an operation with an id, kind and ticket, which goes back to the matching
 * finish or cleanup call; that call returns false once the operation is no longer the pending one.
 * The tests share the word with the lifecycle, so they can read flags directly or latch a fault
 * without going through it. The last test checks the tick unit of the deadline clock.
 */
#include "devices/AudioLifecycle.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

using parv::audio::AudioLifecycle;
using parv::audio::RunSafety;
using Phase = AudioLifecycle::Phase;
using Kind = AudioLifecycle::Kind;

namespace {

class AudioLifecycleTest : public ::testing::Test {
protected:
    std::shared_ptr<RunSafety> word = std::make_shared<RunSafety>();
    // Must stay declared after word: members are initialised in declaration order, and this one is
    // built from the pointer.
    AudioLifecycle lifecycle{word};

    RunSafety::State state() const { return word->state(); }

    // Prepares and activates a session.
    void run()
    {
        const auto op = lifecycle.beginPrepare();
        // A failed ASSERT returns from run() only; the calling test then carries on with whatever
        // state was reached.
        ASSERT_TRUE(op.live());
        ASSERT_TRUE(lifecycle.finishPrepare(op));
        ASSERT_EQ(lifecycle.phase(), Phase::Running);
    }

    void latchFault()
    {
        // One snapshot supplies both token and epoch, so the pair describes the same moment.
        const auto s = state();
        ASSERT_TRUE(word->latchControlFault(s.gateToken, s.faultEpoch));
    }
};

} // namespace

TEST_F(AudioLifecycleTest, StartRunsStopAndCleansUp)
{
    EXPECT_EQ(lifecycle.phase(), Phase::Stopped);
    EXPECT_EQ(lifecycle.generation(), 0u);

    const auto prepare = lifecycle.beginPrepare();
    EXPECT_EQ(prepare.id, 1u);
    EXPECT_EQ(prepare.ticket.gateToken, 1u);
    EXPECT_EQ(prepare.kind, Kind::Start);
    EXPECT_EQ(lifecycle.phase(), Phase::Preparing);
    EXPECT_EQ(state().flags, RunSafety::Preparing | RunSafety::NativeUnconfirmed);

    EXPECT_TRUE(lifecycle.finishPrepare(prepare));
    EXPECT_EQ(state().flags, 0);
    // A session takes the id of the prepare that started it, here 1, and the value returns to 0
    // once cleanup ends.
    EXPECT_EQ(lifecycle.sessionGeneration(), 1u);
    EXPECT_EQ(lifecycle.phase(), Phase::Running);
    EXPECT_STREQ(lifecycle.phaseReportName(), "running");

    const auto stop = lifecycle.requestStop();
    EXPECT_EQ(stop.kind, Kind::Stop);
    EXPECT_TRUE(stop.teardown);
    EXPECT_EQ(lifecycle.phase(), Phase::Stopping);
    EXPECT_EQ(lifecycle.requestStop(), stop) << "asking twice gives the same stop";

    EXPECT_TRUE(lifecycle.finishCleanup(stop));
    EXPECT_EQ(lifecycle.phase(), Phase::Stopped);
    EXPECT_EQ(lifecycle.sessionGeneration(), 0u);
    EXPECT_EQ(state().flags, RunSafety::Stopped);
    // The first cleanup used up the stop, so handing it in again is refused.
    EXPECT_FALSE(lifecycle.finishCleanup(stop));
}

TEST_F(AudioLifecycleTest, PrepareAdmissionRules)
{
    struct Case {
        const char *name;
        bool fault;
        bool ownerLost;
        std::optional<int> epochOffset; // acknowledged epoch relative to the word's
        bool allowOwner;
        bool admitted;
        RunSafety::Release expectedClear;
    };
    // A latched fault is admitted only with its current epoch, and an epoch offered without a
    // fault is refused too. Owner loss needs allowOwner. With both conditions present, the last
    // row supplies both permissions.
    const Case cases[] = {
        {"healthy", false, false, std::nullopt, false, true, RunSafety::Release::Normal},
        {"fault without acknowledgement", true, false, std::nullopt, false, false, {}},
        {"fault acknowledged", true, false, 0, false, true, RunSafety::Release::RecoverFault},
        {"fault, other epoch", true, false, -1, false, false, {}},
        {"epoch given without fault", false, false, 0, false, false, {}},
        {"owner lost, no recovery", false, true, std::nullopt, false, false, {}},
        {"owner lost, recovery allowed", false, true, std::nullopt, true, true, RunSafety::Release::RecoverOwner},
        {"both recovered", true, true, 0, true, true, RunSafety::Release::RecoverFaultAndOwner},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto w = std::make_shared<RunSafety>();
        AudioLifecycle l(w);
        // Owner loss comes first; the latch after it reads the word afresh and so passes the token
        // in force after this issue.
        if (c.ownerLost)
            w->issue(RunSafety::OwnerLost, false, std::nullopt, false);
        if (c.fault)
            w->latchControlFault(w->state().gateToken, w->state().faultEpoch);
        std::optional<std::uint32_t> epoch;
        // An offset of -1 becomes 0xFFFFFFFF as unsigned, so the addition wraps and gives the
        // epoch just before the current one.
        if (c.epochOffset)
            epoch = w->state().faultEpoch + std::uint32_t(*c.epochOffset);
        // The raw word is compared rather than the flags alone, so a refusal that moved a token or
        // epoch would show as well.
        const std::uint64_t before = w->load();
        const auto op = l.beginPrepare(epoch, c.allowOwner);
        EXPECT_EQ(op.live(), c.admitted);
        if (!c.admitted) {
            EXPECT_EQ(w->load(), before) << "a refusal changes nothing";
            EXPECT_EQ(l.phase(), Phase::Stopped);
            continue;
        }
        EXPECT_EQ(op.recoversFault, c.fault);
        EXPECT_EQ(op.recoversOwner, c.ownerLost);
        EXPECT_TRUE(l.finishPrepare(op));
        EXPECT_FALSE(w->state().faultLatched());
        EXPECT_FALSE(w->state().has(RunSafety::OwnerLost));
    }
}

TEST_F(AudioLifecycleTest, SecondPrepareWhilePendingIsRefused)
{
    const auto first = lifecycle.beginPrepare();
    ASSERT_TRUE(first.live());
    // While one operation is pending, both a prepare and a resume come back empty.
    EXPECT_TRUE(lifecycle.beginPrepare().empty());
    EXPECT_TRUE(lifecycle.beginResume().empty());
}

TEST_F(AudioLifecycleTest, PanicDuringFirstPrepareStopsIt)
{
    const auto prepare = lifecycle.beginPrepare();
    const auto result = lifecycle.panic();
    EXPECT_EQ(result.kind, Kind::Stop) << "no older session to keep";
    EXPECT_EQ(lifecycle.phase(), Phase::Stopping);
    EXPECT_FALSE(lifecycle.finishPrepare(prepare));
    EXPECT_TRUE(state().has(RunSafety::UserPanic));
    EXPECT_TRUE(lifecycle.finishCleanup(result));
    EXPECT_EQ(lifecycle.phase(), Phase::Stopped);
}

TEST_F(AudioLifecycleTest, PanicDuringReplacementDiscardsItAndKeepsTheRunningSession)
{
    run();
    const auto replace = lifecycle.beginPrepare();
    EXPECT_EQ(replace.kind, Kind::Replace);
    const auto discard = lifecycle.panic();
    EXPECT_EQ(discard.kind, Kind::Discard);
    EXPECT_FALSE(lifecycle.finishPrepare(replace)) << "the old ticket no longer matches";
    EXPECT_TRUE(lifecycle.finishCleanup(discard));
    EXPECT_EQ(lifecycle.phase(), Phase::Running);
    EXPECT_EQ(lifecycle.sessionGeneration(), 1u);
    // Keeping the session does not reopen its outputs: the phase is Running, yet both flags remain
    // set after the discard is cleaned up.
    EXPECT_EQ(state().flags, RunSafety::UserPanic | RunSafety::NativeUnconfirmed);
}

TEST_F(AudioLifecycleTest, StopAfterDiscardTurnsItIntoAStop)
{
    run();
    const auto replace = lifecycle.beginPrepare();
    const auto discard = lifecycle.discardPrepare(replace);
    ASSERT_EQ(discard.kind, Kind::Discard);
    const auto stop = lifecycle.requestStop();
    EXPECT_EQ(stop.kind, Kind::Stop);
    // The pending discard becomes a stop under the same id, so only the kind tells the two apart
    // when cleanup is called.
    EXPECT_EQ(stop.id, discard.id);
    EXPECT_FALSE(lifecycle.finishCleanup(discard)) << "the pending kind changed";
    EXPECT_TRUE(lifecycle.finishCleanup(stop));
    EXPECT_EQ(lifecycle.phase(), Phase::Stopped);
}

TEST_F(AudioLifecycleTest, PanicDuringCleanupKeepsTheStopCurrent)
{
    run();
    const auto stop = lifecycle.requestStop();
    const auto during = lifecycle.panic();
    EXPECT_EQ(during.id, stop.id);
    EXPECT_EQ(during.ticket.gateToken, state().gateToken);
    // Cleanup accepts the copy obtained before the panic, so a teardown already under way need not
    // switch to the operation panic returned.
    EXPECT_TRUE(lifecycle.finishCleanup(stop));
    EXPECT_EQ(state().flags, RunSafety::UserPanic | RunSafety::Stopped);
}

TEST_F(AudioLifecycleTest, ResumeClearsPanicAndAbortKeepsOutputsUnconfirmed)
{
    run();
    lifecycle.panic();
    const auto resume = lifecycle.beginResume();
    ASSERT_TRUE(resume.live());
    EXPECT_EQ(lifecycle.phase(), Phase::Running) << "a resume never changes the phase";
    EXPECT_TRUE(lifecycle.finishResume(resume));
    EXPECT_EQ(state().flags, 0);

    lifecycle.panic();
    const auto second = lifecycle.beginResume();
    // Aborting ends the resume but leaves the panic in force, and the same operation cannot be
    // finished later.
    EXPECT_TRUE(lifecycle.abortResume(second));
    EXPECT_TRUE(state().has(RunSafety::NativeUnconfirmed));
    EXPECT_TRUE(state().has(RunSafety::UserPanic));
    EXPECT_FALSE(lifecycle.finishResume(second));
}

TEST_F(AudioLifecycleTest, PanicDuringResumeEndsTheResume)
{
    run();
    lifecycle.panic();
    const auto resume = lifecycle.beginResume();
    // A panic here cancels the pending resume and returns nothing to clean up. Unlike abortResume,
    // it leaves NativeUnconfirmed clear.
    EXPECT_TRUE(lifecycle.panic().empty());
    EXPECT_TRUE(lifecycle.pending().empty());
    EXPECT_FALSE(state().has(RunSafety::NativeUnconfirmed));
    EXPECT_FALSE(lifecycle.finishResume(resume));
}

TEST_F(AudioLifecycleTest, ResumeRefusedUnderFault)
{
    latchFault();
    EXPECT_TRUE(lifecycle.beginResume().empty());
    // The reported name shows the fault even though no session was ever started.
    EXPECT_STREQ(lifecycle.phaseReportName(), "fault");
}

TEST_F(AudioLifecycleTest, ExhaustedGenerationStillStopsOnce)
{
    // One below the 64-bit maximum. A prepare is refused and leaves the generation alone, while a
    // stop can still take the last id.
    lifecycle.setGeneration(0xFFFFFFFFFFFFFFFEull);
    EXPECT_TRUE(lifecycle.beginPrepare().empty());
    // Unlike the refusals in PrepareAdmissionRules, this one does alter the word.
    EXPECT_TRUE(state().exhausted()) << "the refusal latched exhaustion";
    EXPECT_EQ(lifecycle.generation(), 0xFFFFFFFFFFFFFFFEull);

    const auto stop = lifecycle.requestStop();
    EXPECT_EQ(stop.id, AudioLifecycle::LastGeneration);
    EXPECT_EQ(lifecycle.requestStop(), stop);
    EXPECT_TRUE(lifecycle.finishCleanup(stop));
    // After that last stop is cleaned up, a further request comes back empty.
    EXPECT_TRUE(lifecycle.requestStop().empty());
}

TEST_F(AudioLifecycleTest, ControllerLossLatchesOwnerAndStops)
{
    run();
    const auto stop = lifecycle.controllerLost();
    EXPECT_EQ(stop.kind, Kind::Stop);
    EXPECT_TRUE(state().has(RunSafety::OwnerLost));
    EXPECT_TRUE(lifecycle.finishCleanup(stop));
    EXPECT_TRUE(lifecycle.beginPrepare().empty()) << "a new owner must ask for recovery";
    // Owner loss outlives the cleanup. No epoch is passed because no fault is latched, and giving
    // one would itself cause a refusal.
    EXPECT_TRUE(lifecycle.beginPrepare(std::nullopt, true).recoversOwner);
}

TEST_F(AudioLifecycleTest, LifecycleStepsDoNotAllocate)
{
    // Created inside the test body, after the fixture has already allocated the shared word.
    parv::testing::RealtimeGuard guard;
    // Each pass ends with cleanup, so no pending operation is left to block the next prepare.
    for (int i = 0; i < 100; ++i) {
        const auto prepare = lifecycle.beginPrepare();
        lifecycle.finishPrepare(prepare);
        lifecycle.panic();
        const auto resume = lifecycle.beginResume();
        lifecycle.finishResume(resume);
        const auto stop = lifecycle.requestStop();
        lifecycle.finishCleanup(stop);
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(lifecycle.phase(), Phase::Stopped);
}

TEST(AudioDeadlineClock, TicksAreHundredNanoseconds)
{
    // Partial ticks are dropped: 1999 / 100 is 19.99 and gives 19.
    EXPECT_EQ(parv::engine::AudioDeadlineClock::fromNanoseconds(1999), 19);
    EXPECT_EQ(parv::engine::AudioDeadlineClock::fromNanoseconds(500'000'000), 5'000'000);
    const auto a = parv::engine::AudioDeadlineClock::now();
    // Equality is allowed because two reads can fall within the same 100 ns tick.
    EXPECT_LE(a, parv::engine::AudioDeadlineClock::now());
}
