#pragma once

#include <array>
#include <cstdint>

namespace parv::freefx {

// One band of the eight-band equaliser. Types: 0 bell, 1 low shelf, 2 high shelf, 3 high-pass,
// 4 low-pass, 5 notch. Slope (dB per octave, 12..48) is used only by the pass filters.
struct EqBand {
    bool enabled = false;
    std::int32_t type = 0;
    double frequencyHz = 1000.0;
    double gainDb = 0.0;
    double q = 0.7071067811865476;
    std::int32_t slope = 12;
};

struct EqSettings {
    bool enabled = true; // false makes the whole equaliser flat
    std::array<EqBand, 8> bands{};
};

} // namespace parv::freefx
