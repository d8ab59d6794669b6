#pragma once

// The inspected stage's last block, written by the session graph on the producer thread and read by the
// host's analysis thread once the host has handed it over. Plain data: no allocation, no lock.

#include <array>
#include <cstdint>

namespace parv {

struct AnalysisBlock {
    std::uint64_t frames = 0;          // 0 until the inspected stage ran in this block
    std::array<float, 2048> input{};   // the stage's input, interleaved stereo, up to 1024 frames
    std::array<float, 2048> output{};  // the stage's output
};

} // namespace parv
