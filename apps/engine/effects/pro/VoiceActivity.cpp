// Audio thread: no allocation, no lock.
#include "effects/pro/VoiceActivity.h"

#include <cmath>

namespace parv::pro {

// At 48000 Hz the coefficient is about 0.00208 and the hold 9600 frames. The thresholds are
// powers, 1e-5 to open and about 2.5e-6 to close, so update needs no logarithm or root.
VoiceActivity::VoiceActivity(int sampleRate)
    : coefficient_(1.0 - std::exp(-1.0 / (kWindowSeconds * sampleRate)))
    , openPower_(std::pow(10.0, kOpenDbfs / 10.0))
    , closePower_(std::pow(10.0, (kOpenDbfs - kHysteresisDb) / 10.0))
    , holdFrames_(static_cast<std::uint32_t>(std::lround(kHoldSeconds * sampleRate)))
{
}

bool VoiceActivity::update(float left, float right)
{
    // A NaN or infinity would otherwise stay in the running mean for good.
    const double l = std::isfinite(left) ? left : 0.0;
    const double r = std::isfinite(right) ? right : 0.0;
    meanSquare_[0] += coefficient_ * (l * l - meanSquare_[0]);
    meanSquare_[1] += coefficient_ * (r * r - meanSquare_[1]);
    const double louder = meanSquare_[0] > meanSquare_[1] ? meanSquare_[0] : meanSquare_[1];
    if (louder >= openPower_ || (active_ && louder >= closePower_)) {
        active_ = true;
        holdLeft_ = holdFrames_;
    } else if (holdLeft_ > 0) {
        // At 48000 Hz, 9600 quiet frames use up the hold and the next one closes.
        --holdLeft_;
    } else {
        active_ = false;
    }
    return active_;
}

void VoiceActivity::reset()
{
    meanSquare_[0] = meanSquare_[1] = 0.0;
    holdLeft_ = 0;
    active_ = false;
}

} // namespace parv::pro
