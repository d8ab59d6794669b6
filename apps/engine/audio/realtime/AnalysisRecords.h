#pragma once

// What the producer hands the analysis thread: blocks of signals, copied whole through a fixed ring.

#include <array>
#include <cstdint>

namespace parv::engine::private_audio {

struct AnalysisRingBlock {
    std::uint64_t firstFrames = 0;
    std::array<std::array<float, 2048>, 4> first{};  // effect in/out, or monitor in/out/de-esser
    std::uint64_t secondFrames = 0;
    std::array<std::array<float, 2048>, 4> second{}; // live in/out/de-esser
    std::uint64_t sequence = 0;
    std::uint64_t generation = 0;
    std::uint64_t effectId = 0;
};

} // namespace parv::engine::private_audio
