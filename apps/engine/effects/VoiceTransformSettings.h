/*
 * Plain values that carry the morph and pitch-correction choices to the voice processor. The
 * structs enforce nothing themselves: VoiceTransformProcessor::valid checks the ranges noted
 * beside the fields, and the defaults pass it.
 */
#pragma once

#include <array>
#include <cstdint>

namespace parv::effects {

struct MorphSettings {
    bool enabled = false;
    float semitones = 0.0f;        // -12..12
    float formantSemitones = 0.0f; // -12..12
    float color = 0.0f;            // -1..1
    float grain = 0.0f;            // 0..1
    float width = 1.0f;            // 0..2
    float strength = 1.0f;         // 0..1
    float wet = 1.0f;              // 0..1
    float outputDb = 0.0f;         // -24..12
};

struct CorrectionSettings {
    bool enabled = false;
    bool preserveFormants = true;
    std::int32_t key = 0;   // tonic pitch class 0..11, 0 = C
    std::int32_t scale = 0; // 0 chromatic, 1 major, 2 natural minor, 3 custom (notes)
    // Checked only when scale is 3, where at least one entry must be true; the all-true default
    // lets a switch to custom pass at once.
    std::array<bool, 12> notes{true, true, true, true, true, true, true, true, true, true, true, true};
    float referenceHz = 440.0f;    // 430..450
    float speedMs = 40.0f;         // 0..500
    float strength = 1.0f;         // 0..1
    float hysteresisCents = 10.0f; // 0..100
    float toleranceCents = 5.0f;   // 0..100
    float minConfidence = 0.8f;    // 0..1
};

} // namespace parv::effects
