/*
 * Steers one cut, in dB, so that a background level sits a set ratio from a voice level, with
 * configure choosing the source and update taking one bounded step per accepted call.
 */
#include "effects/pro/BackgroundBalance.h"

#include "effects/pro/ProSample.h"

#include <algorithm>

namespace parv::pro {

bool BackgroundBalance::configure(const BackgroundSettings &settings)
{
    if (settings.enabled && (settings.mode != 1 || settings.sourceId == 0))
        return false;
    if (!within(settings.ratioDb, -24.0f, 0.0f) || !within(settings.speedDbPerSecond, 0.1f, 3.0f)
        || !within(settings.maxCutDb, 0.0f, 12.0f))
        return false;
    const bool sameSource = settings.enabled && settings.sourceId == settings_.sourceId;
    // A kept cut is clamped to the new limit at once, without the speed bound; another source
    // starts from 0 dB.
    gainDb_ = sameSource ? std::clamp(gainDb_, -settings.maxCutDb, 0.0f) : 0.0f;
    settings_ = settings;
    return true;
}

BackgroundBalance::Update BackgroundBalance::update(std::uint64_t sourceId, bool active, float voiceDb,
                                                    float backgroundDb, float timeScale)
{
    if (!settings_.enabled || held_ || !active || sourceId != settings_.sourceId
        || !within(voiceDb, -120.0f, 12.0f) || !within(backgroundDb, -120.0f, 12.0f) || !within(timeScale, 0.0f, 1.0f))
        return {};
    // With voice -20, ratio -12 and background -25 the result is -7 dB, inside a maximum cut of 8.
    const float desired = std::clamp(voiceDb + settings_.ratioDb - backgroundDb, -settings_.maxCutDb, 0.0f);
    const float maxStep = timeScale * settings_.speedDbPerSecond;
    gainDb_ += std::clamp(desired - gainDb_, -maxStep, maxStep);
    return {true, settings_.sourceId, gainDb_};
}

} // namespace parv::pro
