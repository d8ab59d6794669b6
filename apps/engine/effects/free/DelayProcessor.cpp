// Audio thread: configure, process and reset; the line is allocated only by the constructor.

#include "effects/free/DelayProcessor.h"

#include "effects/free/FreeEffectMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parv::freefx {

namespace {

// Runs a two-channel delay line one frame at a time: both echoes are read first, filtered, scaled
// by the feedback and written back together with the input, and the write position moves on last.
// Accepted settings take effect in two ways: gains and mode weights glide towards their targets on
// each frame, while new delay times pass from target to fade to current through a cross-fade.
// Configuring and processing share this state without a lock, so they must not overlap.
constexpr double kDenormal = 1e-30;
constexpr double kLnMillionth = -13.815510557964274; // ln(1e-6): echoes 120 dB down

double flushed(double v)
{
    return std::abs(v) < kDenormal ? 0.0 : v;
}

} // namespace

DelayProcessor::DelayProcessor(int sampleRate)
{
    requireFreeRate(sampleRate);
    sampleRate_ = sampleRate;
    // At 48000 this gives 72002 frames: the longest delay of 1500 ms takes 72000, and the spare
    // two leave room for interpolation beside the write position.
    frames_ = static_cast<std::uint32_t>(sampleRate + sampleRate / 2 + 2);
    line_ = std::make_unique<float[]>(2 * std::size_t(frames_)); // zeroed
    fadeLength_ = sampleRate / 125;
    smoothing_ = smoothingCoefficient(sampleRate);
    configure(DelaySettings{});
    // configure has just started a fade away from delay times of zero; reset cancels it and adopts
    // the targets at once.
    reset();
}

DelayProcessor::~DelayProcessor() = default;

bool DelayProcessor::configure(const DelaySettings &s)
{
    const double top = 0.45 * sampleRate_;
    const bool valid = std::isfinite(s.leftMs) && s.leftMs >= 1.0f && s.leftMs <= 1500.0f && std::isfinite(s.rightMs)
                       && s.rightMs >= 1.0f && s.rightMs <= 1500.0f && std::isfinite(s.feedback) && s.feedback >= 0.0f
                       && s.feedback <= 0.85f && std::isfinite(s.wet) && s.wet >= 0.0f && s.wet <= 1.0f
                       && std::isfinite(s.highpassHz) && s.highpassHz >= 0.0f && s.highpassHz <= 1000.0f
                       && std::isfinite(s.lowpassHz) && s.lowpassHz > s.highpassHz && s.lowpassHz >= 100.0f
                       && double(s.lowpassHz) <= top && s.mode >= 0 && s.mode <= 2;
    if (!valid)
        return false;
    settings_ = s;
    const double twoPiOverRate = 2.0 * std::numbers::pi / sampleRate_;
    highpassCoefficient_ = s.highpassHz == 0.0f ? 0.0 : 1.0 - std::exp(-twoPiOverRate * s.highpassHz);
    // At the upper limit the coefficient is exactly 1, so the filter state simply follows its
    // input and the lowpass drops out.
    lowpassCoefficient_ = s.lowpassHz >= 0.45f * float(sampleRate_) ? 1.0 : 1.0 - std::exp(-twoPiOverRate * s.lowpassHz);

    const float rate = float(sampleRate_);
    const double left = double(rate * s.leftMs) / 1000.0;
    const double right = s.mode == 0 ? left : double(rate * s.rightMs) / 1000.0;
    // Compared with the last requested times, not the audible ones, so repeating the same settings
    // neither restarts nor queues a fade.
    if (left == targetTimes_[0] && right == targetTimes_[1])
        return true;
    targetTimes_[0] = left;
    targetTimes_[1] = right;
    pending_ = true;
    if (fadeRemaining_ == 0)
        startTimeTransition();
    return true;
}

void DelayProcessor::startTimeTransition()
{
    fadeTimes_[0] = targetTimes_[0];
    fadeTimes_[1] = targetTimes_[1];
    pending_ = false;
    fadeRemaining_ = fadeLength_;
}

// Expects a delay of at least one frame: below that, the newer neighbour would be the slot at the
// write position, which still holds the oldest sample. With 72002 frames, write index 100 and
// delay 12000, the position is -11900, which wraps to 60102.
double DelayProcessor::read(int c, double d) const
{
    double p = double(writeIndex_) - d;
    if (p < 0.0)
        p += frames_;
    std::uint64_t i = static_cast<std::uint64_t>(p);
    const double fraction = p - double(i);
    if (i >= frames_) // p rounded up to exactly the line length
        i -= frames_;
    const std::uint64_t j = i + 1 == frames_ ? 0 : i + 1;
    const double a = line_[2 * i + c];
    return a + fraction * (line_[2 * j + c] - a);
}

void DelayProcessor::process(float &left, float &right)
{
    const double xL = finiteOrZero(left);
    const double xR = finiteOrZero(right);

    double d[2];
    const bool fading = fadeRemaining_ > 0;
    // Weight of the new position: 0 on the first frame of a fade and 383/384 on the last at 48000,
    // after which the new times take over completely.
    const double w = fading ? 1.0 - double(fadeRemaining_) / fadeLength_ : 0.0;
    for (int c = 0; c < 2; ++c) {
        d[c] = read(c, times_[c]);
        if (fading)
            d[c] += (read(c, fadeTimes_[c]) - d[c]) * w;
    }

    const double k = smoothing_;
    feedbackSmooth_ += (settings_.feedback - feedbackSmooth_) * k;
    // Disabling glides the wet share to zero instead of cutting it, while the line receives no new
    // input and its echoes die away.
    wetSmooth_ += ((settings_.enabled ? settings_.wet : 0.0) - wetSmooth_) * k;
    crossSmooth_ += ((settings_.mode == 2 ? 1.0 : 0.0) - crossSmooth_) * k;
    monoSmooth_ += ((settings_.mode == 0 ? 1.0 : 0.0) - monoSmooth_) * k;

    // In ping-pong each channel feeds back the other channel's echo.
    const double f[2] = {d[0] + (d[1] - d[0]) * crossSmooth_, d[1] + (d[0] - d[1]) * crossSmooth_};
    double g[2];
    for (int c = 0; c < 2; ++c) {
        highpassState_[c] += (f[c] - highpassState_[c]) * highpassCoefficient_;
        // With a zero coefficient the state is frozen at its last value; subtracting it would add
        // a constant offset, so the input bypasses it.
        const double h = highpassCoefficient_ == 0.0 ? f[c] : f[c] - highpassState_[c];
        lowpassState_[c] += (h - lowpassState_[c]) * lowpassCoefficient_;
        highpassState_[c] = flushed(highpassState_[c]);
        lowpassState_[c] = flushed(lowpassState_[c]);
        g[c] = lowpassState_[c];
    }

    const double m = (xL + xR) * 0.5;
    const double inL = settings_.enabled ? xL + (m - xL) * monoSmooth_ : 0.0;
    const double inR = settings_.enabled ? xR + (m - xR) * monoSmooth_ : 0.0;
    float *frame = &line_[2 * writeIndex_];
    frame[0] = toSample(g[0] * feedbackSmooth_ + inL);
    frame[1] = toSample(g[1] * feedbackSmooth_ + inR);

    const double dm = (d[0] + d[1]) * 0.5;
    const double wL = d[0] + (dm - d[0]) * monoSmooth_;
    const double wR = d[1] + (dm - d[1]) * monoSmooth_;
    left = toSample(xL + (wL - xL) * wetSmooth_);
    right = toSample(xR + (wR - xR) * wetSmooth_);

    writeIndex_ = writeIndex_ + 1 == frames_ ? 0 : writeIndex_ + 1;

    if (fading && --fadeRemaining_ == 0) {
        times_[0] = fadeTimes_[0];
        times_[1] = fadeTimes_[1];
        if (pending_)
            startTimeTransition();
    }
}

void DelayProcessor::reset()
{
    // Clears both channels of every frame, so no old echo can return.
    std::fill(line_.get(), line_.get() + 2 * std::size_t(frames_), 0.0f);
    writeIndex_ = 0;
    for (int c = 0; c < 2; ++c) {
        times_[c] = fadeTimes_[c] = targetTimes_[c];
        highpassState_[c] = lowpassState_[c] = 0.0;
    }
    fadeRemaining_ = 0;
    pending_ = false;
    feedbackSmooth_ = settings_.feedback;
    wetSmooth_ = settings_.enabled ? settings_.wet : 0.0;
    crossSmooth_ = settings_.mode == 2 ? 1.0 : 0.0;
    monoSmooth_ = settings_.mode == 0 ? 1.0 : 0.0;
}

std::uint32_t DelayProcessor::tailFrames() const
{
    const DelaySettings &s = settings_;
    // Feedback 0.5 gives ceil(19.93) + 1 = 21 repeats; zero feedback has a single echo and must
    // skip the logarithm.
    const double repeats = s.feedback > 0.0f ? std::ceil(kLnMillionth / double(std::log(s.feedback))) + 1.0 : 1.0;
    const double longest = s.mode == 0 ? s.leftMs : std::max(s.leftMs, s.rightMs);
    const double rate = sampleRate_;
    return static_cast<std::uint32_t>(std::ceil(0.1 * rate + longest * 0.001 * rate * repeats));
}

} // namespace parv::freefx
