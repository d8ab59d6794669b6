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
    s.inputHistoryLeft[h] = left;
    s.inputHistoryRight[h] = right;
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

    float o[4][2];
    for (int m = 0; m < 4; ++m) {
        float sumL = 0.0f, sumR = 0.0f;
        std::uint64_t k = h;
        for (int j = 0; j < 33; ++j) {
            sumL += phases[m][j] * s.inputHistoryLeft[k];
            sumR += phases[m][j] * s.inputHistoryRight[k];
            k = k == 0 ? 32 : k - 1;
        }
        o[m][0] = sumL;
        o[m][1] = sumR;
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
        auto &slot = s.oversampledRing[s.ringPosition];
        slot[0] = float(double(s.delayLeft[back]) * s.gain);
        slot[1] = float(double(s.delayRight[back]) * s.gain);
        if (m == 0) {
            const std::uint64_t r = s.ringPosition;
            auto at = [&](int j) -> const std::array<float, 2> & { return s.oversampledRing[(r + 129 - j) % 129]; };
            float sumL = decimator[64] * at(64)[0];
            float sumR = decimator[64] * at(64)[1];
            for (int j = 0; j < 64; ++j) {
                sumL += decimator[j] * (at(j)[0] + at(128 - j)[0]);
                sumR += decimator[j] * (at(j)[1] + at(128 - j)[1]);
            }
            outL = sumL;
            outR = sumR;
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
