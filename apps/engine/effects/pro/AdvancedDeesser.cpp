// Construction allocates; configure, reset and process run on the audio thread: no allocation, no lock.
#include "effects/pro/AdvancedDeesser.h"

#include "effects/VoiceModule.h"

#include <parv/dsp/RealFft.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace parv::pro {

namespace {

constexpr int kDesignerHighPass = 3;
constexpr double kCornerQ = 0.707;
constexpr double kBandLowHz = 2500.0;
constexpr double kBandHighHz = 12000.0;
// A band whose strongest bin holds this share of its energy is a tone, not sibilance.
constexpr double kTonalShare = 0.3;
constexpr double kSilentBand = 1e-5;

// An infinite part gives an infinite power even if the other part is NaN. The share test then
// compares infinity with infinity, fails, and nothing is detected.
double bandPower(std::complex<double> bin)
{
    const double re = bin.real(), im = bin.imag();
    if (std::isinf(re) || std::isinf(im))
        return std::numeric_limits<double>::infinity();
    return re * re + im * im;
}

} // namespace

AdvancedDeesser::Spectrum::Spectrum(int)
    : fft_(std::make_unique<dsp::RealFft<double>>())
    , input_(kSize)
    , output_(kSize / 2)
{
    fft_->configure(kSize);
    // A Hann window that reaches zero at both ends, which keeps a strong tone outside the band
    // from leaking into it.
    for (std::uint32_t n = 0; n < kSize; ++n)
        window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (kSize - 1)));
}

AdvancedDeesser::Spectrum::~Spectrum() = default;

// detectedHz_ keeps its old value, because its readers check detected() first.
void AdvancedDeesser::Spectrum::reset()
{
    ringLeft_ = {};
    ringRight_ = {};
    writeIndex_ = 0;
    filled_ = 0;
    hopCounter_ = 0;
    detected_ = false;
}

// Returns true only on a frame that ran an analysis. The hop counter also runs while the ring
// fills, but nothing is analysed until kSize frames are in; after that, one analysis follows every
// kHop frames.
bool AdvancedDeesser::Spectrum::capture(float left, float right, int sampleRate)
{
    ringLeft_[writeIndex_] = left;
    ringRight_[writeIndex_] = right;
    writeIndex_ = (writeIndex_ + 1) % kSize;
    filled_ = std::min(filled_ + 1, kSize);
    hopCounter_ += 1;
    if (filled_ < kSize || hopCounter_ < kHop)
        return false;
    hopCounter_ = 0;
    analyse(sampleRate);
    return true;
}

bool AdvancedDeesser::Spectrum::accumulate(const std::array<float, kSize> &ring, int first, int last)
{
    // writeIndex_ points at the oldest frame.
    for (std::uint32_t n = 0; n < kSize; ++n)
        input_[n] = static_cast<double>(ring[(writeIndex_ + n) % kSize]) * window_[n];
    fft_->forward(input_.data(), output_.data());
    double sum = 0.0, largest = 0.0;
    for (int k = first; k <= last; ++k) {
        const double p = bandPower(output_[k]);
        power_[k] += 0.5 * p;
        sum += p;
        largest = std::max(largest, p);
    }
    return sum > kSilentBand && largest < kTonalShare * sum;
}

void AdvancedDeesser::Spectrum::analyse(int sampleRate)
{
    power_ = {};
    const int first = static_cast<int>(std::floor(kBandLowHz * kSize / sampleRate));
    // The transform delivers kSize / 2 bins, so the last index is capped for low sample rates.
    const int last = std::min(static_cast<int>(std::floor(kBandHighHz * kSize / sampleRate)), int(kSize / 2 - 1));
    // Both calls are made before the results are combined: || on the calls themselves could skip
    // the right channel and leave its power out.
    const bool leftSpread = accumulate(ringLeft_, first, last);
    const bool rightSpread = accumulate(ringRight_, first, last);
    double sum = 0.0, largest = 0.0, moment = 0.0;
    const double binHz = static_cast<double>(sampleRate) / kSize;
    // moment / sum is the mean frequency weighted by power: power 1 at 4000 Hz and 3 at 8000 Hz
    // give 7000 Hz.
    for (int k = first; k <= last; ++k) {
        sum += power_[k];
        largest = std::max(largest, power_[k]);
        moment += k * binHz * power_[k];
    }
    // One spread channel is enough to get here, but the average must pass as well, so a loud tone
    // in the other channel can still prevent detection.
    if ((leftSpread || rightSpread) && sum > kSilentBand) {
        detected_ = largest < kTonalShare * sum;
        if (detected_)
            detectedHz_ = static_cast<float>(moment / sum);
    } else {
        detected_ = false;
    }
}

bool AdvancedDeesser::valid(const DeesserSettings &settings, int sampleRate)
{
    const float highest = std::min(0.4f * static_cast<float>(sampleRate), 12000.0f);
    return within(settings.frequencyHz, 2500.0f, highest) && within(settings.spread, 0.5f, 4.0f)
        && within(settings.maxReductionDb, 0.0f, 6.0f) && within(settings.strength, 0.0f, 1.0f);
}

AdvancedDeesser::AdvancedDeesser(int sampleRate)
    : sampleRate_(sampleRate)
    , spectrum_(sampleRate)
    , powerCoefficient_(1.0 - std::exp(-1.0 / (0.003 * sampleRate)))
    , attackCoefficient_(static_cast<float>(1.0 - std::exp(-1.0 / (sampleRate * 0.002))))
    , releaseCoefficient_(static_cast<float>(1.0 - std::exp(-1.0 / (sampleRate * 0.08))))
{
}

AdvancedDeesser::~AdvancedDeesser() = default;

// The corner lies spread / 4 octaves below the tracked frequency: with a spread of 4, 8000 Hz
// gives 4000 Hz.
void AdvancedDeesser::setCorner(double trackedHz)
{
    cornerHz_ = trackedHz / std::exp2(settings_.spread * 0.25);
    highPass_.setCoefficients(VoiceModule::coefficients(kDesignerHighPass, cornerHz_, kCornerQ, 0.0, sampleRate_));
}

bool AdvancedDeesser::configure(const DeesserSettings &settings)
{
    if (!valid(settings, sampleRate_))
        return false;
    // Stored before setCorner, which reads the new spread from settings_.
    settings_ = settings;
    setCorner(settings.frequencyHz);
    return true;
}

void AdvancedDeesser::reset()
{
    highPass_.clear();
    highPower_ = lowPower_ = 0.0;
    reductionDb_ = 0.0f;
    removed_ = {};
    spectrum_.reset();
}

float AdvancedDeesser::detectedFrequencyHz() const
{
    return spectrum_.detected() ? spectrum_.detectedHz() : 0.0f;
}

void AdvancedDeesser::process(float &left, float &right, bool voiceActive, float budgetDb)
{
    if (!settings_.enabled) {
        reductionDb_ = 0.0f;
        removed_ = {};
        return;
    }
    const float l = guardSample(left);
    const float r = guardSample(right);
    if (spectrum_.capture(l, r, sampleRate_) && spectrum_.detected()) {
        // Tracking stays between 0.7 and 1.5 times the set frequency: with 6000 Hz at 48 kHz, a
        // detected 10000 Hz is held at 9000 Hz.
        const float f = settings_.frequencyHz;
        const float tracked = std::max(0.7f * f, std::min({spectrum_.detectedHz(), 1.5f * f,
                                                            0.4f * static_cast<float>(sampleRate_)}));
        setCorner(tracked);
    }
    const float hl = highPass_.tick(l, 0);
    const float hr = highPass_.tick(r, 1);

    // The guarded samples feed the powers too, so a stray NaN cannot poison them for good.
    const double dl = l - hl, dr = r - hr;
    highPower_ += powerCoefficient_ * (double(hl) * hl + double(hr) * hr - highPower_);
    lowPower_ += powerCoefficient_ * (dl * dl + dr * dr - lowPower_);

    float target = 0.0f;
    if (voiceActive && spectrum_.detected() && highPower_ > 1e-7) {
        // Reduction begins once the high band is less than 6 dB below the rest. With equal powers
        // and a strength of 0.5, the target is 3 dB, if the maximum allows it.
        const double ratioDb = 10.0 * std::log10(std::max(highPower_, 1e-12) / std::max(lowPower_, 1e-12));
        target = std::clamp(static_cast<float>((ratioDb + 6.0) * settings_.strength), 0.0f, settings_.maxReductionDb);
    }
    reductionDb_ += (target > reductionDb_ ? attackCoefficient_ : releaseCoefficient_) * (target - reductionDb_);
    // The budget caps the smoothed value at once, without a release, and the next frame continues
    // from the capped figure.
    reductionDb_ = std::min(reductionDb_, std::clamp(guardSample(budgetDb), 0.0f, 6.0f));

    // Just a share of the high band is subtracted: at 6 dB k is about 0.5, and at 0 dB it is 0 and
    // the sample passes unchanged.
    const float k = 1.0f - std::pow(10.0f, -reductionDb_ / 20.0f);
    removed_ = {hl * k, hr * k};
    left = l - removed_[0];
    right = r - removed_[1];
}

} // namespace parv::pro
