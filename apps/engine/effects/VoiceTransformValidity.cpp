/*
 * Checks both settings structs against their ranges and reads no processor state, so it needs no
 * instance.
 */
#include "effects/VoiceTransformProcessor.h"

#include <algorithm>
#include <cmath>

namespace parv::effects {

namespace {
// Both ends count as inside: 12 semitones passes, 12.01 fails, and so do NaN and the infinities.
bool within(float value, float low, float high) { return std::isfinite(value) && value >= low && value <= high; }
} // namespace

bool VoiceTransformProcessor::valid(MorphSettings const &m, CorrectionSettings const &c)
{
    // The enabled flag is not consulted, so a width of 3 is rejected even while the morph is off.
    bool const morphOk = within(m.semitones, -12, 12) && within(m.formantSemitones, -12, 12)
        && within(m.color, -1, 1) && within(m.grain, 0, 1) && within(m.width, 0, 2) && within(m.strength, 0, 1)
        && within(m.wet, 0, 1) && within(m.outputDb, -24, 12);
    bool const pitchOk = c.key >= 0 && c.key <= 11 && c.scale >= 0 && c.scale <= 3
        && within(c.referenceHz, 430, 450) && within(c.speedMs, 0, 500) && within(c.strength, 0, 1)
        && within(c.hysteresisCents, 0, 100) && within(c.toleranceCents, 0, 100)
        && within(c.minConfidence, 0, 1);
    // With scales 0 to 2 an all-false notes array still passes.
    bool const notesOk = c.scale != 3 || std::any_of(c.notes.begin(), c.notes.end(), [](bool on) { return on; });
    return morphOk && pitchOk && notesOk;
}

} // namespace parv::effects
