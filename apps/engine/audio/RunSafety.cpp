/*
 * Keeps the whole run-safety state in one atomic word, so flags, gate token and fault epoch always
 * change together. Each writer here loads the word, works out a successor and swaps it in; a
 * failed swap supplies the newer value and every check runs again on it. An operation first gets a
 * ticket from issue and later hands it to release, which works only while token and epoch are
 * still the ones on the ticket. Once token or epoch is exhausted, release refuses for good.
 */
#include "audio/RunSafety.h"

namespace parv::audio {

namespace {

// The Fault flag together with all 32 epoch bits: OR-ing this in latches the fault and yields
// ExhaustedEpoch in one step.
constexpr std::uint64_t FaultAndEpochBits = 0xFFFFFFFF00000002ull;

std::uint8_t releaseExtraFlags(RunSafety::Release kind)
{
    switch (kind) {
    case RunSafety::Release::Normal: return 0;
    case RunSafety::Release::ClearPanic: return RunSafety::UserPanic;
    case RunSafety::Release::RecoverFault: return RunSafety::Fault;
    case RunSafety::Release::RecoverOwner: return RunSafety::OwnerLost;
    case RunSafety::Release::RecoverFaultAndOwner: return RunSafety::Fault | RunSafety::OwnerLost;
    }
    return 0;
}

// RecoverOwner refuses while a fault is latched, so with both conditions set only
// RecoverFaultAndOwner clears them together.
bool releasePreconditionHolds(RunSafety::Release kind, std::uint8_t flags)
{
    const bool fault = (flags & RunSafety::Fault) != 0;
    const bool ownerLost = (flags & RunSafety::OwnerLost) != 0;
    switch (kind) {
    case RunSafety::Release::Normal:
    case RunSafety::Release::ClearPanic: return !fault;
    case RunSafety::Release::RecoverFault: return fault;
    case RunSafety::Release::RecoverOwner: return ownerLost && !fault;
    case RunSafety::Release::RecoverFaultAndOwner: return fault && ownerLost;
    }
    return false;
}

} // namespace

std::uint64_t RunSafety::load() const
{
    // Sequentially consistent like every writer: a reader decides on the same order the writers agreed on.
    return word.load(std::memory_order_seq_cst);
}

RunSafety::State RunSafety::decode(std::uint64_t value)
{
    return State{std::uint8_t(value & 0xFF), std::uint32_t((value >> 8) & 0xFFFFFF), std::uint32_t(value >> 32)};
}

std::uint64_t RunSafety::encode(std::uint8_t flags, std::uint32_t gateToken, std::uint32_t faultEpoch)
{
    // The mask keeps an oversized token out of the epoch bits. Flags 0x04 with token 1 and epoch 0
    // give 0x104.
    return std::uint64_t(flags) | (std::uint64_t(gateToken & 0xFFFFFF) << 8) | (std::uint64_t(faultEpoch) << 32);
}

RunSafety::Ticket RunSafety::issue(std::uint8_t reasons, bool resetTransient,
    std::optional<std::uint32_t> expectedEpoch, bool forceWhenExhausted)
{
    const bool faultClass = (reasons & LatchedMask) != 0 || forceWhenExhausted;
    const std::uint8_t owned = reasons & OwnedMask;
    std::uint64_t observed = word.load(std::memory_order_seq_cst);
    for (;;) {
        const State s = decode(observed);
        if (expectedEpoch && *expectedEpoch != s.faultEpoch)
            return {};
        std::uint64_t next = 0;
        Ticket ticket;
        if (s.exhausted()) {
            if (!faultClass)
                return {};
            // A forced issue drops the old owned flags and Fault (0xA3 without 0x02 is 0xA1);
            // Fault is set again just below. Token and epoch stay put.
            const std::uint8_t kept = forceWhenExhausted ? (s.flags & 0xA1) : s.flags;
            next = encode(kept | reasons | Fault, s.gateToken, s.faultEpoch);
            if (forceWhenExhausted)
                ticket = {s.gateToken, s.faultEpoch, owned};
        } else if (s.gateToken == 0xFFFFFE) {
            // The next token would be the exhausted value: latch the fault instead of wrapping.
            next = encode(s.flags | reasons | Fault, ExhaustedToken, s.faultEpoch + 1);
            // Without force the caller gets the empty ticket here although the word has changed.
            if (faultClass && forceWhenExhausted)
                ticket = {ExhaustedToken, s.faultEpoch + 1, owned};
        } else {
            // Flags 0x05 at token 7, issued with reason 0x08 and resetTransient, keep 0x01 and
            // become 0x09 at token 8. The new token makes earlier tickets stale.
            const std::uint8_t kept = resetTransient ? (s.flags & LatchedMask) : s.flags;
            next = encode(reasons | kept, s.gateToken + 1, s.faultEpoch);
            ticket = {s.gateToken + 1, s.faultEpoch, owned};
        }
        if (word.compare_exchange_weak(observed, next, std::memory_order_seq_cst))
            return ticket;
    }
}

bool RunSafety::release(const Ticket &ticket, Release kind)
{
    if (!ticket.valid())
        return false;
    const std::uint8_t clear = ticket.flags | releaseExtraFlags(kind);
    std::uint64_t observed = word.load(std::memory_order_seq_cst);
    for (;;) {
        const State s = decode(observed);
        if (s.exhausted() || s.gateToken != ticket.gateToken || s.faultEpoch != ticket.faultEpoch)
            return false;
        // Every flag the ticket set must still be there; a partial match counts as lost ownership.
        if ((s.flags & ticket.flags) != ticket.flags || !releasePreconditionHolds(kind, s.flags))
            return false;
        const std::uint64_t next = encode(std::uint8_t(s.flags & ~clear), s.gateToken, s.faultEpoch);
        if (word.compare_exchange_weak(observed, next, std::memory_order_seq_cst))
            return true;
    }
}

bool RunSafety::latchControlFault(std::uint32_t gateToken, std::uint32_t faultEpoch)
{
    std::uint64_t observed = word.load(std::memory_order_seq_cst);
    for (;;) {
        const State s = decode(observed);
        if (s.faultLatched() || s.gateToken != gateToken || s.faultEpoch != faultEpoch)
            return false;
        // The epoch saturates instead of wrapping to 0. Advancing it also makes tickets issued
        // before the fault unusable, though the token stays the same.
        const std::uint32_t epoch = faultEpoch == ExhaustedEpoch ? ExhaustedEpoch : faultEpoch + 1;
        const std::uint64_t next = encode(s.flags | Fault, s.gateToken, epoch);
        if (word.compare_exchange_weak(observed, next, std::memory_order_seq_cst))
            return true;
    }
}

void RunSafety::latchExhausted()
{
    std::uint64_t observed = word.load(std::memory_order_seq_cst);
    // No condition is needed: OR-ing the same bits again changes nothing, so the loop repeats only
    // when the swap fails.
    while (!word.compare_exchange_weak(observed, observed | FaultAndEpochBits, std::memory_order_seq_cst)) {
    }
}

const char *RunSafety::flagName(int bit)
{
    static constexpr const char *names[8] = {"user_panic", "fault", "stopped", "preparing", "stopping",
        "owner_lost", "native_unconfirmed", "unsupported"};
    return bit >= 0 && bit < 8 ? names[bit] : "";
}

} // namespace parv::audio
