#pragma once

#include "effects/VoiceTransformSettings.h"

namespace parv::effects {

// Voice morph and pitch correction.
class VoiceTransformProcessor {
public:
    // True when every number is finite and within its range and a custom scale allows at least one note.
    static bool valid(MorphSettings const &morph, CorrectionSettings const &correction);
};

} // namespace parv::effects
