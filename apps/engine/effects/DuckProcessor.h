#pragma once

#include <cstdint>

namespace parv {

// The mix ducker. Its settings record travels inside every compiled session mix; the processing
// itself is built with the effect processors.
class DuckProcessor {
public:
    struct Settings {
        bool enabled = false;
        bool onlyVoice = false;
        bool openSource = false; // run on the LSP module "oss.duck"; the graph sets it, never the mix record
        float thresholdDb = -32.0411987f; // 20*log10(0.025) in single precision
        float attenuationDb = -10.4575748f; // 20*log10(0.3) in single precision
        float attackMs = 15.0f;
        float holdMs = 200.0f;
        float releaseMs = 350.0f;
        float hysteresisDb = 3.0f;
        float sidechainHPHz = 0.0f;
        std::int32_t detector = 0; // 0 peak, 1 RMS
        std::int32_t mode = 0;
        std::uint64_t triggerChannelId = 0; // graph id; 0 for none
    };
};

} // namespace parv
