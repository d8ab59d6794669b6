/*
 * Finds the largest absolute value of a stereo signal at 2 or 4 interpolated points per frame.
 * design splits a windowed-sinc low-pass into that many phases; a Scan then pushes each frame into
 * the History, evaluates the phases for both channels and raises the two running peaks. scanPlain
 * follows the design's own tap lists, while the fixed-size scans assume a layout that regular must
 * confirm first, as chooseScan does. History and peaks carry over between calls, so a signal can
 * be fed in blocks.
 */
#include "effects/TruePeakScan.h"

#include <parv/CpuFeatures.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parv::truepeak {

namespace {

// Four doubles: one register under AVX, two elsewhere.
using Quad = double __attribute__((vector_size(32)));

constexpr int kRegularTaps4 = 12; // taps of phases 1 to 3 at 4x
constexpr int kRegularTaps2 = 24; // taps of phase 1 at 2x

inline void raise(double &peak, double point)
{
    // Narrowed to float before comparing. With peak as the first argument, std::max keeps it when
    // the point is not a number.
    peak = std::max(peak, double(std::fabs(float(point))));
}

// The regular layout at `Factor` x: phase 0 is its one centre tap, phases 1 .. Factor - 1 read frames
// 0 .. Taps - 1 ago. Phases 1 and 3 run in one four-double sum (left, right, left, right).
template <int Factor, int Taps>
[[gnu::always_inline]] inline void scanRegularBody(const Design &d, History &h, const float *samples, int frames,
                                                   double *peak)
{
    static_assert(Factor == 2 || Factor == 4);
    const int delay = d.delay;
    const int centreBack = d.back[0][0];
    const Pair centre = d.coeff[0][0];
    Quad outer[Taps]; // phases 1 and 3
    Pair middle[Taps]; // phase 2 at 4x, phase 1 at 2x
    for (int k = 0; k < Taps; ++k) {
        if constexpr (Factor == 4) {
            // Lanes 0 and 1 hold phase 1, lanes 2 and 3 phase 3, so one multiply and add serves
            // both phases and both channels.
            outer[k] = Quad{d.coeff[1][k][0], d.coeff[1][k][1], d.coeff[3][k][0], d.coeff[3][k][1]};
            middle[k] = d.coeff[2][k];
        } else {
            middle[k] = d.coeff[1][k];
        }
    }
    double peak0 = peak[0], peak1 = peak[1];
    int at = h.at;
    for (int i = 0; i < frames; ++i) {
        const Pair x = {double(samples[2 * i]), double(samples[2 * i + 1])};
        // Each frame is stored twice, delay slots apart, so the last delay frames lie contiguous
        // behind newest without a wrap check: at slot 0 newest is index delay, and delay - 1
        // frames back is index 1.
        h.frames[at] = h.frames[at + delay] = x;
        const Pair *newest = h.frames + at + delay;
        Pair a0 = {0.0, 0.0};
        a0 += newest[-centreBack] * centre;
        Pair a2 = {0.0, 0.0};
        if constexpr (Factor == 4) {
            Quad a13 = {0.0, 0.0, 0.0, 0.0};
#pragma GCC unroll 24
            for (int k = 0; k < Taps; ++k) {
                const Pair s = newest[-k];
                const Quad both = {s[0], s[1], s[0], s[1]};
                a13 += both * outer[k];
                a2 += s * middle[k];
            }
            raise(peak0, a0[0]);
            raise(peak1, a0[1]);
            raise(peak0, a13[0]);
            raise(peak1, a13[1]);
            raise(peak0, a2[0]);
            raise(peak1, a2[1]);
            raise(peak0, a13[2]);
            raise(peak1, a13[3]);
        } else {
#pragma GCC unroll 24
            for (int k = 0; k < Taps; ++k)
                a2 += newest[-k] * middle[k];
            raise(peak0, a0[0]);
            raise(peak1, a0[1]);
            raise(peak0, a2[0]);
            raise(peak1, a2[1]);
        }
        if (++at == delay)
            at = 0;
    }
    h.at = at;
    peak[0] = peak0;
    peak[1] = peak1;
}

void scan4(const Design &d, History &h, const float *samples, int frames, double *peak)
{
    scanRegularBody<4, kRegularTaps4>(d, h, samples, frames, peak);
}

void scan2(const Design &d, History &h, const float *samples, int frames, double *peak)
{
    scanRegularBody<2, kRegularTaps2>(d, h, samples, frames, peak);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PARV_TRUEPEAK_WIDE 1
// No FMA: a fused multiply-add would round differently.
__attribute__((target("avx"))) void scan4Wide(const Design &d, History &h, const float *samples, int frames,
                                               double *peak)
{
    // The body is forced inline, so it is compiled here with AVX enabled and runs the same
    // arithmetic as scan4.
    scanRegularBody<4, kRegularTaps4>(d, h, samples, frames, peak);
}
#endif

} // namespace

Design design(int rate)
{
    Design t;
    // A rate of 48000 is examined at 192000 points a second, and so is 96000.
    t.factor = rate < 96000 ? 4 : 2;
    // Rounded up so the oldest tap, (kTaps - 1) / factor frames back, still falls within the ring.
    t.delay = (Design::kTaps + t.factor - 1) / t.factor;
    for (int j = 0; j < Design::kTaps; ++j) {
        const double m = j - (Design::kTaps - 1) / 2.0;
        const double x = m * std::numbers::pi / t.factor;
        // The centre tap would be 0 / 0; the sinc's limit there is 1.
        double c = std::fabs(m) > 1e-6 ? std::sin(x) / x : 1.0;
        c *= 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * j / (Design::kTaps - 1)));
        if (std::fabs(c) > 1e-6) { // zero taps cost time and add nothing
            // At 4x, tap 9 belongs to phase 1 and reads 2 frames back. Skipped taps leave gaps, so
            // back has to record each distance.
            const int phase = j % t.factor;
            t.coeff[phase][t.count[phase]] = Pair{c, c};
            t.back[phase][t.count[phase]] = j / t.factor;
            ++t.count[phase];
        }
    }
    return t;
}

void scanPlain(const Design &t, History &h, const float *samples, int frames, double *peak)
{
    double peak0 = peak[0], peak1 = peak[1];
    for (int i = 0; i < frames; ++i) {
        const Pair x = {double(samples[2 * i]), double(samples[2 * i + 1])};
        h.frames[h.at] = h.frames[h.at + t.delay] = x;
        // Both channels share the taps.
        const Pair *newest = h.frames + h.at + t.delay;
        for (int p = 0; p < t.factor; ++p) {
            Pair acc = {0.0, 0.0};
            for (int k = 0; k < t.count[p]; ++k)
                acc += newest[-t.back[p][k]] * t.coeff[p][k];
            raise(peak0, acc[0]);
            raise(peak1, acc[1]);
        }
        if (++h.at == t.delay)
            h.at = 0;
    }
    peak[0] = peak0;
    peak[1] = peak1;
}

bool regular(const Design &d)
{
    const int taps = d.factor == 4 ? kRegularTaps4 : d.factor == 2 ? kRegularTaps2 : 0;
    if (taps == 0 || d.count[0] != 1)
        return false;
    // The fixed-size loops ignore count and back for these phases, so each list has to be full
    // length and read exactly 0 .. taps - 1 frames ago.
    for (int p = 1; p < d.factor; ++p) {
        if (d.count[p] != taps)
            return false;
        for (int k = 0; k < taps; ++k)
            if (d.back[p][k] != k)
                return false;
    }
    return d.back[0][0] < d.delay;
}

bool wideAvailable()
{
#ifdef PARV_TRUEPEAK_WIDE
    return cpuHasAvx();
#else
    return false;
#endif
}

Scan regularBaseline(const Design &d)
{
    // Meant for designs that regular accepts; a factor other than 4 gets the 2x scan.
    return d.factor == 4 ? scan4 : scan2;
}

Scan regularWide(const Design &d)
{
#ifdef PARV_TRUEPEAK_WIDE
    if (d.factor == 4 && wideAvailable())
        return scan4Wide;
#endif
    return regularBaseline(d);
}

Scan chooseScan(const Design &d)
{
    return regular(d) ? regularWide(d) : scanPlain;
}

} // namespace parv::truepeak
