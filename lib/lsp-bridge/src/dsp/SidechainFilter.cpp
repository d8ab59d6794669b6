/*
 * Builds the sidechain's high-pass and low-pass as chains of second-order sections. configure
 * redesigns a side when the rate or that side's slope or corner changed, then records the setting
 * for the next comparison; an unchanged call leaves coefficients and state alone.
 */
#include "dsp/SidechainFilter.h"

#include <algorithm>

namespace parv::lsp::dsp {

namespace {

// Qualities of the second-order sections of Butterworth filters of order 2, 4 and 6.
constexpr double kQualities[3][3] = {
    {0.70710678, 0.0, 0.0},
    {0.54119610, 1.30656296, 0.0},
    {0.51763809, 0.70710678, 1.93185165},
};

int designCascade(Biquad* sections, Biquad::Kind kind, uint32_t slope, float hz, double rate)
{
    // Slope 0 gives n = 0, so the loop never reaches the kQualities[n - 1] row lookup.
    const int n = int(std::min<uint32_t>(slope, 3));
    for (int i = 0; i < n; ++i)
        sections[i].design(kind, hz, kQualities[n - 1][i], rate);
    return n;
}

} // namespace

void SidechainFilter::configure(double rate, uint32_t highPassSlope, float highPassHz, uint32_t lowPassSlope,
                                float lowPassHz)
{
    if (rate != rate_ || highPassSlope != hpSlope_ || highPassHz != hpHz_) {
        const int before = hpCount_;
        hpCount_ = designCascade(hp_, Biquad::Kind::HighPass, highPassSlope, highPassHz, rate);
        // Just the sections joining the chain are cleared: going from slope 1 to 3 clears hp_[1]
        // and hp_[2], which may hold state from an earlier, steeper setting.
        for (int i = before; i < hpCount_; ++i)
            hp_[i].clear();
    }
    if (rate != rate_ || lowPassSlope != lpSlope_ || lowPassHz != lpHz_) {
        const int before = lpCount_;
        lpCount_ = designCascade(lp_, Biquad::Kind::LowPass, lowPassSlope, lowPassHz, rate);
        for (int i = before; i < lpCount_; ++i)
            lp_[i].clear();
    }
    rate_ = rate;
    hpSlope_ = highPassSlope;
    lpSlope_ = lowPassSlope;
    hpHz_ = highPassHz;
    lpHz_ = lowPassHz;
}

void SidechainFilter::reset()
{
    for (Biquad& b : hp_)
        b.clear();
    for (Biquad& b : lp_)
        b.clear();
}

} // namespace parv::lsp::dsp
