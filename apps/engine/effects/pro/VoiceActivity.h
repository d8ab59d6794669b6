#pragma once

// A minimal level-based voice decision for the pro chain: the louder channel's 10 ms mean square must
// rise above -50 dBFS to open, and stays open until it has been 6 dB below that for 200 ms.
// update and reset run on the audio thread; plain arithmetic, no allocation.

#include <cstdint>

namespace parv::pro {

class VoiceActivity {
public:
    // Every constant of the decision, here and nowhere else.
    static constexpr double kWindowSeconds = 0.010;
    static constexpr double kOpenDbfs = -50.0;
    static constexpr double kHysteresisDb = 6.0;
    static constexpr double kHoldSeconds = 0.200;

    explicit VoiceActivity(int sampleRate);

    // One frame after the equaliser; returns the decision for it.
    bool update(float left, float right);
    void reset();
    bool active() const { return active_; }

private:
    double coefficient_;
    double openPower_;
    double closePower_;
    std::uint32_t holdFrames_;
    double meanSquare_[2] = {0.0, 0.0};
    std::uint32_t holdLeft_ = 0;
    bool active_ = false;
};

} // namespace parv::pro
