// The soft clipper's frame work, run on the audio thread. The rings of the interpolator and the
// decimator are written backwards and mirrored, so each convolution reads one contiguous run of samples
// newest first.

#include "effects/SoftClipProcessor.h"

#include "effects/EffectFrame.h"
#include "effects/SoftClipSums.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace parv::effects {

namespace {

constexpr int kTaps = 65;       // interpolator taps; also the length of the 64-frame delays
constexpr int kOverRing = 513;  // decimator history, the longest decimator
constexpr int kHoldFrames = 128; // wet muted while new filters fill after a factor switch

enum SwitchState : std::int32_t { Steady = 0, FadingOut = 1, Holding = 2, FadingIn = 3 };

// Blackman-windowed sinc over +-32 input samples, cut at the input Nyquist frequency.
double kernel(double x)
{
    if (std::abs(x) >= 32.0)
        return 0.0;
    const double pi = std::numbers::pi;
    const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(pi * x) / (pi * x);
    return sinc * (0.42 + 0.5 * std::cos(pi * x / 32.0) + 0.08 * std::cos(2.0 * pi * x / 32.0));
}

template <std::size_t N>
void normalise(std::array<double, N> &taps, std::size_t used)
{
    double sum = 0.0;
    for (std::size_t k = 0; k < used; ++k)
        sum += taps[k];
    for (std::size_t k = 0; k < used; ++k)
        taps[k] /= sum;
}

std::array<SoftClipProcessor::FilterBank, 3> designBanks()
{
    std::array<SoftClipProcessor::FilterBank, 3> banks;
    const int factors[] = {2, 4, 8};
    for (int b = 0; b < 3; ++b) {
        SoftClipProcessor::FilterBank &bank = banks[b];
        const int n = factors[b];
        bank.factor = n;
        for (int p = 0; p < n; ++p) {
            for (int k = 0; k < kTaps; ++k)
                bank.phases[p][k] = kernel(double(k) - 32.0 + double(p) / n);
            normalise(bank.phases[p], kTaps);
        }
        const int taps = 64 * n + 1;
        for (int k = 0; k < taps; ++k)
            bank.decimator[k] = kernel(double(k) / n - 32.0);
        normalise(bank.decimator, std::size_t(taps));
    }
    return banks;
}

const SoftClipProcessor::FilterBank *bankFor(std::uint32_t factor)
{
    const auto &banks = SoftClipProcessor::filterBanks();
    switch (factor) {
    case 2: return &banks[0];
    case 4: return &banks[1];
    case 8: return &banks[2];
    default: return nullptr; // factor 1 filters nothing
    }
}

float dbToGain(float db)
{
    return std::pow(10.0f, db / 20.0f);
}

// The transfer curve at one ceiling and knee: their checks and products worked out once for the frame's
// eight oversampled points, each point then taking transfer's own arithmetic.
struct Shape {
    bool valid = false, hard = false;
    float c = 0.0f, t = 0.0f, ck = 0.0f;

    Shape(float ceiling, float knee)
    {
        valid = std::isfinite(ceiling) && !(ceiling < 1e-6f || ceiling > 64.0f) && withinZeroTo(knee, 1.0f);
        hard = knee == 0.0f;
        c = ceiling;
        t = (1.0f - knee) * ceiling;
        ck = ceiling * knee;
    }

    float operator()(float x) const
    {
        if (!valid || !std::isfinite(x))
            return 0.0f;
        if (hard)
            return std::clamp(x, -c, c);
        const float a = std::abs(x);
        if (a <= t)
            return x;
        // Rounding must not carry the knee past its asymptote.
        const float y = std::min(t + ck * std::tanh((a - t) / ck), c);
        return std::copysign(y, x);
    }
};

} // namespace

struct SoftClipProcessor::Impl {
    explicit Impl(int rate)
        : smoothing(glideCoefficient(rate))
        , switchStep(1.0f / (float(rate) * 0.008f))
    {
        selectFactor(4);
    }

    SoftClipSettings settings;
    // Current values glide towards the settings.
    float driveGain = 1.0f, targetDrive = 1.0f;
    float ceiling = 1.0f, targetCeiling = 1.0f;
    float gain = 1.0f, targetGain = 1.0f;
    float knee = 0.5f, wet = 1.0f;
    float smoothing;
    float switchStep;

    std::int32_t activeFactor = 4;
    std::int32_t switchState = Steady;
    std::int32_t holdFrames = 0;
    float switchLevel = 1.0f;
    const FilterBank *bank = nullptr;
    const double *phaseTaps[8] = {}; // the bank's phases, for the one-pass interpolator
    const softclip::DotPair dot = softclip::chooseDotPair();
    const softclip::DotPhases dotPhases = softclip::chooseDotPhases();

    // Per channel. The 64-frame delays (dry, and the wet of factor 1) are plain rings at `position`;
    // the interpolator input and the decimator input are written backwards at `inputWrite` and
    // `overWrite` and mirrored one ring length further, so [write, write + taps) is newest first.
    // Convolution inputs are kept as doubles (exact copies of the float samples) to spare a conversion
    // per tap.
    double input[2][2 * kTaps]{};
    float dry[2][kTaps]{};
    float wetDelay[2][kTaps]{};
    double over[2][2 * kOverRing]{};
    std::uint64_t position = 0;
    std::uint32_t inputWrite = 0;
    std::uint64_t overWrite = 0;

    void clearWet()
    {
        std::fill(&input[0][0], &input[0][0] + 2 * 2 * kTaps, 0.0);
        std::fill(&over[0][0], &over[0][0] + 2 * 2 * kOverRing, 0.0);
        std::fill(&wetDelay[0][0], &wetDelay[0][0] + 2 * kTaps, 0.0f);
        overWrite = 0;
    }

    void selectFactor(std::uint32_t factor)
    {
        activeFactor = std::int32_t(factor);
        bank = bankFor(factor);
        for (int p = 0; bank && p < bank->factor; ++p)
            phaseTaps[p] = bank->phases[std::size_t(p)].data();
    }

    void advanceSwitch()
    {
        switch (switchState) {
        case FadingIn:
            switchLevel = std::min(switchLevel + switchStep, 1.0f);
            if (switchLevel >= 1.0f)
                switchState = Steady;
            break;
        case Holding:
            if (holdFrames-- < 2)
                switchState = FadingIn;
            break;
        case FadingOut:
            switchLevel = std::max(switchLevel - switchStep, 0.0f);
            if (switchLevel <= 0.0f) {
                selectFactor(settings.oversample);
                clearWet();
                holdFrames = kHoldFrames;
                switchState = Holding;
            }
            break;
        default: break;
        }
    }

    // Wet samples of both channels, 64 frames late, at the active factor.
    void wetFrame(float &wl, float &wr)
    {
        const Shape shape(ceiling, knee);
        const auto curve = [&](float x) { return shape(x * driveGain); };
        if (!bank) {
            wetDelay[0][position] = curve(float(input[0][inputWrite]));
            wetDelay[1][position] = curve(float(input[1][inputWrite]));
            const std::uint64_t oldest = position == kTaps - 1 ? 0 : position + 1;
            wl = wetDelay[0][oldest];
            wr = wetDelay[1][oldest];
            return;
        }
        double ul[8], ur[8];
        dotPhases(phaseTaps, bank->factor, input[0] + inputWrite, input[1] + inputWrite, kTaps, ul, ur);
        for (int p = 0; p < bank->factor; ++p) {
            over[0][overWrite] = over[0][overWrite + kOverRing] = curve(float(ul[p]));
            over[1][overWrite] = over[1][overWrite + kOverRing] = curve(float(ur[p]));
            if (p == 0) {
                double sl, sr;
                dot(bank->decimator.data(), over[0] + overWrite, over[1] + overWrite, 64 * bank->factor + 1,
                        sl, sr);
                wl = float(sl);
                wr = float(sr);
            }
            overWrite = overWrite == 0 ? kOverRing - 1 : overWrite - 1;
        }
    }
};

SoftClipProcessor::SoftClipProcessor(int sampleRate)
{
    requireEffectRate(sampleRate);
    filterBanks();
    impl_ = std::make_unique<Impl>(sampleRate);
}

SoftClipProcessor::~SoftClipProcessor() = default;

const std::array<SoftClipProcessor::FilterBank, 3> &SoftClipProcessor::filterBanks()
{
    static const std::array<FilterBank, 3> banks = designBanks();
    return banks;
}

float SoftClipProcessor::transfer(float x, float c, float k)
{
    return Shape(c, k)(x);
}

bool SoftClipProcessor::configure(const SoftClipSettings &s)
{
    const std::uint32_t f = s.oversample;
    const bool valid = finiteWithin(s.driveDb, -24.0f, 36.0f) && finiteWithin(s.ceilingDb, -24.0f, 0.0f)
                       && withinZeroTo(s.knee, 1.0f) && withinZeroTo(s.wet, 1.0f)
                       && finiteWithin(s.outputDb, -24.0f, 12.0f) && (f == 1 || f == 2 || f == 4 || f == 8);
    if (!valid)
        return false;
    Impl &d = *impl_;
    d.settings = s;
    d.targetDrive = dbToGain(s.driveDb);
    d.targetCeiling = dbToGain(s.ceilingDb);
    d.targetGain = dbToGain(s.outputDb);
    if (std::int32_t(f) != d.activeFactor)
        d.switchState = FadingOut;
    else if (d.switchState == FadingOut)
        d.switchState = FadingIn;
    return true;
}

void SoftClipProcessor::clearWet()
{
    impl_->clearWet();
}

void SoftClipProcessor::reset()
{
    Impl &d = *impl_;
    d.clearWet();
    std::fill(&d.dry[0][0], &d.dry[0][0] + 2 * kTaps, 0.0f);
    d.position = 0;
    d.inputWrite = 0;
    d.selectFactor(d.settings.oversample);
    d.switchState = Steady;
    d.holdFrames = 0;
    d.switchLevel = 1.0f;
    d.driveGain = d.targetDrive;
    d.ceiling = d.targetCeiling;
    d.gain = d.targetGain;
    d.knee = d.settings.knee;
    d.wet = d.settings.wet;
}

void SoftClipProcessor::process(float &left, float &right)
{
    Impl &d = *impl_;
    const float x[2] = {safeSample(left), safeSample(right)};
    const float k = d.smoothing;
    d.driveGain += k * (d.targetDrive - d.driveGain);
    d.ceiling += k * (d.targetCeiling - d.ceiling);
    d.knee += k * (d.settings.knee - d.knee);
    d.wet += k * (d.settings.wet - d.wet);
    d.gain += k * (d.targetGain - d.gain);
    d.advanceSwitch();

    const std::uint64_t oldest = d.position == kTaps - 1 ? 0 : d.position + 1;
    float dry[2];
    for (int c = 0; c < 2; ++c) {
        d.input[c][d.inputWrite] = d.input[c][d.inputWrite + kTaps] = x[c];
        d.dry[c][d.position] = x[c];
        dry[c] = d.dry[c][oldest];
    }
    float w[2];
    d.wetFrame(w[0], w[1]);
    float *out[2] = {&left, &right};
    for (int c = 0; c < 2; ++c)
        *out[c] = d.settings.enabled ? safeSample((dry[c] + d.wet * (d.switchLevel * w[c] - dry[c])) * d.gain)
                                     : dry[c];
    d.position = oldest;
    d.inputWrite = d.inputWrite == 0 ? kTaps - 1 : d.inputWrite - 1;
}

const SoftClipSettings &SoftClipProcessor::settings() const
{
    return impl_->settings;
}

} // namespace parv::effects
