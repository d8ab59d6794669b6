#pragma once

#include <cstdint>

namespace parv {

// Analyser of a smart-tuning take (two seconds of room noise, six of voice). Main thread only.
class SmartTuning {
public:
    enum Outcome : std::int32_t {
        Incomplete = 0,
        InvalidSamples = 1,
        Clipped = 2,
        TooLittleVoice = 3,
        LowSeparation = 4,
        TooQuiet = 5,
        Usable = 6,
    };

    // Summary of a take. The three EQ gains stay 0 unless `ok`; levels are in dB.
    struct Result {
        bool ok = false; // exactly when outcome is Usable
        bool clipped = false;
        std::int32_t outcome = Incomplete;
        float noiseDb = 0.0f;
        float voiceDb = 0.0f;
        float peakDb = 0.0f;
        float crestDb = 0.0f; // voice peak above voice level
        float activeSeconds = 0.0f;
        float lowEqDb = 0.0f;  // low shelf at 220 Hz, within -3..3 dB
        float midEqDb = 0.0f;  // bell at 1500 Hz; the analyser leaves it at 0
        float highEqDb = 0.0f; // high shelf at 4500 Hz, within -3..2 dB
    };
};

} // namespace parv
