// Audio thread: no allocation, no lock.
#include "effects/pro/AutoLevel.h"

#include "effects/pro/ProSample.h"

#include <algorithm>
#include <cmath>

namespace parv::pro {

// The power estimate has a time constant of 0.4 s, so a steady level is about 63% reached after
// that much voiced signal.
AutoLevel::AutoLevel(int sampleRate)
    : sampleRate_(sampleRate)
    , powerCoefficient_(1.0 - std::exp(-1.0 / (0.4 * sampleRate)))
{
}

bool AutoLevel::configure(const AutoLevelSettings &settings)
{
    if (!within(settings.targetDb, -36.0f, -9.0f) || !within(settings.maxBoostDb, 0.0f, 6.0f)
        || !within(settings.maxCutDb, 0.0f, 12.0f) || !within(settings.speedDbPerSecond, 0.1f, 3.0f))
        return false;
    settings_ = settings;
    return true;
}

void AutoLevel::reset()
{
    meanSquare_ = 0.0;
    gainDb_ = 0.0f;
    gain_ = 1.0f;
}

float AutoLevel::process(float sample, bool voiceActive)
{
    // This returns before touching any state, so enabling again resumes from the level and gain
    // held earlier.
    if (!settings_.enabled)
        return 1.0f;
    // The finite check matters because one NaN would stay in the running mean until reset.
    if (voiceActive && std::isfinite(sample)) {
        const double x = sample;
        meanSquare_ += powerCoefficient_ * (x * x - meanSquare_);
        // A mean square of 1e-8 is -80 dB; at or below it the gain holds, which also keeps log10
        // away from zero.
        if (meanSquare_ > 1e-8) {
            const float desired = std::clamp(settings_.targetDb - 10.0f * static_cast<float>(std::log10(meanSquare_)),
                                             -settings_.maxCutDb, settings_.maxBoostDb);
            const float maxStep = settings_.speedDbPerSecond / static_cast<float>(sampleRate_);
            const float next = gainDb_ + std::clamp(desired - gainDb_, -maxStep, maxStep);
            if (next != gainDb_) {
                gainDb_ = next;
                gain_ = std::pow(10.0f, gainDb_ / 20.0f);
            }
        }
    }
    return gain_;
}

} // namespace parv::pro
