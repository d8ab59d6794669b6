#pragma once

#include <cstdint>

namespace parv {

// Noise suppression with speech probability.
class DenoiseProcessor {
public:
    struct Settings {
        bool enabled = true;
        std::uint32_t mode = 0;   // 0 or 1; 1 scales the wet share by 0.7
        float strength = 1.0f;    // 0..1
        bool preserveNatural = false;
        bool preserveHigh = false;
        float residualAttenuationDb = 0.0f; // 0..12; 0 switches the gate between words off
    };
};

} // namespace parv
