#pragma once

#include "effects/BusSettings.h"

#include <cstdint>

namespace parv {

// Everything the fixed mixer and the audio host need besides the session document. A plain record:
// every change is made on a copy, checked field by field and applied whole.
struct Settings {
    BusSettings monitor;
    BusSettings live;
    bool micMuted = true;
    bool emergency = true;
    bool previewLive = false; // the monitor plays a copy of the live mix
    bool outputMuted = false;
    std::int32_t sidechainAudition = 0; // 0 (off) to 6
    BusSettings bus2;                   // third bus of the fixed mixer
    BusSettings bus3;                   // fourth bus of the fixed mixer
    bool bus2Separate = false;          // false: the third bus runs with the live block
    bool bus3Separate = false;          // false: the fourth bus runs with the live block
};

} // namespace parv
