#pragma once

// The compressor's curve over a run of frames (the owner's audio thread; no allocation): what
// compressorTarget answers for each level, four frames side by side. Each lane takes compressorTarget's
// operations in its order, log10Fast and exp10Fast included, so the gains are the same bits; a group with a
// level or a power outside their fast ranges is worked out frame by frame instead.

#include "effects/VoiceSettings.h"

#include <cstddef>

namespace parv::voice {

using CompressorTargets = void (*)(const VoiceSettings &v, const float *level, double *target, std::size_t frames);

// Two-lane registers (the x86-64 baseline).
void compressorTargetsBaseline(const VoiceSettings &v, const float *level, double *target, std::size_t frames);
// Four-double registers; only where the processor has AVX (else the baseline form).
void compressorTargetsWide(const VoiceSettings &v, const float *level, double *target, std::size_t frames);
bool compressorTargetsWideAvailable();

// The fastest form this processor runs, chosen once at start-up.
void compressorTargets(const VoiceSettings &v, const float *level, double *target, std::size_t frames);

} // namespace parv::voice
