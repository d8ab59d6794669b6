// Audio thread: no allocation, no lock.
#include "effects/pro/ProEq.h"

#include "effects/VoiceModule.h"

#include <algorithm>
#include <cmath>

namespace parv::pro {

namespace {

// One Q serves all three sections. The designer numbers are the first argument of
// VoiceModule::coefficients and must match its numbering, or a section gets another shape.
constexpr double kLowHz = 300.0;
constexpr double kMidHz = 1500.0;
constexpr double kHighHz = 3000.0;
constexpr double kQ = 0.55;
constexpr int kDesignerPeak = 0;
constexpr int kDesignerLowShelf = 1;
constexpr int kDesignerHighShelf = 2;

// Lands exactly on the target once the gap is smaller than maxStep, so a glide never overshoots.
// maxStep must not be negative, since std::clamp needs its lower bound below its upper one.
float stepToward(float current, float target, float maxStep)
{
    return current + std::clamp(target - current, -maxStep, maxStep);
}

} // namespace

ProEq::ProEq(int sampleRate)
    : sampleRate_(sampleRate)
    , updateCountdown_(sampleRate / 200 - 1)
{
}

// Stores targets only; the filters follow in update(), which process calls.
bool ProEq::configure(const EqSettings &settings)
{
    if (!within(settings.lowDb, -6.0f, 6.0f) || !within(settings.midDb, -6.0f, 6.0f)
        || !within(settings.highDb, -6.0f, 6.0f) || !within(settings.slewDbPerSecond, 0.01f, 1.0f))
        return false;
    settings_ = settings;
    return true;
}

// Keeps settings_, so after a reset the gains glide from flat to the stored targets again: 6 dB at
// 1 dB per second takes six seconds.
void ProEq::reset()
{
    currentLowDb_ = currentMidDb_ = currentHighDb_ = 0.0f;
    for (Biquad *section : {&low_, &mid_, &high_}) {
        section->setIdentity();
        section->clear();
    }
    updateCountdown_ = std::max(sampleRate_ / 200 - 1, 0);
}

void ProEq::update()
{
    const int n = std::max(sampleRate_ / 200, 1);
    updateCountdown_ = n - 1;
    // Uses the real interval n, so the slew rate holds even where 5 ms is not a whole number of
    // frames. At 48 kHz and 1 dB per second: 240 * 1 / 48000 = 0.005 dB per update.
    const float maxStep = static_cast<float>(n) * settings_.slewDbPerSecond / static_cast<float>(sampleRate_);
    currentLowDb_ = stepToward(currentLowDb_, settings_.lowDb, maxStep);
    currentMidDb_ = stepToward(currentMidDb_, settings_.midDb, maxStep);
    currentHighDb_ = stepToward(currentHighDb_, settings_.highDb, maxStep);
    low_.setCoefficients(VoiceModule::coefficients(kDesignerLowShelf, kLowHz, kQ, currentLowDb_, sampleRate_));
    mid_.setCoefficients(VoiceModule::coefficients(kDesignerPeak, kMidHz, kQ, currentMidDb_, sampleRate_));
    high_.setCoefficients(VoiceModule::coefficients(kDesignerHighShelf, kHighHz, kQ, currentHighDb_, sampleRate_));
}

void ProEq::process(float &left, float &right)
{
    // Tests before decrementing: from 239 the 240th call sees 0 and updates, which gives a period
    // of n calls.
    if (updateCountdown_-- <= 0)
        update();
    float *samples[2] = {&left, &right};
    for (int channel = 0; channel < 2; ++channel) {
        float x = *samples[channel];
        x = low_.tick(guardSample(x), channel);
        x = mid_.tick(guardSample(x), channel);
        x = high_.tick(guardSample(x), channel);
        *samples[channel] = x;
    }
}

double ProEq::responseDb(double frequency) const
{
    // Sections in series multiply their magnitudes; the floor keeps log10 away from zero.
    const double product = low_.magnitude(frequency, sampleRate_) * mid_.magnitude(frequency, sampleRate_)
        * high_.magnitude(frequency, sampleRate_);
    return 20.0 * std::log10(std::max(product, 1e-15));
}

} // namespace parv::pro
