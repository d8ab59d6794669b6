#pragma once

#include "effects/ResonanceSettings.h"

namespace parv::effects {

// Dynamic notch suppression of ringing resonances.
class ResonanceSuppressor {
public:
    // True when the rate is 8000 to 96000 Hz and every field lies in its range; node flags are
    // not checked and only the nodes in use must be valid.
    static bool valid(const ResonanceSettings &settings, int sampleRate);
};

} // namespace parv::effects
