/*
 * Checks the lease record that ties a native resource's fault to a run. The record packs a lease
 * state, a fault phase and an id into one word, while a separate run word holds the gate token in
 * force, a latched fault and an epoch. A fault is latched into the run word when the record's
 * active lease id matches the gate token; under another token it waits as deferred until a later
 * activation or renewal matches. The table sets a record to a chosen word, applies one operation
 * and compares both words, and the other tests cover a sequence of operations and the merging of
 * two standings.
 */
#include "audio/NativeResourceSafety.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

using parv::audio::NativeResourceSafety;
using parv::audio::RunSafety;

namespace {

using R = NativeResourceSafety;

// The lease takes bits 0 and 1, the phase bits 2 to 7 and the id the 24 bits above, so id 7
// contributes 7 << 8 = 1792. A fresh record is the word 0: prepared, clean and without an id.
constexpr std::uint32_t word(std::uint32_t lease, std::uint32_t phase, std::uint32_t id)
{
    return id << 8 | phase << 2 | lease;
}

enum class Op { Publish, Record, MarkHandled, Activate, Renew, Revoke };

// Gives all operations one form for the table. Marking as handled and revoking return nothing, so
// the standing is read from the record afterwards. arg is the fault phase for a publish and the
// lease id for activate and renew; the others ignore it.
std::uint32_t apply(NativeResourceSafety &record, RunSafety &safety, Op op, std::uint32_t arg)
{
    switch (op) {
    case Op::Publish:
        return record.publish(safety, arg);
    case Op::Record:
        return record.record(safety);
    case Op::MarkHandled:
        record.markHandled();
        break;
    case Op::Activate:
        return record.activate(safety, arg);
    case Op::Renew:
        return record.renew(safety, arg);
    case Op::Revoke:
        record.revoke();
        break;
    }
    return record.standing();
}

constexpr std::uint32_t Gate = 7;
constexpr std::uint32_t Other = 5;
// An epoch at this value no longer counts up: a fault is still latched, but the epoch stays as it
// is.
constexpr std::uint32_t Full = RunSafety::ExhaustedEpoch;

} // namespace

// One operation on one lease word under a run word with gate token 7: the standing it reports, the lease
// word it leaves and whether it latched a fault into the run word.
TEST(NativeResourceSafety, LeaseOperationsTable)
{
    struct Case {
        const char *name;
        std::uint32_t before;
        std::uint32_t epoch;
        Op op;
        std::uint32_t arg;
        std::uint32_t standing;
        std::uint32_t after;
        bool latches;
        std::uint32_t epochAfter;
    };
    // In these rows standing 0 is a clean active lease, 1 a deferred fault, 2 a settled one under
    // an active lease, 3 a fault from before the lease, and 4 a revoked record or a refused
    // request. In the first row the phase matches the published one and id 7 matches the gate, so
    // the phase becomes settled and the epoch goes from 3 to 4. With id 5 the same publish only
    // defers, and the epoch stays at 3.
    const Case cases[] = {
        {"publish under the gate latches", word(R::Active, R::Raised, Gate), 3, Op::Publish, R::Raised, 2,
            word(R::Active, R::Settled, Gate), true, 4},
        {"publish keeps an exhausted epoch", word(R::Active, R::Raised, Gate), Full, Op::Publish, R::Raised, 2,
            word(R::Active, R::Settled, Gate), true, Full},
        {"publish under another lease defers", word(R::Active, R::Raised, Other), 3, Op::Publish, R::Raised, 1,
            word(R::Active, R::Deferred, Other), false, 3},
        {"publish before the lease settles", word(R::Prepared, R::Raised, 0), 3, Op::Publish, R::Raised, 3,
            word(R::Prepared, R::Settled, 0), false, 3},
        {"publish after revocation settles", word(R::Revoked, R::Raised, Gate), 3, Op::Publish, R::Raised, 4,
            word(R::Revoked, R::Settled, Gate), false, 3},
        {"publish of another code changes nothing", word(R::Active, R::Deferred, Gate), 3, Op::Publish,
            R::Raised, 1, word(R::Active, R::Deferred, Gate), false, 3},
        {"record on a clean lease latches", word(R::Active, R::Clean, Gate), 0, Op::Record, 0, 2,
            word(R::Active, R::Settled, Gate), true, 1},
        {"record keeps an earlier fault", word(R::Active, R::Settled, Gate), 1, Op::Record, 0, 2,
            word(R::Active, R::Settled, Gate), false, 1},
        {"record before the lease", 0, 0, Op::Record, 0, 3, word(R::Prepared, R::Settled, 0), false, 0},
        {"handled without publishing", word(R::Active, R::Clean, Gate), 0, Op::MarkHandled, 0, 2,
            word(R::Active, R::Settled, Gate), false, 0},
        {"activate a fresh record", 0, 0, Op::Activate, Gate, 0, word(R::Active, R::Clean, Gate), false, 0},
        {"activate again under the same id", word(R::Active, R::Clean, Gate), 0, Op::Activate, Gate, 0,
            word(R::Active, R::Clean, Gate), false, 0},
        {"activate under id 0", 0, 0, Op::Activate, 0, 4, 0, false, 0},
        {"activate under id 0xFFFFFF", 0, 0, Op::Activate, 0xFFFFFF, 4, 0, false, 0},
        {"activate a record leased to another id", word(R::Active, R::Clean, Other), 0, Op::Activate, Gate, 4,
            word(R::Active, R::Clean, Other), false, 0},
        {"activate a revoked record", word(R::Revoked, R::Clean, Gate), 0, Op::Activate, Gate, 4,
            word(R::Revoked, R::Clean, Gate), false, 0},
        {"activate after a failure before the lease", word(R::Prepared, R::Settled, 0), 0, Op::Activate, Gate,
            3, word(R::Prepared, R::Settled, 0), false, 0},
        {"activate carries a deferred fault", word(R::Active, R::Deferred, Gate), 2, Op::Activate, Gate, 2,
            word(R::Active, R::Settled, Gate), true, 3},
        {"renew moves a clean lease", word(R::Active, R::Clean, Other), 0, Op::Renew, Gate, 0,
            word(R::Active, R::Clean, Gate), false, 0},
        {"renew carries a deferred fault", word(R::Active, R::Deferred, Other), 0, Op::Renew, Gate, 2,
            word(R::Active, R::Settled, Gate), true, 1},
        {"renew keeps a latched fault", word(R::Active, R::Settled, Other), 1, Op::Renew, Gate, 2,
            word(R::Active, R::Settled, Gate), false, 1},
        {"renew of a prepared record", 0, 0, Op::Renew, Gate, 4, 0, false, 0},
        {"renew under id 0", word(R::Active, R::Clean, Other), 0, Op::Renew, 0, 4,
            word(R::Active, R::Clean, Other), false, 0},
        {"revoke keeps fault and id", word(R::Active, R::Deferred, Gate), 0, Op::Revoke, 0, 4,
            word(R::Revoked, R::Deferred, Gate), false, 0},
        {"revoke a prepared record", 0, 0, Op::Revoke, 0, 4, word(R::Revoked, R::Clean, 0), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunSafety safety(RunSafety::encode(0, Gate, c.epoch));
        NativeResourceSafety record;
        // Writing the word directly starts a row from any state, without depending on the
        // operations under test to get there.
        record.state = c.before;
        std::uint32_t standing = 0;
        {
            // The inner scope holds just the operation, so the guard is gone before the
            // comparisons below.
            parv::testing::RealtimeGuard guard;
            standing = apply(record, safety, c.op, c.arg);
            EXPECT_TRUE(guard.clean());
        }
        EXPECT_EQ(standing, c.standing);
        EXPECT_EQ(record.state.load(), c.after);
        const auto s = safety.state();
        EXPECT_EQ(s.faultLatched(), c.latches);
        EXPECT_EQ(s.faultEpoch, c.epochAfter);
        // Latching a fault must leave the gate token as it was, in every row.
        EXPECT_EQ(s.gateToken, Gate);
    }
}

// A fault found while the gate belonged to another ticket waits, deferred, and is latched once the record
// is leased under the token in force again.
TEST(NativeResourceSafety, DeferredFaultLatchesUnderTheNextMatchingLease)
{
    RunSafety safety(RunSafety::encode(0, Gate, 0));
    NativeResourceSafety record;
    ASSERT_EQ(record.activate(safety, Gate), 0u);
    // A second run word with token 8 stands for the gate having moved on, while the record is
    // still leased to 7.
    RunSafety moved(RunSafety::encode(0, Gate + 1, 0));
    EXPECT_EQ(record.record(moved), 1u);
    EXPECT_FALSE(moved.state().faultLatched());
    EXPECT_EQ(record.activate(moved, Gate + 1), 4u); // leased to the old token: nothing to do
    // The lease id and the gate token are both 7 again, so activating under the id already held
    // latches the waiting fault and raises the epoch from 0 to 1.
    EXPECT_EQ(record.activate(safety, Gate), 2u);
    EXPECT_TRUE(safety.state().faultLatched());
    EXPECT_EQ(safety.state().faultEpoch, 1u);
}

TEST(NativeResourceSafety, CombinedStandingsFollowTheirPriority)
{
    struct Case {
        std::uint32_t a, b, combined;
    };
    // 0 gives way to anything else, and of two non-zero standings the smaller wins: 4 with 3 gives
    // 3, and 2 with 1 gives 1.
    const Case cases[] = {
        {0, 0, 0}, {0, 4, 4}, {4, 3, 3}, {3, 2, 2}, {2, 1, 1}, {1, 0, 1}, {0, 2, 2}, {4, 1, 1},
    };
    for (const Case &c : cases) {
        // Both orders are checked, because the result must not depend on which record is asked
        // first.
        EXPECT_EQ(R::combine(c.a, c.b), c.combined) << c.a << " " << c.b;
        EXPECT_EQ(R::combine(c.b, c.a), c.combined) << c.b << " " << c.a;
    }
}
