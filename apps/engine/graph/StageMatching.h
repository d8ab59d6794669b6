#pragma once
// Comparisons shared by the hand-over's stage carry-over and its transition checks.

#include "effects/DenoiseProcessor.h"
#include "effects/VoiceChangerSettings.h"

namespace parv::session {

// Every field equal; floats compare numerically, so a NaN never matches.
inline bool sameVoiceChangerSettings(const effects::VoiceChangerSettings &a, const effects::VoiceChangerSettings &b)
{
    return a.mode == b.mode && a.semitones == b.semitones && a.cents == b.cents
        && a.formantSemitones == b.formantSemitones && a.formantCents == b.formantCents
        && a.formantCompensation == b.formantCompensation && a.tonalityHz == b.tonalityHz && a.tiltDb == b.tiltDb
        && a.tiltCentreHz == b.tiltCentreHz && a.tiltAutomatic == b.tiltAutomatic && a.ringHz == b.ringHz
        && a.ringMix == b.ringMix && a.highpassHz == b.highpassHz && a.lowpassHz == b.lowpassHz && a.wet == b.wet
        && a.outputDb == b.outputDb;
}

// The six noise suppression settings equal.
inline bool sameDenoiseSettings(const DenoiseProcessor::Settings &a, const DenoiseProcessor::Settings &b)
{
    return a.enabled == b.enabled && a.mode == b.mode && a.strength == b.strength
        && a.preserveNatural == b.preserveNatural && a.preserveHigh == b.preserveHigh
        && a.residualAttenuationDb == b.residualAttenuationDb;
}

} // namespace parv::session
