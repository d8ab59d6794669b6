#pragma once

// The worst block's trace under its sequence lock: the producer replaces it, the status reads it whole or
// not at all. Neither side waits, locks or allocates.

#include "audio/realtime/BlockTiming.h"

#include <array>
#include <cstdint>

namespace parv::engine::private_audio {

struct BlockTrace {
    std::uint64_t wallUs = 0, cpuUs = 0, frames = 0, position = 0;
    std::array<std::uint64_t, BlockTiming::Stages> stageWallUs{}, stageCpuUs{};
};

// Producer thread (the timing's only writer): the sequence is odd while the fields change.
void publishTrace(BlockTiming &timing, const BlockTrace &trace) noexcept;

// Any thread: false when the producer was writing during the read (the copy is then of no use).
bool readTrace(const BlockTiming &timing, BlockTrace &trace) noexcept;

} // namespace parv::engine::private_audio
