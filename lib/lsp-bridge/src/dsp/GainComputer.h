#pragma once

// Static gain curve of a compressor, in decibels with a quadratic soft knee centred on the
// threshold. Three laws:
//  - Downward: above the threshold the level rises 1/ratio dB per dB.
//  - Upward: below the threshold the level is raised toward it, (1 - 1/ratio) dB per dB, but not
//    for levels under the boost threshold (the gain stops growing there).
//  - Boost: the upward law with its gain limited to the boost amount instead.
// Pure and allocation-free.

#include <cstdint>

namespace parv::lsp::dsp {

struct GainCurve {
    enum class Law : uint32_t { Downward = 0, Upward = 1, Boost = 2 };

    Law law = Law::Downward;
    float thresholdDb = -12.0f;
    float ratio = 4.0f;
    float kneeDb = 0.0f;          // full width of the knee
    float boostThresholdDb = -72.0f;
    float boostAmountDb = 6.0f;
    float quietLevel = 0.0f;      // linear level at or below which the downward law gives 1

    // knee: the linear knee factor (below 1; the knee spans threshold x knee to threshold / knee).
    static GainCurve make(Law law, float threshold, float ratio, float knee, float boostThreshold, float boostAmount);

    // Gain in dB (negative: reduction) for a level in dB.
    float gainDb(float levelDb) const;
    // Linear gain for a linear level (0 is treated as far below every threshold).
    float gain(float level) const;
    // Call after changing thresholdDb or kneeDb directly.
    void updateQuietLevel();
};

} // namespace parv::lsp::dsp
