#pragma once

// Meter records shared by the voice chain, the voice modules and the fixed mixer's bus meters.

#include <array>

namespace parv {

// Peak and RMS of a stereo signal over one block.
struct StereoMeter
{
    std::array<float, 2> peak{};
    std::array<float, 2> rms{};
};

// One stage's levels over a block: what went in, what came out, the largest gain reduction.
struct ModuleMeter
{
    StereoMeter input;
    StereoMeter output;
    float gainReductionDb = 0.0f;
};

} // namespace parv
