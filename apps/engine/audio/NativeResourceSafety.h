#pragma once

// The lease record of one native resource (a Core Audio device path, the audio host itself) and the one
// place where a native failure becomes a latched fault of the session's run-safety word. Lock-free and
// allocation-free: publish may run on a Core Audio IO or notification thread.
//
// State word: bits 0-1 lease (0 prepared, 1 active, 2 revoked), bits 2-4 fault phase (0 clean, 1 raised,
// 2 deferred, 3 retry, 4 settled), bits 5-7 zero, bits 8-31 the active lease's gate token (1..16777214).

#include "devices/RunSafety.h"

#include <atomic>
#include <cstdint>

namespace parv::audio {

struct NativeResourceSafety {
    enum Lease : std::uint32_t { Prepared = 0, Active = 1, Revoked = 2 };
    enum Phase : std::uint32_t { Clean = 0, Raised = 1, Deferred = 2, Retry = 3, Settled = 4 };
    // Standings (publish's result): 0 healthy, 1 fault pending, 2 published, 3 fault before activation,
    // 4 inactive.

    std::uint64_t sessionId = 0;
    std::uint64_t resourceId = 0;
    std::atomic<std::uint32_t> state{0};

    static std::uint32_t lease(std::uint32_t word) { return word & 3; }
    static std::uint32_t phase(std::uint32_t word) { return (word >> 2) & 7; }
    static std::uint32_t token(std::uint32_t word) { return word >> 8; }
    // The word with another phase, keeping lease and token, bits 5-7 cleared.
    static std::uint32_t withPhase(std::uint32_t word, std::uint32_t phase) { return (word & 0xFFFFFF03u) | (phase << 2); }
    static std::uint32_t standing(std::uint32_t word);

    // Publishes a fault whose phase the caller has just set to failure (1 raised, 3 retry).
    std::uint32_t publish(RunSafety &safety, std::uint32_t failure);
};

} // namespace parv::audio
