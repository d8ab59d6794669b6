/*
 * Estimates a song's tempo from the rhythm of its loudness. Samples are gathered into 5 ms hops,
 * each stored as one RMS value, until the estimator is full. The estimate then keeps only the
 * rises between hops and looks for the delay at which that onset curve best matches itself. Input
 * that is too short, quiet, steady or irregular gives {0, 0}. All samples must be added before
 * estimating, and the self-test runs both steps on synthetic signals.
 */
#include "sources/TempoEstimator.h"

#include <algorithm>
#include <cmath>

namespace parv::engine {

namespace {

constexpr int kShortestLag = 60; // hops: 200 bpm
constexpr int kLongestLag = 200; // hops: 60 bpm
constexpr double kHopsPerMinute = 12000.0;

} // namespace

void TempoEstimator::add(float left, float right)
{
    if (full())
        return;
    const double l = left, r = right;
    hopEnergy += (l * l + r * r) / 2.0;
    if (++hopFrames == kHopFrames) {
        envelope.push_back(std::sqrt(hopEnergy / kHopFrames));
        hopEnergy = 0;
        hopFrames = 0;
    }
}

std::pair<double, double> TempoEstimator::estimate() const
{
    const std::size_t n = envelope.size();
    // 1600 hops are 8 s, eight times the longest lag tested.
    if (n < 1600)
        return {0, 0};
    double mean = 0;
    for (const double e : envelope)
        mean += e;
    mean /= double(n);
    if (mean < 0.00001)
        return {0, 0};
    double variance = 0;
    for (const double e : envelope)
        variance += (e - mean) * (e - mean);
    if (0.2 * mean > std::sqrt(variance / double(n)))
        return {0, 0}; // too steady to carry beats

    std::vector<double> o(n, 0.0);
    // Only rises in level count as onsets; decays become zero.
    for (std::size_t k = 1; k < n; ++k)
        o[k] = std::max(0.0, envelope[k] - envelope[k - 1]);
    const double threshold = 0.15 * *std::max_element(o.begin(), o.end());
    int peaks = 0;
    // A flat top counts once, at its last hop: in 0, 3, 3, 0 only the second 3 passes both
    // comparisons.
    for (std::size_t k = 1; k + 1 < n; ++k)
        peaks += o[k] > threshold && o[k] >= o[k - 1] && o[k] > o[k + 1];
    if (peaks < 6)
        return {0, 0};

    std::vector<double> c(kLongestLag + 1, 0.0);
    double best = 0;
    for (int lag = kShortestLag; lag <= kLongestLag; ++lag) {
        if (n <= std::size_t(lag))
            continue;
        double cross = 0, a = 0, b = 0;
        for (std::size_t j = std::size_t(lag); j < n; ++j) {
            cross += o[j] * o[j - std::size_t(lag)];
            a += o[j] * o[j];
            b += o[j - std::size_t(lag)] * o[j - std::size_t(lag)];
        }
        // Dividing by both energies makes the score independent of loudness, with 1 a perfect
        // match. The floor avoids dividing by zero.
        c[std::size_t(lag)] = cross / std::max(std::sqrt(a * b), 1e-20);
        best = std::max(best, c[std::size_t(lag)]);
    }
    if (best < 0.45)
        return {0, 0};
    // A 120 bpm beat matches at lag 100 and again at 200, and this picks 100. The loop always
    // ends, because the lag that gave best passes the test.
    int lag = kShortestLag;
    while (c[std::size_t(lag)] < 0.95 * best)
        ++lag; // the shortest period among near-equal candidates
    // Fits a parabola through three scores to place the peak between hops. Scores 0.8, 0.9, 0.7
    // around lag 100 give a curvature of -0.3 and an offset of about -0.17, so 120.2 bpm. The end
    // lags lack a scored neighbour and stay whole.
    double offset = 0;
    if (lag > kShortestLag && lag < kLongestLag) {
        const double curvature = c[std::size_t(lag - 1)] - 2 * c[std::size_t(lag)] + c[std::size_t(lag + 1)];
        if (curvature < -0.00001)
            offset = std::clamp(0.5 * (c[std::size_t(lag - 1)] - c[std::size_t(lag + 1)]) / curvature, -0.5, 0.5);
    }
    return {kHopsPerMinute / (lag + offset), std::min(1.0, best)};
}

bool bpmSelfTest()
{
    // Each case lasts 16 s. The tempos use decaying 10 ms clicks, one every 24000 samples at 120
    // bpm; 0 stands for a steady 440 Hz tone, which must yield no tempo.
    for (const double tempo : {90.0, 120.0, 150.0, 0.0}) {
        TempoEstimator estimator;
        for (std::int64_t s = 0; s < 768000; ++s) {
            float x = 0;
            if (tempo > 0) {
                const double d = std::floor(std::fmod(double(s), 2880000.0 / tempo));
                if (d < 480)
                    x = float(0.7 * std::exp(-d / 100.0) * std::cos(0.3 * d));
            } else {
                x = float(0.2 * std::sin(2 * M_PI * 440.0 * double(s) / 48000.0));
            }
            estimator.add(x, x);
        }
        const auto [bpm, confidence] = estimator.estimate();
        if (tempo > 0 ? std::fabs(bpm - tempo) > 1.5 || confidence < 0.5 : bpm != 0)
            return false;
    }
    return true;
}

} // namespace parv::engine
