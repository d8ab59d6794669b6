// Audio thread: configure, process and reset; nothing allocates.

#include "effects/free/StereoTools.h"

#include "effects/free/FreeEffectMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parv::freefx {

// Sends each frame through the stereo utility, then scales both channels by their own gains.
// configure sets only the gain targets. process closes a fixed fraction of the remaining distance
// per frame, while reset jumps straight to them.
StereoTools::StereoTools(int sampleRate)
    : stereo_((requireFreeRate(sampleRate), sampleRate)), smoothing_(smoothingCoefficient(sampleRate))
{
}

bool StereoTools::configure(const StereoToolsSettings &s)
{
    // These checks come before stereo_.configure, which may already store its part, so a refusal
    // here changes nothing.
    if (!std::isfinite(s.position) || std::abs(s.position) > 1.0f || (s.panMode != 0 && s.panMode != 1))
        return false;
    if (!stereo_.configure(s.stereo))
        return false;
    settings_ = s;
    if (!s.stereo.enabled) {
        gainTarget_[0] = gainTarget_[1] = 1.0;
    } else if (s.panMode == 1) {
        // Position 0 gives theta = pi/4 and about 0.7071 on both sides; -1 gives 1 and 0.
        const float sum = s.position + 1.0f;
        const double theta = sum * std::numbers::pi / 4.0;
        gainTarget_[0] = std::cos(theta);
        gainTarget_[1] = std::sin(theta);
    } else {
        // Balance only attenuates: 0.5 gives 0.5 and 1.
        gainTarget_[0] = std::min(1.0f, 1.0f - s.position);
        gainTarget_[1] = std::min(1.0f, 1.0f + s.position);
    }
    return true;
}

void StereoTools::process(float &left, float &right)
{
    left = finiteOrZero(left);
    right = finiteOrZero(right);
    stereo_.process(left, right);
    if (settings_.stereo.enabled && settings_.panMode == 1)
        left = right = (left + right) * 0.5f;
    gain_[0] += (gainTarget_[0] - gain_[0]) * smoothing_;
    gain_[1] += (gainTarget_[1] - gain_[1]) * smoothing_;
    left = static_cast<float>(left * gain_[0]);
    right = static_cast<float>(right * gain_[1]);
}

void StereoTools::reset()
{
    stereo_.reset();
    gain_[0] = gainTarget_[0];
    gain_[1] = gainTarget_[1];
}

} // namespace parv::freefx
