// The equaliser cascade as a design target, and the frequencies a design is checked at.

#include "effects/dsp/LinearPhaseTarget.h"

#include "effects/VoiceModule.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace parv::linearphase {

namespace {

constexpr int kNotch = 5;

bool isPass(int type)
{
    return type == 3 || type == 4;
}

} // namespace

// One sincos where the C library has it (the same bits as its cos and sin), else the two (which compilers
// join where the library has no errno to set).
std::complex<double> unitRoot(double w)
{
#if defined(__GLIBC__)
    double s = 0.0, c = 0.0;
    ::sincos(w, &s, &c);
    return {c, -s};
#else
    return {std::cos(w), -std::sin(w)};
#endif
}

UnitRoots::UnitRoots(std::size_t n)
{
    while ((std::size_t{1} << bits_) * (std::size_t{1} << bits_) < n)
        ++bits_;
    const std::size_t span = std::size_t{1} << bits_;
    // Each table entry from the long double library, rounded once.
    const long double turn = -2.0L * std::numbers::pi_v<long double> / (long double)n;
    const auto fill = [turn](std::vector<double> &table, std::size_t count, std::size_t step) {
        table.resize(2 * count);
        for (std::size_t i = 0; i < count; ++i) {
            const long double angle = turn * (long double)(i * step);
            table[2 * i] = double(std::cos(angle));
            table[2 * i + 1] = double(std::sin(angle));
        }
    };
    fill(low_, span, 1);
    fill(high_, (n / 2 >> bits_) + 1, span);
}

double Target::magnitude(double w) const
{
    const std::complex<double> z1 = unitRoot(w);
    const std::complex<double> z2 = z1 * z1;
    double power = 1.0;
    for (const auto &s : sections) {
        // Complex sums rather than the squared closed form, which cancels away deep stop bands; their
        // squared moduli multiply, and one root ends it (hypot per section costs more than the rest).
        const std::complex<double> num = s[0] + s[1] * z1 + s[2] * z2;
        const std::complex<double> den = 1.0 + s[3] * z1 + s[4] * z2;
        power *= std::norm(num) / std::norm(den);
    }
    return std::sqrt(power);
}

dsp::DoublePair Target::magnitudes(dsp::DoublePair re, dsp::DoublePair im) const
{
    using dsp::DoublePair;
    // Each step as magnitude's complex arithmetic takes it, lane by lane.
    const DoublePair re2 = re * re - im * im, im2 = re * im + im * re;
    const DoublePair one = DoublePair::all(1.0);
    DoublePair power = one;
    for (const auto &s : sections) {
        const DoublePair b0 = DoublePair::all(s[0]), b1 = DoublePair::all(s[1]), b2 = DoublePair::all(s[2]);
        const DoublePair a1 = DoublePair::all(s[3]), a2 = DoublePair::all(s[4]);
        const DoublePair numRe = (b0 + b1 * re) + b2 * re2, numIm = b1 * im + b2 * im2;
        const DoublePair denRe = (one + a1 * re) + a2 * re2, denIm = a1 * im + a2 * im2;
        power = power * ((numRe * numRe + numIm * numIm) / (denRe * denRe + denIm * denIm));
    }
    return sqrt(power);
}

std::size_t Target::notchesBelow(double w) const
{
    return std::size_t(std::lower_bound(notchAngles.begin(), notchAngles.end(), w) - notchAngles.begin());
}

int checkSettings(const VoiceSettings &v, int rate)
{
    if (rate < 8000 || rate > 96000)
        return 1;
    const double maxHz = std::min(0.45 * rate, 20000.0);
    for (std::size_t i = 0; i < 6; ++i) {
        if (v.eqDynamic[i])
            return 3;
        const float hz = v.eqHz[i], q = v.eqQ[i], db = v.eqDb[i];
        const int slope = v.eqSlope[i];
        const bool ok = std::isfinite(hz) && std::isfinite(q) && std::isfinite(db) && hz >= 20.0f
                        && double(hz) <= maxHz && q >= 0.1f && q <= 18.0f && std::fabs(db) <= 18.0f
                        && v.eqType[i] >= 0 && v.eqType[i] <= 5
                        && (slope == 12 || slope == 24 || slope == 36 || slope == 48);
        if (!ok)
            return 2;
    }
    return 0;
}

Target makeTarget(const VoiceSettings &v, int rate)
{
    Target target;
    if (!v.enabled || !v.eq)
        return target;
    for (std::size_t i = 0; i < 6; ++i) {
        if (!v.eqBandEnabled[i])
            continue;
        const int type = v.eqType[i];
        const double hz = v.eqHz[i], q = v.eqQ[i];
        if (type == kNotch)
            target.notchAngles.push_back(2.0 * std::numbers::pi * hz / rate);
        // High and low pass stack Butterworth sections, scaled by the band's Q.
        const int n = isPass(type) ? v.eqSlope[i] / 12 : 1;
        for (int j = 1; j <= n; ++j) {
            const double qj = n == 1 ? q : (q / 0.707) / (2.0 * std::cos((2 * j - 1) * std::numbers::pi / (4.0 * n)));
            target.sections.push_back(VoiceModule::coefficients(type, hz, qj, v.eqDb[i], rate));
        }
    }
    std::sort(target.notchAngles.begin(), target.notchAngles.end());
    return target;
}

std::vector<double> checkGrid(const VoiceSettings &v, int rate)
{
    static constexpr double kOffsets[] = {0.0001, 0.001, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 4};
    const double top = 0.499 * rate;
    std::vector<double> grid;
    grid.reserve(4097 + 2049 + 6 * (513 + 1 + 2 * std::size(kOffsets)));
    for (int k = 0; k <= 4096; ++k)
        grid.push_back(std::pow(4.0 * top, k / 4096.0) / 4.0);
    for (int l = 0; l <= 2048; ++l)
        grid.push_back(l * top / 2048.0);
    const auto add = [&](double f) {
        if (f >= 0.0 && f <= top)
            grid.push_back(f);
    };
    for (std::size_t i = 0; i < 6; ++i) {
        if (!v.eqBandEnabled[i])
            continue;
        const double hz = v.eqHz[i];
        const double width = hz / double(v.eqQ[i]);
        for (int m = -256; m <= 256; ++m)
            add(hz + m * width / 64.0);
        add(hz);
        for (double o : kOffsets) {
            add(hz - o * width);
            add(hz + o * width);
        }
    }
    std::sort(grid.begin(), grid.end());
    grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
    return grid;
}

} // namespace parv::linearphase
