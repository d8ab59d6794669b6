#pragma once

// The lease record of one native resource (a Core Audio device path, the audio host itself) and the one
// place where a native failure becomes a latched fault of the session's run-safety word. Lock-free and
// allocation-free: every member may run on the producer thread or a Core Audio IO or notification thread.
//
// State word: bits 0-1 lease (0 prepared, 1 active, 2 revoked), bits 2-4 fault phase (0 clean, 1 raised,
// 2 deferred, 3 retry, 4 settled), bits 5-7 zero, bits 8-31 the active lease's gate token (1..16777214).
// Every change is one compare-and-swap, because the producer, the IO procedures and the control side all
// record and publish failures on the same word.

#include "audio/RunSafety.h"

#include <atomic>
#include <cstdint>

namespace parv::audio {

struct NativeResourceSafety {
    enum Lease : std::uint32_t { Prepared = 0, Active = 1, Revoked = 2 };
    enum Phase : std::uint32_t { Clean = 0, Raised = 1, Deferred = 2, Retry = 3, Settled = 4 };
    // Standings (the result of publish and of the lease operations), in the order they combine:
    enum Standing : std::uint32_t { Healthy = 0, Pending = 1, Latched = 2, FailedBeforeLease = 3, Inactive = 4 };
    static constexpr std::uint32_t MaxLeaseId = 0xFFFFFE;

    std::uint64_t sessionId = 0;
    std::uint64_t resourceId = 0;
    std::atomic<std::uint32_t> state{0};

    static std::uint32_t lease(std::uint32_t word) { return word & 3; }
    static std::uint32_t phase(std::uint32_t word) { return (word >> 2) & 7; }
    static std::uint32_t token(std::uint32_t word) { return word >> 8; }
    // The word with another phase, keeping lease and token, bits 5-7 cleared.
    static std::uint32_t withPhase(std::uint32_t word, std::uint32_t phase) { return (word & 0xFFFFFF03u) | (phase << 2); }
    static std::uint32_t standing(std::uint32_t word);
    static bool validLeaseId(std::uint32_t leaseId) { return leaseId >= 1 && leaseId <= MaxLeaseId; }
    // The more urgent of two standings: pending, latched, failed before the lease, inactive, healthy.
    static std::uint32_t combine(std::uint32_t a, std::uint32_t b);

    std::uint32_t standing() const { return standing(state.load()); }

    // Publishes a fault whose phase the caller has just set to failure (1 raised, 3 retry).
    std::uint32_t publish(RunSafety &safety, std::uint32_t failure);
    // A failure found on the audio path: raised once (a record that already has a fault keeps it), then
    // published. The record's standing.
    std::uint32_t record(RunSafety &safety);
    // The same failure settled without publishing, where another record carries it to the run word.
    void markHandled();

    // Places the record under lease id leaseId: a clean prepared record becomes active, an active one under
    // the same id stays; a fault deferred under an older lease is then published anew. The standing.
    std::uint32_t activate(RunSafety &safety, std::uint32_t leaseId);
    // Moves an active record to lease id leaseId, keeping its fault, and publishes a deferred one.
    std::uint32_t renew(RunSafety &safety, std::uint32_t leaseId);
    // Publishes again, under the lease now in force, a fault deferred under an older one. The standing.
    std::uint32_t settle(RunSafety &safety);
    // Withdraws the lease for good, keeping fault and lease id.
    void revoke();
};

} // namespace parv::audio
