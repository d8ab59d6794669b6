#pragma once
// The true-peak limiter's block form in each register width, for comparing them with the per-frame form:
// Mixer::truePeakLimitBlock runs the wide one where the processor has it.

#include "effects/Mixer.h"

#include <cstddef>

namespace parv::limiter {

// Four-float registers, whatever the processor.
float truePeakBlockBaseline(float *interleaved, std::size_t frames, Mixer::TruePeakState &state, float ceiling,
                            float release, bool enabled, const Mixer::Phases &phases,
                            const Mixer::Decimator &decimator);
// Eight-float registers where the processor has AVX, else the baseline form.
float truePeakBlockWide(float *interleaved, std::size_t frames, Mixer::TruePeakState &state, float ceiling,
                        float release, bool enabled, const Mixer::Phases &phases, const Mixer::Decimator &decimator);
// Whether truePeakBlockWide uses eight-float registers on this processor.
bool truePeakBlockWideAvailable();

} // namespace parv::limiter
