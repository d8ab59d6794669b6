#pragma once

// The one word shared between the main thread's monitor volume mirror and the producer thread's output
// writes: low 16 bits a level 0..65535, high 32 bits the Core Audio id of the device it applies to.

#include <atomic>
#include <cstdint>

namespace parv::platform::mac {

extern std::atomic<std::uint64_t> softwareMonitorLevel;
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the producer thread reads this word");

inline constexpr std::uint64_t NeutralSoftwareMonitorLevel = 65535;

inline constexpr std::uint64_t packSoftwareMonitorLevel(std::uint32_t deviceId, std::uint16_t level)
{
    return (std::uint64_t(deviceId) << 32) | level;
}

// The gain an output device applies: the level when the word names this (non-zero) device, else 1.
inline float softwareMonitorGain(std::uint32_t deviceId)
{
    // Relaxed: the word is read whole and carries no other data with it.
    const std::uint64_t word = softwareMonitorLevel.load(std::memory_order_relaxed);
    if (deviceId == 0 || std::uint32_t(word >> 32) != deviceId)
        return 1.0f;
    return float(word & 0xFFFF) / 65535.0f;
}

} // namespace parv::platform::mac
