#pragma once

// The detection and timing controls that the compressor and the de-esser both give their dsp::Compressor
// (under different port identifiers). read runs in updateSettings: no allocation.

#include "dsp/Compressor.h"
#include "modules/PortBinding.h"

#include <algorithm>
#include <cstdint>

namespace parv::lsp::modules {

struct DetectorControls {
    Control detector, reactivity, attack, release, hold, releaseThreshold;

    void read(dsp::Compressor::Settings& s) const
    {
        s.detector = dsp::LevelDetector::Mode(std::min<uint32_t>(detector.index(), 3));
        s.reactivityMs = reactivity.get();
        s.attackMs = attack.get();
        s.releaseMs = release.get();
        s.holdMs = hold.get();
        s.releaseThreshold = releaseThreshold.get();
    }
};

} // namespace parv::lsp::modules
