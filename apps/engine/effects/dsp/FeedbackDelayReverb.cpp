// The reverb's signal path. configure runs off the audio thread and allocates every buffer; the rest
// runs on the audio thread and only computes: delay indices are masked into power-of-two buffers.

#include "effects/dsp/FeedbackDelayReverb.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

namespace parv::effects {

namespace {

constexpr int kStep = 32; // frames between updates of the derived values

// Line lengths as fractions of roomMs: spread so their echoes do not line up.
constexpr std::array<double, FeedbackDelayReverb::kLines> kLineFactor{0.37, 0.43, 0.50, 0.57, 0.66, 0.76, 0.87, 1.0};
// Readouts of the network: two rows orthogonal to the all-ones vector that the Householder mix reflects.
constexpr float kOut = 0.70710678f; // 2/sqrt(8): the tail carries about the energy of its input
constexpr std::array<float, FeedbackDelayReverb::kLines> kOutLeft{kOut, -kOut, kOut, -kOut, kOut, -kOut, kOut, -kOut};
constexpr std::array<float, FeedbackDelayReverb::kLines> kOutRight{kOut, kOut, -kOut, -kOut, kOut, kOut, -kOut, -kOut};

// Early reflections: tap times as fractions of roomMs for each output channel, their gains (unit energy
// before the "early" level) and the source of each tap (even taps the own channel, odd the other).
constexpr std::array<std::array<double, 8>, 2> kEarlyTime{{
    {0.043, 0.097, 0.141, 0.199, 0.261, 0.331, 0.403, 0.487},
    {0.051, 0.089, 0.157, 0.211, 0.277, 0.319, 0.421, 0.509},
}};
constexpr std::array<float, 8> kEarlyShape{0.52f, -0.44f, 0.38f, 0.32f, -0.27f, 0.23f, -0.20f, -0.17f};
constexpr double kEarlyReach = 0.51; // longest tap
constexpr double kEarlyLevel = 0.33; // "early" 1.5 puts the early energy at a quarter of the tail's

constexpr double kLowCrossoverHz = 250.0;
constexpr double kHighCrossoverHz = 4000.0;
constexpr double kDepthSeconds = 0.0003; // line modulation depth
constexpr double kRateScale = 0.1;       // Hz of line modulation per unit of "detune"

std::uint32_t powerOfTwoAbove(double frames)
{
    std::uint32_t n = 1;
    while (n < frames)
        n <<= 1;
    return n;
}

float flushTiny(float v)
{
    return std::fabs(v) < 1e-25f ? 0.0f : v;
}

} // namespace

bool FeedbackDelayReverb::configure(int sampleRate, int maxBlock)
{
    if (sampleRate < 8000 || sampleRate > 192000 || maxBlock < 1)
        return false;
    const double depth = kDepthSeconds * sampleRate;
    const std::uint32_t lineSize = powerOfTwoAbove(kMaxRoomMs * 0.001 * sampleRate * kLineFactor.back() + depth + 4.0);
    const std::uint32_t earlySize = powerOfTwoAbove(kMaxRoomMs * 0.001 * sampleRate * kEarlyReach + 2.0);
    try {
        for (auto &line : lines_)
            line.assign(lineSize, 0.0f);
        for (auto &line : earlyLines_)
            line.assign(earlySize, 0.0f);
    } catch (const std::bad_alloc &) {
        rate_ = 0;
        return false;
    }
    rate_ = sampleRate;
    maxBlock_ = maxBlock;
    lineMask_ = lineSize - 1;
    earlyMask_ = earlySize - 1;
    depth_ = float(depth);
    stepCoefficient_ = 1.0 - std::exp(-double(kStep) / (0.008 * sampleRate));
    frameCoefficient_ = float(1.0 - std::exp(-1.0 / (0.008 * sampleRate)));
    lowPole_ = float(std::exp(-2.0 * std::numbers::pi * kLowCrossoverHz / sampleRate));
    highPole_ = float(std::exp(-2.0 * std::numbers::pi * kHighCrossoverHz / sampleRate));
    reset();
    return true;
}

void FeedbackDelayReverb::set(const ReverbControls &controls, bool jump)
{
    target_ = controls;
    if (jump && configured()) {
        now_ = target_;
        dry_ = float(target_.dry);
        wet_ = float(target_.wet);
        derive();
    }
}

void FeedbackDelayReverb::reset()
{
    if (!configured())
        return;
    for (auto &line : lines_)
        std::fill(line.begin(), line.end(), 0.0f);
    for (auto &line : earlyLines_)
        std::fill(line.begin(), line.end(), 0.0f);
    lowState_.fill(0.0f);
    allpassState_.fill(0.0f);
    highState_.fill(0.0f);
    for (int i = 0; i < kLines; ++i) {
        lfoCos_[std::size_t(i)] = float(std::cos(2.0 * std::numbers::pi * i / kLines));
        lfoSin_[std::size_t(i)] = float(std::sin(2.0 * std::numbers::pi * i / kLines));
    }
    lowCut_.clearHistory();
    highCut_.clearHistory();
    write_ = 0;
    set(target_, true);
}

void FeedbackDelayReverb::derive()
{
    const double frames = now_.roomMs * 0.001 * rate_;
    const double perFrame = 1.0 / (now_.rt20 * rate_); // decibels/20 lost per frame by the mids
    double meanLength = 0.0;
    for (std::size_t i = 0; i < std::size_t(kLines); ++i) {
        const double length = frames * kLineFactor[i];
        const double gain = std::pow(10.0, -length * perFrame);
        length_[i] = float(length);
        loopGain_[i] = float(gain);
        // Shelves below 1: lows and highs lose (rate - 1) times the mids' decibels per trip on top.
        lowShelf_[i] = float(std::pow(gain, now_.lowDampRate - 1.0));
        highShelf_[i] = float(std::pow(gain, now_.highDampRate - 1.0));
        meanLength += length / kLines;
        const double w = 2.0 * std::numbers::pi * kRateScale * now_.detune * (1.0 + 0.05 * double(i)) / rate_;
        lfoStepCos_[i] = float(std::cos(w));
        lfoStepSin_[i] = float(std::sin(w));
    }
    // Energy of the tail per unit of input energy is about 1/(1 - g²) for a trip gain g.
    const double meanGain = std::pow(10.0, -meanLength * perFrame);
    lateGain_ = float(std::sqrt(std::max(0.0, 1.0 - meanGain * meanGain)));

    for (std::size_t ch = 0; ch < 2; ++ch)
        for (std::size_t j = 0; j < 8; ++j)
            earlyTap_[ch][j] = std::max<std::uint32_t>(1, std::uint32_t(std::lround(frames * kEarlyTime[ch][j])));
    for (std::size_t j = 0; j < 8; ++j)
        earlyGain_[j] = float(now_.early * kEarlyLevel) * kEarlyShape[j];

    lowCut_.setTargets(parv::voice::biquad(3, now_.lowCutHz, std::numbers::sqrt2 / 2.0, 0.0, rate_));
    lowCut_.snap();
    highCut_.setTargets(
        parv::voice::biquad(4, std::min(now_.highCutHz, 0.45 * rate_), std::numbers::sqrt2 / 2.0, 0.0, rate_));
    highCut_.snap();
}

void FeedbackDelayReverb::glide(bool jump)
{
    double *now[] = {&now_.roomMs, &now_.rt20, &now_.early, &now_.detune, &now_.lowCutHz, &now_.highCutHz,
        &now_.lowDampRate, &now_.highDampRate};
    const double *target[] = {&target_.roomMs, &target_.rt20, &target_.early, &target_.detune, &target_.lowCutHz,
        &target_.highCutHz, &target_.lowDampRate, &target_.highDampRate};
    bool moved = false;
    for (std::size_t k = 0; k < std::size(now); ++k) {
        const double gap = *target[k] - *now[k];
        if (gap == 0.0)
            continue;
        moved = true;
        // Close enough to stop (a millionth of the value, or of 1 near 0): derived values stop being recomputed.
        const bool close = std::fabs(gap) <= 1e-6 * std::max(1.0, std::fabs(*target[k]));
        *now[k] = jump || close ? *target[k] : *now[k] + stepCoefficient_ * gap;
    }
    if (moved)
        derive();
}

void FeedbackDelayReverb::process(const float *inLeft, const float *inRight, float *outLeft, float *outRight,
    int frames)
{
    if (!configured())
        return;
    frames = std::min(frames, maxBlock_);
    for (int start = 0; start < frames; start += kStep) {
        const int count = std::min(kStep, frames - start);
        glide(false);
        runStep(inLeft + start, inRight + start, outLeft + start, outRight + start, count);
        // Keep the oscillators on the unit circle despite rounding.
        for (std::size_t i = 0; i < std::size_t(kLines); ++i) {
            const float r = 1.0f / std::sqrt(lfoCos_[i] * lfoCos_[i] + lfoSin_[i] * lfoSin_[i]);
            lfoCos_[i] *= r;
            lfoSin_[i] *= r;
        }
    }
}

void FeedbackDelayReverb::runStep(const float *inLeft, const float *inRight, float *outLeft, float *outRight,
    int frames)
{
    const float dryTarget = float(target_.dry), wetTarget = float(target_.wet);
    for (int n = 0; n < frames; ++n) {
        const float x[2] = {inLeft[n], inRight[n]};

        const std::uint32_t earlyWrite = write_ & earlyMask_;
        earlyLines_[0][earlyWrite] = x[0];
        earlyLines_[1][earlyWrite] = x[1];
        float early[2] = {0.0f, 0.0f};
        for (std::size_t ch = 0; ch < 2; ++ch)
            for (std::size_t j = 0; j < 8; ++j) {
                const std::size_t source = (j & 1) ? 1 - ch : ch;
                early[ch] += earlyGain_[j] * earlyLines_[source][(write_ - earlyTap_[ch][j]) & earlyMask_];
            }

        std::array<float, kLines> damped{};
        float mix = 0.0f, late[2] = {0.0f, 0.0f};
        for (std::size_t i = 0; i < std::size_t(kLines); ++i) {
            // A first-order allpass reads the fractional part: no loss, so the decay stays exactly as set.
            const float delay = length_[i] + depth_ * 0.5f * (1.0f + lfoSin_[i]);
            const auto whole = std::uint32_t(delay - 0.5f);
            const float fraction = delay - float(whole); // 0.5 to 1.5
            const float eta = (1.0f - fraction) / (1.0f + fraction);
            const std::vector<float> &line = lines_[i];
            const float y = flushTiny(eta * line[(write_ - whole) & lineMask_] + line[(write_ - whole - 1) & lineMask_]
                                      - eta * allpassState_[i]);
            allpassState_[i] = y;
            late[0] += kOutLeft[i] * y;
            late[1] += kOutRight[i] * y;

            lowState_[i] = flushTiny(lowState_[i] + (1.0f - lowPole_) * (y - lowState_[i]));
            const float shelvedLow = y + (lowShelf_[i] - 1.0f) * lowState_[i];
            highState_[i] = flushTiny(highState_[i] + (1.0f - highPole_) * (shelvedLow - highState_[i]));
            const float shelved = shelvedLow + (highShelf_[i] - 1.0f) * (shelvedLow - highState_[i]);
            damped[i] = loopGain_[i] * shelved;
            mix += damped[i];

            const float c = lfoCos_[i], s = lfoSin_[i];
            lfoCos_[i] = c * lfoStepCos_[i] - s * lfoStepSin_[i];
            lfoSin_[i] = s * lfoStepCos_[i] + c * lfoStepSin_[i];
        }
        mix *= 2.0f / kLines; // Householder reflection: lossless, every line feeds every other
        const std::uint32_t lineWrite = write_ & lineMask_;
        for (std::size_t i = 0; i < std::size_t(kLines); ++i)
            lines_[i][lineWrite] = flushTiny(damped[i] - mix + 0.5f * x[i & 1]);

        dry_ = dryTarget == 0.0f ? 0.0f : dry_ + frameCoefficient_ * (dryTarget - dry_);
        wet_ = wetTarget == 0.0f ? 0.0f : wet_ + frameCoefficient_ * (wetTarget - wet_);
        float out[2];
        for (int ch = 0; ch < 2; ++ch) {
            const double reverberant = highCut_.tick(lowCut_.tick(early[ch] + lateGain_ * late[ch], ch), ch);
            out[ch] = dry_ * x[ch] + wet_ * float(reverberant);
        }
        outLeft[n] = out[0];
        outRight[n] = out[1];
        ++write_;
    }
}

} // namespace parv::effects
