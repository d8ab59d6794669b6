// The bus limiters: a sample-peak limiter with instant attack and a look-ahead limiter on 4x oversampled
// (true) peaks. Per-frame operations run on the owner's audio thread: fixed arrays, no allocation, no lock.

#include "effects/BusDynamics.h"
#include "effects/Mixer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parv {

namespace {

constexpr double kPiFloat = 3.1415927410125732; // pi rounded to float, as the window is computed
constexpr float kThresholdMargin = 0.9440609f;  // -0.5 dB: headroom for the reconstruction

// Vectors of four and two floats: SSE on x86-64, NEON on arm64, both baseline.
using Four = float __attribute__((vector_size(16)));
using Two = float __attribute__((vector_size(8)));

Two pair(const std::array<float, 2> &x)
{
    return Two{x[0], x[1]};
}

double blackman(double t, double halfWidth)
{
    return 0.42 + 0.5 * std::cos(kPiFloat * t / halfWidth) + 0.08 * std::cos(2.0 * kPiFloat * t / halfWidth);
}

template <std::size_t N>
void normalise(std::array<float, N> &taps)
{
    double sum = 0.0;
    for (float t : taps)
        sum += double(t);
    for (float &t : taps)
        t = float(double(t) / sum);
}

} // namespace

void Mixer::limiterFilters(Phases &phases, Decimator &decimator)
{
    for (int m = 0; m < 4; ++m) {
        for (int j = 0; j < 33; ++j) {
            const double t = m * 0.25 + (j - 16);
            const double s = std::fabs(t) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
            phases[m][j] = float(blackman(t, 17.0) * s);
        }
        normalise(phases[m]);
    }
    for (int i = 0; i < 129; ++i) {
        const double t = i - 64;
        const double u = t * 0.25;
        const double s = std::fabs(u) < 1e-12 ? 0.25 : 0.25 * std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
        decimator[i] = float(blackman(t, 65.0) * s);
    }
    normalise(decimator);
}

void Mixer::limitDSP(float &left, float &right, float &gain, float ceiling, float release)
{
    const float peak = std::max(std::fabs(left), std::fabs(right));
    const float target = peak > ceiling ? ceiling / peak : 1.0f;
    if (target < gain)
        gain = target;
    else
        gain += (target - gain) * release;
    left *= gain;
    right *= gain;
}

std::int32_t voice::truePeakLookahead(float ms, int rate)
{
    const double samples = std::round(double(ms) * 0.001 * rate); // half away from zero
    const double clamped = std::clamp(samples, 0.0, double(TruePeakState::kMaxLookahead / 4));
    return 4 * std::int32_t(clamped);
}

void voice::resetTruePeak(TruePeakState &s)
{
    const bool active = s.active;
    const std::int32_t lookahead = s.lookahead;
    s = TruePeakState{};
    s.active = active;
    s.lookahead = lookahead;
}

void voice::armTruePeak(TruePeakState &s, float ms, int rate)
{
    s = TruePeakState{};
    s.active = true;
    s.lookahead = truePeakLookahead(ms, rate);
}

void Mixer::truePeakLimitDSP(float &left, float &right, TruePeakState &s, float ceiling, float release,
                             bool enabled, const Phases &phases, const Decimator &decimator)
{
    s.minimumGain = 1.0f;
    if (!s.active)
        return;
    // Armed states keep the look-ahead inside the fixed delay line, queue and bypass.
    const std::int32_t lookahead = std::clamp(s.lookahead, 0, TruePeakState::kMaxLookahead);
    const std::uint64_t d = std::uint64_t(lookahead / 4);

    const std::uint64_t h = s.historyPosition;
    s.inputHistoryLeft[h] = s.inputHistoryLeft[h + 33] = left;
    s.inputHistoryRight[h] = s.inputHistoryRight[h + 33] = right;
    const std::uint64_t bypassRead = (s.bypassPosition + 640 - d + 608) % 640;
    const float bypassL = s.bypassLeft[bypassRead];
    const float bypassR = s.bypassRight[bypassRead];
    s.bypassLeft[s.bypassPosition] = left;
    s.bypassRight[s.bypassPosition] = right;
    s.bypassPosition = (s.bypassPosition + 1) % 640;

    if (release != s.lastRelease) { // also true for NaN
        s.lastRelease = release;
        s.oversampledRelease = 1.0f - std::pow(1.0f - release, 0.25f);
    }
    const float threshold = ceiling * kThresholdMargin;

    // Tap j weighs the input j frames before the newest.
    const float *newestLeft = s.inputHistoryLeft.data() + h + 33;
    const float *newestRight = s.inputHistoryRight.data() + h + 33;
    // The four phases side by side, one per lane: each lane sums its taps in the same order as a phase alone.
    Four sumL{}, sumR{};
    for (int j = 0; j < 33; ++j) {
        const Four p{phases[0][j], phases[1][j], phases[2][j], phases[3][j]};
        sumL += p * newestLeft[-j];
        sumR += p * newestRight[-j];
    }
    float o[4][2];
    for (int m = 0; m < 4; ++m) {
        o[m][0] = sumL[m];
        o[m][1] = sumR[m];
    }

    float outL = 0.0f, outR = 0.0f;
    for (int m = 0; m < 4; ++m) {
        const std::uint64_t n = s.sampleCounter;
        const float peak = std::max(std::fabs(o[m][0]), std::fabs(o[m][1]));
        while (s.queueTail > s.queueHead && s.queueValues[(s.queueTail - 1) & 2047] <= peak)
            --s.queueTail;
        s.queueValues[s.queueTail & 2047] = peak;
        s.queueTimes[s.queueTail & 2047] = n;
        ++s.queueTail;
        while (s.queueTail > s.queueHead && s.queueTimes[s.queueHead & 2047] + std::uint64_t(lookahead) < n)
            ++s.queueHead;
        const float maximum = s.queueValues[s.queueHead & 2047];
        const double target = maximum > threshold ? double(threshold / maximum) : 1.0;
        if (target < s.gain)
            s.gain = target;
        else
            s.gain += (target - s.gain) * double(s.oversampledRelease);
        s.minimumGain = std::min(s.minimumGain, float(s.gain));

        s.delayLeft[n & 2047] = o[m][0];
        s.delayRight[n & 2047] = o[m][1];
        const std::uint64_t back = (n - std::uint64_t(lookahead)) & 2047;
        const std::uint64_t r = s.ringPosition;
        const std::array<float, 2> slot{float(double(s.delayLeft[back]) * s.gain),
                                        float(double(s.delayRight[back]) * s.gain)};
        s.oversampledRing[r] = s.oversampledRing[r + 129] = slot;
        if (m == 0) {
            // at[-j]: the oversampled sample j steps before the newest.
            const std::array<float, 2> *at = s.oversampledRing.data() + r + 129;
            // Both sides in the two lanes of one vector, each summed in the same order as alone.
            Two sum = decimator[64] * pair(at[-64]);
            for (int j = 0; j < 64; ++j)
                sum += decimator[j] * (pair(at[-j]) + pair(at[j - 128]));
            outL = sum[0];
            outR = sum[1];
        }
        s.ringPosition = s.ringPosition == 128 ? 0 : s.ringPosition + 1;
        ++s.sampleCounter;
    }
    s.historyPosition = h == 32 ? 0 : h + 1;
    if (enabled) {
        left = outL;
        right = outR;
    } else {
        left = bypassL;
        right = bypassR;
    }
}

} // namespace parv
