#pragma once

// The render's per-block timing: written by the producer thread alone, read by the status.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace parv::engine::private_audio {

// Counters are atomic because the control side reads them at any time; the worst trace is published under
// `traceSequence` (odd while it is written, see BlockTrace.h).
struct BlockTiming {
    static constexpr std::size_t Buckets = 201; // 50 µs each, the last one open-ended
    static constexpr std::size_t Stages = 5;    // physical input, sources and effects, session DSP, routing, meters
    struct Stage {
        std::atomic<std::uint64_t> wallUs{0}, cpuUs{0};
    };
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> smallestFrames{1025};
    std::atomic<std::uint64_t> largestFrames{0};
    std::atomic<std::uint64_t> lastFrames{0};
    std::array<std::atomic<std::uint64_t>, Buckets> histogram{};
    std::atomic<std::uint64_t> worstWallUs{0};
    std::atomic<std::uint64_t> budgetMisses{0};
    // The worst block so far: replaced whenever a block takes at least as long.
    std::atomic<std::uint64_t> traceSequence{0};
    std::atomic<std::uint64_t> traceWallUs{0}, traceCpuUs{0}, traceFrames{0}, tracePosition{0};
    std::array<Stage, Stages> traceStages{};
    bool traced = false; // producer only: a trace exists
};

} // namespace parv::engine::private_audio
