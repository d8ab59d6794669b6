#pragma once

// High-pass and low-pass filters of a compressor's sidechain for one channel: each off or a
// Butterworth slope of 12, 24 or 36 dB per octave. Real-time safe; coefficients are computed on
// configure (between blocks) from the sample rate, so the corner stays put at any rate.

#include "dsp/Biquad.h"

#include <cstdint>

namespace parv::lsp::dsp {

class SidechainFilter {
public:
    static constexpr int kMaxSections = 3;

    // slope: 0 off, 1 = 12 dB/oct, 2 = 24 dB/oct, 3 = 36 dB/oct (values above 3 count as 3).
    void configure(double rate, uint32_t highPassSlope, float highPassHz, uint32_t lowPassSlope, float lowPassHz);
    void reset();

    float process(float x)
    {
        for (int i = 0; i < hpCount_; ++i)
            x = hp_[i].process(x);
        for (int i = 0; i < lpCount_; ++i)
            x = lp_[i].process(x);
        return x;
    }

    int highPassSections() const { return hpCount_; }
    int lowPassSections() const { return lpCount_; }

private:
    Biquad hp_[kMaxSections];
    Biquad lp_[kMaxSections];
    int hpCount_ = 0;
    int lpCount_ = 0;
    // What the sections were designed for, so that an unchanged setting keeps the filter state.
    double rate_ = 0.0;
    uint32_t hpSlope_ = 0, lpSlope_ = 0;
    float hpHz_ = 0.0f, lpHz_ = 0.0f;
};

} // namespace parv::lsp::dsp
