/*
 * Carries a native failure from a resource's lease word to a latched fault on the run-safety word.
 * record raises the fault and publish latches it, provided the record's token equals the run
 * word's gate token; otherwise the fault stays deferred. settle, which activate and renew also end
 * in, takes a deferred fault up again. Each step swaps from an expected phase, so a thread that
 * comes late changes nothing and reads the standing instead.
 */
#include "audio/NativeResourceSafety.h"

namespace parv::audio {

using R = NativeResourceSafety;

std::uint32_t NativeResourceSafety::standing(std::uint32_t word)
{
    // The lease decides first: a revoked record reads Inactive whatever its fault. Raised,
    // Deferred and Retry all read Pending, because the record has not settled yet.
    switch (lease(word)) {
    case Active:
        return phase(word) == Clean ? Healthy : phase(word) == Settled ? Latched : Pending;
    case Prepared:
        return phase(word) == Clean ? Inactive : FailedBeforeLease;
    default:
        return Inactive;
    }
}

std::uint32_t NativeResourceSafety::combine(std::uint32_t a, std::uint32_t b)
{
    // Healthy ranks last: any other standing says more.
    const auto rank = [](std::uint32_t s) { return s == Healthy ? 5u : s; };
    // The lower rank wins: Latched (2) beats Healthy (5), and so does Inactive (4).
    return rank(a) <= rank(b) ? a : b;
}

namespace {

// Moves the phase from `from` to `to` while it is still `from`; the word as it then stands.
std::uint32_t movePhase(std::atomic<std::uint32_t> &state, std::uint32_t from, std::uint32_t to)
{
    // Sequentially consistent like every change of the lease word: its readers pair it with the run word.
    std::uint32_t word = state.load();
    while (R::phase(word) == from) {
        if (state.compare_exchange_weak(word, R::withPhase(word, to)))
            return R::withPhase(word, to);
    }
    return word;
}

} // namespace

std::uint32_t NativeResourceSafety::publish(RunSafety &safety, std::uint32_t failure)
{
    // The second round covers a lease renewed between reading the token and changing the run word.
    // If both rounds miss, the fault is deferred for settle.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint32_t word = state.load();
        if (phase(word) != failure)
            return standing(word);
        // Without an active lease the fault settles and the run word stays untouched; a prepared
        // record then reads FailedBeforeLease.
        if (lease(word) != Active)
            return standing(movePhase(state, failure, Settled));
        const std::uint32_t gate = token(word);
        const bool latched = gate != 0 && safety.modify([&](RunSafety::State &s) {
            if (s.gateToken != gate)
                return false;
            s.flags |= RunSafety::Fault;
            // The epoch stops at its exhausted value instead of wrapping.
            if (s.faultEpoch != RunSafety::ExhaustedEpoch)
                ++s.faultEpoch;
            return true;
        });
        if (latched) {
            movePhase(state, failure, Settled);
            return Latched;
        }
    }
    return standing(movePhase(state, failure, Deferred));
}

std::uint32_t NativeResourceSafety::settle(RunSafety &safety)
{
    std::uint32_t word = state.load();
    while (lease(word) == Active && phase(word) == Deferred) {
        // Moving Deferred to Retry claims the fault, so one caller publishes it.
        if (state.compare_exchange_weak(word, withPhase(word, Retry)))
            return publish(safety, Retry);
    }
    return standing(word);
}

std::uint32_t NativeResourceSafety::record(RunSafety &safety)
{
    movePhase(state, Clean, Raised);
    return publish(safety, Raised);
}

void NativeResourceSafety::markHandled()
{
    // Two moves settle both a clean and an already raised record; Deferred and Retry stay as they
    // are.
    movePhase(state, Clean, Raised);
    movePhase(state, Raised, Settled);
}

std::uint32_t NativeResourceSafety::activate(RunSafety &safety, std::uint32_t leaseId)
{
    std::uint32_t word = state.load();
    if (!validLeaseId(leaseId))
        return standing(word);
    for (;;) {
        switch (lease(word)) {
        case Active:
            return token(word) == leaseId ? settle(safety) : std::uint32_t(Inactive);
        case Prepared:
            // Only a record that never saw a fault (nor any lease) may be leased.
            if (word != 0)
                return standing(word);
            // Lease id 5 gives the word 0x501.
            if (state.compare_exchange_weak(word, leaseId << 8 | Active))
                return settle(safety);
            break;
        default:
            return Inactive;
        }
    }
}

std::uint32_t NativeResourceSafety::renew(RunSafety &safety, std::uint32_t leaseId)
{
    if (!validLeaseId(leaseId))
        return Inactive;
    std::uint32_t word = state.load();
    while (lease(word) == Active) {
        // Only the token changes: 0x509 (token 5, deferred) renewed to 6 becomes 0x609.
        if (state.compare_exchange_weak(word, (word & 0xFFu) | leaseId << 8))
            return settle(safety);
    }
    return Inactive;
}

void NativeResourceSafety::revoke()
{
    std::uint32_t word = state.load();
    while (lease(word) != Revoked) {
        // The mask clears bits 0-1 and 5-7 and keeps phase and token.
        if (state.compare_exchange_weak(word, (word & 0xFFFFFF1Cu) | Revoked))
            return;
    }
}

} // namespace parv::audio
