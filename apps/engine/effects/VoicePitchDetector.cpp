// Pitch detection and note choice of the voice transform; runs on the audio thread, allocates nothing.

#include "effects/VoicePitchDetector.h"

#include <algorithm>
#include <cmath>

namespace parv::effects::pitch {

namespace {

constexpr double kDipThreshold = 0.2;
constexpr double kGolden = 0.3819660112501051; // (3 - √5) / 2

struct Ring {
    const float *newest; // the newest sample; older ones lie below it
    // x[n - back], n the newest sample.
    double at(int back) const { return newest[-back]; }
};

// Residual of the newest W samples against themselves delayed by a fractional period (Catmull-Rom).
double periodResidual(const Ring &x, int window, double period)
{
    // The four taps reach from back = j + i - 1 to j + i + 2, so period must be at least 1 and the
    // ring must hold them. With window W and lag L the deepest read is W + L + 1 back.
    const int i = int(std::floor(period));
    const double t = period - i;
    const double w0 = -0.5 * t * (1 - t) * (1 - t);
    const double w1 = 1 - 2.5 * t * t + 1.5 * t * t * t;
    const double w2 = 0.5 * t * (1 + 4 * t - 3 * t * t);
    const double w3 = -0.5 * t * t * (1 - t);
    double error = 0.0, energy = 0.0;
    for (int j = 0; j < window; ++j) {
        const double v = x.at(j);
        const double y = w0 * x.at(j + i - 1) + w1 * x.at(j + i) + w2 * x.at(j + i + 1) + w3 * x.at(j + i + 2);
        error += (v - y) * (v - y);
        energy += v * v + y * y;
    }
    // Dividing by the energy of both stretches makes the result independent of level: 0 for a
    // perfect repeat, at most 2. The floor keeps silence from dividing by zero.
    return error / std::max(1e-20, energy);
}

// Golden-section search of the residual over [lag - 0.5, lag + 0.5].
double minimumResidual(const Ring &x, int window, int lag)
{
    double a = lag - 0.5, b = lag + 0.5;
    double c = a + kGolden * (b - a), d = b - kGolden * (b - a);
    double fc = periodResidual(x, window, c), fd = periodResidual(x, window, d);
    // Each step keeps 0.618 of the interval and reuses one of the two values, so ten steps cost
    // ten further residuals and narrow one sample to about 0.008.
    for (int step = 0; step < 10; ++step) {
        if (fd > fc) { // keep the left part
            b = d;
            d = c;
            fd = fc;
            c = a + kGolden * (b - a);
            fc = periodResidual(x, window, c);
        } else {
            a = c;
            c = d;
            fc = fd;
            d = b - kGolden * (b - a);
            fd = periodResidual(x, window, d);
        }
    }
    return std::min(fc, fd);
}

} // namespace

Sizes sizesFor(int rate)
{
    Sizes s;
    s.interval = std::max(1, int(std::lround(0.001 * rate)));
    s.block = int(std::lround(0.028 * rate));
    // Integer division: 48000 gives 4 and an analysis rate of 12000, with W = 120, L = 150, M = 12
    // and N = 273; 8000 gives 0, hence 1.
    s.decimation = rate / 12000 < 2 ? 1 : rate / 12000;
    s.analysisRate = double(rate) / s.decimation;
    s.window = int(std::ceil(0.01 * s.analysisRate));
    s.longestLag = int(std::ceil(s.analysisRate / 80.0));
    s.ringLength = s.window + s.longestLag + 3;
    s.hop = std::max(1, int(std::lround(0.002 * s.analysisRate)));
    s.shortestLag = std::max(2, int(std::floor(s.analysisRate / 1000.0)));
    return s;
}

Detection detect(const float *samples, int fill, double power, const Sizes &s, float minConfidence, double *d)
{
    Detection result;
    if (fill < s.ringLength || power < 0.000001)
        return result;
    const Ring x{samples + s.ringLength - 1};
    const int L = s.longestLag;
    d[0] = 1.0;
    double running = 0.0;
    for (int tau = 1; tau <= L + 1; ++tau) {
        double diff = 0.0;
        for (int j = 0; j < s.window; ++j) {
            const double e = x.at(j) - x.at(j + tau);
            diff += e * e;
        }
        // The difference is divided by the mean of all differences up to tau, so short lags stay
        // near 1 and cannot pass for a dip. Silence yields 1 as well.
        running += diff;
        d[tau] = running > 1e-20 ? diff * tau / running : 1.0;
    }

    int tau = -1;
    // The shortest lag under the threshold wins, because multiples of the true period dip about as
    // deeply and would read as lower octaves.
    for (int t = s.shortestLag; t <= L; ++t)
        if (d[t] < kDipThreshold && d[t] <= d[t - 1]) {
            tau = t;
            break;
        }
    if (tau < 0)
        return result;
    while (tau < L && d[tau + 1] < d[tau])
        ++tau;
    if (d[tau] > d[tau + 1])
        return result; // still falling at the end of the range
    int choice = tau;
    // A later dip replaces the first only if it is deeper by more than 0.01 and within 1.2 times
    // its lag, far short of the double period. The extra entry d[L + 1] lets k reach L.
    for (int k = tau + 1; k <= std::min(L, int(std::floor(1.2 * tau))); ++k)
        if (d[k] <= d[k - 1] && d[k] <= d[k + 1] && d[k] + 0.01 < d[choice])
            choice = k;
    tau = choice;

    // Vertex of the parabola through three points: 0.10, 0.05, 0.08 give den 0.08 and delta 0.125,
    // so lag 50 becomes 50.125, or 239.4 Hz at 12000.
    const double den = d[tau - 1] - 2.0 * d[tau] + d[tau + 1];
    const double delta = den > 1e-12 ? std::clamp(0.5 * (d[tau - 1] - d[tau + 1]) / den, -0.5, 0.5) : 0.0;
    result.hz = s.analysisRate / (tau + delta);
    result.confidence = float(std::clamp(1.0 - d[tau], 0.0, 1.0));
    // From here on an unvoiced result still carries its hz and confidence.
    if (result.hz < 79.5 || result.hz > 1004.0 || result.confidence < minConfidence)
        return result;

    // A credible dip above 1000 Hz that repeats the signal as well as the chosen period does: the
    // choice may be an octave off, so nothing is claimed.
    if (int(std::floor(s.analysisRate / 1000.0)) >= 3) {
        // Negative means not yet worked out: the residual search is costly, so it runs only once a
        // short lag has a dip.
        double chosen = -1.0;
        for (int j = 2; j <= s.shortestLag - 1; ++j) {
            if (!(d[j] < kDipThreshold && d[j] <= d[j - 1] && d[j] <= d[j + 1]))
                continue;
            if (chosen < 0.0)
                chosen = minimumResidual(x, s.window, tau);
            if (minimumResidual(x, s.window, j) <= chosen + 0.001)
                return result;
        }
    }
    result.voiced = true;
    return result;
}

bool allowed(int note, const CorrectionSettings &c)
{
    // The second + 12 matters for negative notes, which chooseNote can ask about when midi is low.
    const int pitchClass = ((note % 12) + 12) % 12;
    switch (c.scale) {
    case 0:
        return true;
    case 1:
        // Bit n stands for n semitones above the key: 0, 2, 4, 5, 7, 9 and 11 here. With key 2,
        // note 61 is class 1, bit 11, allowed.
        return (0xAB5 >> ((pitchClass - c.key + 12) % 12)) & 1;
    case 2:
        return (0x5AD >> ((pitchClass - c.key + 12) % 12)) & 1;
    default:
        return c.notes[pitchClass];
    }
}

int chooseNote(float midi, int previous, const CorrectionSettings &c)
{
    int best = -1;
    float bestDistance = 0.0f;
    for (int n = int(std::floor(midi)) - 12; n <= int(std::ceil(midi)) + 12; ++n) {
        if (!allowed(n, c))
            continue;
        const float distance = std::fabs(float(n) - midi);
        if (best < 0 || distance < bestDistance) {
            best = n;
            bestDistance = distance;
        }
    }
    // With 20 cents of hysteresis and previous 60, midi 60.55 stays at 60 (0.55 <= 0.45 + 0.2)
    // while 60.65 moves to 61 (0.65 > 0.35 + 0.2). A negative previous means there is none.
    if (best >= 0 && previous >= 0 && allowed(previous, c)
        && std::fabs(float(previous) - midi) <= bestDistance + c.hysteresisCents / 100.0f)
        return previous;
    return best;
}

} // namespace parv::effects::pitch
