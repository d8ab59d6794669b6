/*
 * Plain settings for one soft clipper: levels in decibels, knee and mix as fractions, with no
 * range enforced in the struct itself.
 */
#pragma once

#include <cstdint>

namespace parv::effects {

struct SoftClipSettings {
    bool enabled = true;
    float driveDb = 0.0f;         // -24..36
    float ceilingDb = 0.0f;       // -24..0
    float knee = 0.5f;            // 0..1, 0 is a hard clip
    float wet = 1.0f;             // 0..1
    float outputDb = 0.0f;        // -24..12
    std::uint32_t oversample = 4; // 1, 2, 4 or 8
};

} // namespace parv::effects
