#pragma once

// The filter of one equalizer band as a cascade of second-order sections, designed from analog
// prototypes and discretised by the bilinear transform (pre-warped at the band's frequency) or by
// the matched transform (poles and zeros mapped through e^(sT), gain matched at DC or Nyquist).
// Pure functions without allocation: the processing thread redesigns bands while parameters glide.
//
// Types (the "ft_" items): Off, Bell, Hi-pass, Hi-shelf, Lo-pass, Lo-shelf, Notch, Resonance,
// Allpass, Bandpass, Ladder-pass, Ladder-rej. Models (the "fm_" items): RLC, BWC and LRX each by
// bilinear (BT) or matched (MT) transform, and APO (the cookbook sections by bilinear transform).
// Slopes x1..x4 cascade more sections: RLC and APO repeat the band's section, BWC makes a
// Butterworth of twice the slope's order, LRX squares that Butterworth (Linkwitz-Riley).

#include <cmath>
#include <cstdint>

namespace parv::lsp::dsp {

enum class EqType : uint32_t {
    Off, Bell, HiPass, HiShelf, LoPass, LoShelf, Notch, Resonance, Allpass, Bandpass, LadderPass, LadderRej, Count
};
enum class EqModel : uint32_t { RlcBt, RlcMt, BwcBt, BwcMt, LrxBt, LrxMt, Apo, Count };

struct EqBand {
    EqType type = EqType::Off;
    EqModel model = EqModel::RlcBt;
    uint32_t slope = 1;     // 1..4
    double hz = 1000.0;
    double gain = 1.0;      // linear amplitude
    double q = 0.0;         // extra resonance, 0..100
    double octaves = 4.0;   // band width of bells, notches, band and ladder filters
};

struct Section {
    // y = b0 x + b1 x[-1] + b2 x[-2] - a1 y[-1] - a2 y[-2]
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

struct EqDesign {
    static constexpr uint32_t kMaxSections = 16;
    uint32_t count = 0; // 0: the band passes its input unchanged
    Section sections[kMaxSections];
};

// Designs the band at the given sample rate; frequencies are kept inside (0, Nyquist).
void designBand(const EqBand& band, double rate, EqDesign& out);

// |H(e^jw)| of the design at hz.
double designMagnitude(const EqDesign& design, double hz, double rate);

// Single sections by bilinear transform at hz: second-order high- and low-pass of quality q,
// first-order ones (q ignored), and the cookbook peak of linear gain and quality q.
Section highPassSection(double hz, double q, double rate);
Section lowPassSection(double hz, double q, double rate);
Section firstOrderSection(bool high, double hz, double rate);
Section peakSection(double hz, double gain, double q, double rate);

// Applies the cascade to x in place; z holds two history values per section.
inline void runCascade(const Section* sections, uint32_t count, double (*z)[2], float* x, uint32_t n)
{
    for (uint32_t k = 0; k < count; ++k) {
        const Section& s = sections[k];
        double z1 = z[k][0], z2 = z[k][1];
        for (uint32_t i = 0; i < n; ++i) {
            const double v = x[i];
            const double y = s.b0 * v + z1;
            z1 = s.b1 * v - s.a1 * y + z2;
            z2 = s.b2 * v - s.a2 * y;
            x[i] = float(y);
        }
        z[k][0] = std::fabs(z1) < 1e-30 ? 0.0 : z1;
        z[k][1] = std::fabs(z2) < 1e-30 ? 0.0 : z2;
    }
}

// The cascade over both channels at once, two sections per pass: four independent recursions in
// flight instead of one, which the processor overlaps. zl and zr as for runCascade.
void runCascadeStereo(const Section* sections, uint32_t count, double (*zl)[2], double (*zr)[2], float* l, float* r,
    uint32_t n);

// The -3 dB width in octaves turned into a section quality.
double qualityOfWidth(double octaves);

} // namespace parv::lsp::dsp
