/*
 * Plain values that steer the adaptive equalizer, passed together to its configure, which refuses
 * the whole set if one is out of range; arrays run low, mid, high.
 */
#pragma once

#include <array>
#include <cstdint>

namespace parv::effects {

struct AdaptiveEqSettings {
    bool enabled = true;
    bool freeze = false;
    bool matchLevel = true;
    std::array<bool, 3> bandEnabled{true, true, true}; // low, mid, high
    std::uint32_t target = 0;                          // 0..3; 3 uses targetDb
    std::array<float, 3> targetDb{0.0f, -8.0f, -16.0f}; // -60..20 each
    float strength = 1.0f;                             // 0..1
    float learnSeconds = 8.0f;                         // 0.1..60
};

} // namespace parv::effects
