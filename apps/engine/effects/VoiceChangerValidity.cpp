/*
 * Checks settings against fixed inclusive limits before the constructor or configure stores them,
 * so the glides and filter designs work from finite, bounded targets.
 */
#include "effects/VoiceChangerProcessor.h"

#include <cmath>

namespace parv::effects {

namespace {
bool within(float value, float low, float high) { return std::isfinite(value) && value >= low && value <= high; }
} // namespace

bool VoiceChangerProcessor::valid(VoiceChangerSettings const &s)
{
    // The corners need a strict order: 500 and 500 fail although each is within its range.
    return s.mode <= 1 && within(s.semitones, -24, 24) && within(s.cents, -200, 200)
        && within(s.formantSemitones, -24, 24) && within(s.formantCents, -200, 200)
        && within(s.tonalityHz, 200, 20000) && within(s.tiltDb, -6, 6) && within(s.tiltCentreHz, 200, 20000)
        && within(s.ringHz, 0, 2000) && within(s.ringMix, 0, 1) && within(s.highpassHz, 20, 20000)
        && within(s.lowpassHz, 20, 20000) && s.lowpassHz > s.highpassHz && within(s.wet, 0, 1)
        && within(s.outputDb, -24, 12);
}

} // namespace parv::effects
