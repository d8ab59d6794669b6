/*
 * Exercises RunSafety, one 64-bit atomic word that packs state flags, a gate token and a fault
 * epoch. An issue moves the token on and returns a ticket naming the token and epoch it saw; a
 * release must present that ticket, and succeeds only while it is still current and the word's
 * latched flags suit the kind of release. Faults latch against a token and epoch pair and move the
 * epoch on. The single-threaded tests check exact flags, tokens and epochs, the concurrent ones
 * check that racing updates are neither lost nor doubled, and the last checks that the calls stay
 * real-time clean.
 */
#include "audio/RunSafety.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

using parv::audio::RunSafety;

namespace {

// Both flags belong to the ticket: an issue with the reset argument replaces them, and a
// successful release clears them.
constexpr std::uint8_t Prepare = RunSafety::Preparing | RunSafety::NativeUnconfirmed; // 0x48
constexpr std::uint8_t Stop = RunSafety::Stopped | RunSafety::Stopping;               // 0x14

// Issues a resetting, unforced ticket against the epoch just read. The epoch is read separately
// from the issue, so a fault latched in between would give an empty ticket instead of one that
// overlooks that fault.
RunSafety::Ticket prepare(RunSafety &word)
{
    return word.issue(Prepare, true, word.state().faultEpoch, false);
}

} // namespace

TEST(RunSafety, NewWordIsStoppedWithNoTokenAndNoEpoch)
{
    RunSafety word;
    // Pins the raw layout: the flags sit in the low byte, so Stopped (bit 2) alone reads as 4
    // while token and epoch are zero.
    EXPECT_EQ(word.load(), 4u);
    const auto s = word.state();
    EXPECT_EQ(s.flags, RunSafety::Stopped);
    EXPECT_EQ(s.gateToken, 0u);
    EXPECT_EQ(s.faultEpoch, 0u);
    // flagName takes a bit index, not a mask: index 2 is the flag of value 4.
    EXPECT_STREQ(RunSafety::flagName(2), "stopped");
}

TEST(RunSafety, IssueAdvancesTokenAndResetsOnlyOwnedFlags)
{
    RunSafety word;
    // Ticket lists token, epoch, flags, whereas encode takes flags, token, epoch. Without the
    // reset argument the issue only adds its flag, so Stopped stays.
    EXPECT_EQ(word.issue(RunSafety::UserPanic, false, std::nullopt, false), (RunSafety::Ticket{1, 0, 0}));
    EXPECT_EQ(word.state().flags, RunSafety::Stopped | RunSafety::UserPanic) << "a panic sets userPanic, not fault";

    const auto ticket = prepare(word);
    EXPECT_EQ(ticket, (RunSafety::Ticket{2, 0, Prepare}));
    EXPECT_EQ(word.state().flags, RunSafety::UserPanic | Prepare) << "stopped cleared, the latched panic kept";

    const auto owner = word.issue(RunSafety::OwnerLost, false, std::nullopt, false);
    EXPECT_EQ(owner.flags, 0) << "latched reasons are not owned by the ticket";
    EXPECT_FALSE(word.state().faultLatched());
}

TEST(RunSafety, ExpectedEpochMismatchChangesNothing)
{
    // The word is at epoch 3 and the caller expects 2, so the issue is refused before anything
    // moves: the token stays 7.
    RunSafety word(RunSafety::encode(RunSafety::Stopped, 7, 3));
    EXPECT_TRUE(word.issue(Prepare, true, 2u, false).empty());
    EXPECT_EQ(word.load(), RunSafety::encode(RunSafety::Stopped, 7, 3));
}

TEST(RunSafety, TokenWrapLatchesFaultAndExhaustsTheWord)
{
    // One step below the end of the token range: the next issue lands on ExhaustedToken, returns
    // no ticket, and latches a fault that takes the epoch from 5 to 6.
    RunSafety word(RunSafety::encode(0, 0xFFFFFE, 5));
    EXPECT_TRUE(word.issue(RunSafety::NativeUnconfirmed, false, std::nullopt, false).empty());
    auto s = word.state();
    EXPECT_EQ(s.gateToken, RunSafety::ExhaustedToken);
    EXPECT_EQ(s.faultEpoch, 6u);
    EXPECT_TRUE(s.faultLatched());
    EXPECT_TRUE(s.exhausted());

    const std::uint64_t before = word.load();
    EXPECT_TRUE(prepare(word).empty());
    EXPECT_TRUE(word.issue(RunSafety::NativeUnconfirmed, false, std::nullopt, false).empty());
    EXPECT_EQ(word.load(), before) << "plain issues on an exhausted word change nothing";

    // The last argument forces the issue through on an exhausted word, so a stop can still be
    // recorded. Token and epoch stay where they are; only the flags change.
    const auto stop = word.issue(Stop, true, std::nullopt, true);
    EXPECT_EQ(stop, (RunSafety::Ticket{RunSafety::ExhaustedToken, 6, Stop}));
    s = word.state();
    EXPECT_TRUE(s.has(RunSafety::Stopped) && s.has(RunSafety::Stopping) && s.faultLatched());
    EXPECT_FALSE(word.release(stop, RunSafety::Release::RecoverFault)) << "no release accepts an exhausted token";
}

TEST(RunSafety, ForcedIssueOnExhaustedWordDropsOwnedFlagsAndKeepsLatchedOnes)
{
    // Token 12 is ordinary; the epoch alone makes this word exhausted. The forced stop swaps the
    // Prepare flags for its own and adds Fault, which the starting word did not have.
    RunSafety word(RunSafety::encode(RunSafety::UserPanic | RunSafety::OwnerLost | RunSafety::Unsupported | Prepare,
        12, RunSafety::ExhaustedEpoch));
    word.issue(Stop, true, std::nullopt, true);
    EXPECT_EQ(word.state().flags,
        RunSafety::UserPanic | RunSafety::OwnerLost | RunSafety::Unsupported | RunSafety::Fault | RunSafety::Stopped
            | RunSafety::Stopping);
}

TEST(RunSafety, ReleaseNeedsTheCurrentTicketAndTheKindsPrecondition)
{
    // Each row starts from a fresh prepare ticket, adds flags, then tries one kind of release. A
    // success clears the Prepare flags and the latched flags that kind covers; a refusal leaves
    // all flags as they were.
    struct Case {
        const char *name;
        std::uint8_t extraFlags; // set in the word after the prepare ticket was issued
        RunSafety::Release kind;
        bool released;
        std::uint8_t flagsAfter;
    };
    const Case cases[] = {
        {"normal", 0, RunSafety::Release::Normal, true, 0},
        {"normal refused under fault", RunSafety::Fault, RunSafety::Release::Normal, false, RunSafety::Fault | Prepare},
        {"recover fault", RunSafety::Fault, RunSafety::Release::RecoverFault, true, 0},
        {"recover fault without one", 0, RunSafety::Release::RecoverFault, false, Prepare},
        {"clear panic", RunSafety::UserPanic, RunSafety::Release::ClearPanic, true, 0},
        {"recover owner", RunSafety::OwnerLost, RunSafety::Release::RecoverOwner, true, 0},
        {"recover owner under fault", RunSafety::OwnerLost | RunSafety::Fault, RunSafety::Release::RecoverOwner,
            false, RunSafety::OwnerLost | RunSafety::Fault | Prepare},
        {"recover both", RunSafety::OwnerLost | RunSafety::Fault, RunSafety::Release::RecoverFaultAndOwner, true, 0},
        {"unsupported survives", RunSafety::Unsupported, RunSafety::Release::Normal, true, RunSafety::Unsupported},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunSafety word;
        const auto ticket = prepare(word);
        ASSERT_TRUE(ticket.valid());
        // Sets flags without moving token or epoch, so the ticket stays current and only the
        // precondition of the release kind decides the outcome.
        word.modify([&](RunSafety::State &s) {
            s.flags |= c.extraFlags;
            return true;
        });
        EXPECT_EQ(word.release(ticket, c.kind), c.released);
        EXPECT_EQ(word.state().flags, c.flagsAfter);
        EXPECT_EQ(word.state().gateToken, ticket.gateToken) << "a release never moves the token";
    }
}

TEST(RunSafety, StaleTicketIsRefusedAndLeavesTheWordAlone)
{
    RunSafety word;
    const auto first = prepare(word);
    // The second issue moves the token from 1 to 2, which is enough to make the first ticket stale
    // although the epoch has not changed.
    word.issue(RunSafety::NativeUnconfirmed, false, std::nullopt, false);
    const std::uint64_t before = word.load();
    EXPECT_FALSE(word.release(first, RunSafety::Release::Normal));
    EXPECT_EQ(word.load(), before);
    EXPECT_FALSE(word.release(RunSafety::Ticket{}, RunSafety::Release::Normal));
}

TEST(RunSafety, ControlFaultLatchesOncePerTokenAndEpoch)
{
    // The successful latch steps the epoch from 0xFFFFFFFE to ExhaustedEpoch, so the repeated call
    // no longer matches the word and is refused.
    RunSafety word(RunSafety::encode(0, 9, 0xFFFFFFFE));
    EXPECT_FALSE(word.latchControlFault(8, 0xFFFFFFFE)) << "another token";
    EXPECT_TRUE(word.latchControlFault(9, 0xFFFFFFFE));
    EXPECT_EQ(word.state().faultEpoch, RunSafety::ExhaustedEpoch);
    EXPECT_TRUE(word.state().exhausted());
    EXPECT_FALSE(word.latchControlFault(9, 0xFFFFFFFE));
}

TEST(RunSafety, LatchExhaustedKeepsTokenAndFlags)
{
    // The epoch jumps straight from 2 to ExhaustedEpoch, so the word counts as exhausted while its
    // token is still an ordinary 77.
    RunSafety word(RunSafety::encode(RunSafety::UserPanic | RunSafety::Stopping, 77, 2));
    word.latchExhausted();
    const auto s = word.state();
    EXPECT_EQ(s.gateToken, 77u);
    EXPECT_EQ(s.flags, RunSafety::UserPanic | RunSafety::Stopping | RunSafety::Fault);
    EXPECT_EQ(s.faultEpoch, RunSafety::ExhaustedEpoch);
    EXPECT_TRUE(s.exhausted());
}

TEST(RunSafety, ConcurrentIssuesNeverLoseAnUpdate)
{
    constexpr int threads = 4;
    constexpr int perThread = 20000;
    RunSafety word;
    // Sized before the threads start, and each thread writes only its own inner vector, so the
    // results need no lock; the joins make them visible here.
    std::vector<std::vector<std::uint32_t>> tokens(threads, std::vector<std::uint32_t>(perThread));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                tokens[t][i] = word.issue(t % 2 ? std::uint8_t(RunSafety::NativeUnconfirmed) : Prepare, t % 2 == 0, std::nullopt,
                    false).gateToken;
        });
    }
    for (auto &w : workers)
        w.join();
    std::vector<std::uint32_t> all;
    for (const auto &list : tokens) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << "one thread sees its tokens grow";
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "every ticket is unique";
    EXPECT_EQ(all.front(), 1u);
    // 4 threads of 20000 issues make 80000 tokens, far below the exhausted range. With no expected
    // epoch given, none is refused, so the final token equals the number of issues.
    EXPECT_EQ(word.state().gateToken, std::uint32_t(threads * perThread));
}

TEST(RunSafety, OnlyOneOfRacingFaultLatchesWinsEachRound)
{
    constexpr int threads = 4;
    constexpr int rounds = 300;
    RunSafety word;
    std::atomic<int> wins{0};
    std::atomic<std::uint64_t> snapshot{word.load()};
    // The main thread is the extra party. It must arrive twice a round: once to release the
    // workers on a new snapshot, once to wait until all have tried.
    std::barrier sync(threads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                sync.arrive_and_wait(); // the snapshot is published
                // Workers use the published snapshot, not the live word, so all four present the
                // same token and epoch and compete for one latch.
                const auto s = RunSafety::decode(snapshot.load());
                if (word.latchControlFault(s.gateToken, s.faultEpoch))
                    wins.fetch_add(1);
                sync.arrive_and_wait(); // the round is over
            }
        });
    }
    for (int r = 0; r < rounds; ++r) {
        // Recover the previous round's fault, as a prepare that acknowledged it would.
        const auto s = word.state();
        if (s.faultLatched()) {
            // The issue leaves the latched Fault in place; the RecoverFault release clears it.
            // Neither lowers the epoch, which is why it ends equal to the number of rounds.
            const auto ticket = word.issue(Prepare, true, s.faultEpoch, false);
            ASSERT_TRUE(word.release(ticket, RunSafety::Release::RecoverFault));
        }
        snapshot.store(word.load());
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        ASSERT_EQ(wins.load(), r + 1) << "round " << r;
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(word.state().faultEpoch, std::uint32_t(rounds));
}

TEST(RunSafety, AudioThreadPathsAreLockFreeAndDoNotAllocate)
{
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    RunSafety word;
    parv::testing::RealtimeGuard guard;
    for (int i = 0; i < 1000; ++i) {
        const auto state = word.state();
        const auto ticket = word.issue(Prepare, true, state.faultEpoch, false);
        // Succeeds on the first pass only: the fault latched below outlives the stop issue, so
        // later passes take the refusal path.
        word.release(ticket, RunSafety::Release::Normal);
        word.latchControlFault(ticket.gateToken, ticket.faultEpoch);
        word.issue(Stop, true, std::nullopt, true);
    }
    word.latchExhausted();
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.locks(), 0u);
    EXPECT_EQ(guard.waits(), 0u);

    // The trap itself works in this program: a path that allocates is seen. The pointer goes through a
    // volatile, or clang drops the unused allocation and the check could never fail.
    int *volatile probe = new int(1);
    // The count runs on from the guard's construction, so exactly one means the probe was the only
    // allocation.
    EXPECT_EQ(guard.allocations(), 1u);
    delete probe;
}
