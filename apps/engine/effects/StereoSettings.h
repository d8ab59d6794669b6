#pragma once

#include <cstdint>

namespace parv::effects {

// Output modes of the stereo utility; the settings store the number.
enum class StereoMode : std::uint32_t { Stereo = 0, Mono = 1, Left = 2, Right = 3, Mid = 4, Side = 5 };

struct StereoSettings {
    bool enabled = true;
    bool swap = false;
    bool invertLeft = false;
    bool invertRight = false;
    std::uint32_t mode = 0; // 0..5, see StereoMode
    float width = 1.0f;     // 0..2, side gain of mode 0
    float outputDb = 0.0f;  // -24..12
};

} // namespace parv::effects
