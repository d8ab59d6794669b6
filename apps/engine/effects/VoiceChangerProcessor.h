#pragma once

#include "effects/VoiceChangerSettings.h"

namespace parv::effects {

// Spectral voice changer.
class VoiceChangerProcessor {
public:
    // True when every field is finite and within its range, and the low-pass lies above the high-pass.
    static bool valid(VoiceChangerSettings const &settings);
};

} // namespace parv::effects
