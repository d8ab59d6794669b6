#pragma once

// The pro chain's automatic level: a slow power follower that, while a voice is active, steers a gain
// toward the target level at a bounded rate and holds it otherwise. Audio thread, no allocation.

#include <cstdint>

namespace parv::pro {

struct AutoLevelSettings {
    bool enabled = true;
    float targetDb = -18.0f;        // -36..-9
    float maxBoostDb = 6.0f;        // 0..6
    float maxCutDb = 12.0f;         // 0..12
    float speedDbPerSecond = 1.0f;  // 0.1..3
};

class AutoLevel {
public:
    explicit AutoLevel(int sampleRate);

    // False, with nothing changed, for a field out of range; the running level and gain stay.
    bool configure(const AutoLevelSettings &settings);
    // Clears the level estimate and the gain.
    void reset();
    // The linear gain for this frame, given its louder sample; 1 while disabled.
    float process(float sample, bool voiceActive);

    const AutoLevelSettings &settings() const { return settings_; }
    float gainDb() const { return gainDb_; }

private:
    std::int32_t sampleRate_;
    AutoLevelSettings settings_{};
    double meanSquare_ = 0.0;
    float gainDb_ = 0.0f;
    float gain_ = 1.0f; // 10^(gainDb/20), recomputed only when gainDb moves
    double powerCoefficient_;
};

} // namespace parv::pro
