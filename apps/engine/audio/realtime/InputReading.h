#pragma once

// Producer thread: the arithmetic of reading an input device at its native rate into 48 kHz blocks. Pure
// functions of the device facts and the group's state, so each rule can be checked on its own.

#include <cstddef>
#include <cstdint>

namespace parv::engine::private_audio {

// How much a device should hold before and while it is read.
struct InputTarget {
    std::uint64_t target = 0;   // native frames to keep buffered
    std::uint64_t need = 0;     // native frames one block consumes, with the drift margin
    std::uint32_t divisor = 10; // drift-correction divisor: 2 narrow, 10 wide
    bool capacityLimited = false;
};

// Native rate R, channels C, IO buffer frames B, block frames; wide asks for the wide target. Facts out of
// range give target 0 and need 0, so reading just follows the device.
InputTarget inputTarget(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames, std::size_t frames,
    bool wide);

// Whether a group in wide mode could return to the narrow target (and that target, when it could).
bool narrowPossible(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames, std::size_t frames,
    std::uint64_t &narrowTarget);

// The drift ratio after one block: it moves towards 1 + (available − target) / (divisor × R), limited to
// ±0.2 %, by frames / 4800 of the way (all of it for blocks of 100 ms or more).
double nextDriftRatio(double ratio, std::uint64_t available, std::uint64_t target, std::uint32_t divisor,
    std::uint32_t rate, std::size_t frames);

} // namespace parv::engine::private_audio
