#pragma once

// "free.stereo_position": the stereo utility, then balance or equal-power pan with 8 ms gain glides.
// Construction may throw; configure, process and reset run on the audio thread without allocating.

#include "effects/StereoProcessor.h"
#include "effects/StereoSettings.h"

#include <cstdint>

namespace parv::freefx {

struct StereoToolsSettings {
    effects::StereoSettings stereo{};
    std::int32_t panMode = 0; // 0 balance, 1 equal-power pan of the mono sum
    float position = 0.0f;    // -1 full left .. 1 full right
};

class StereoTools {
public:
    // Throws std::invalid_argument "free effects require 44.1/48/96 kHz" for any other rate.
    explicit StereoTools(int sampleRate);

    // False, with nothing changed, for a field out of range (the utility's own checks included).
    bool configure(const StereoToolsSettings &settings);
    void reset();
    void process(float &left, float &right);

    const StereoToolsSettings &settings() const { return settings_; }

private:
    effects::StereoProcessor stereo_;
    StereoToolsSettings settings_{};
    double gain_[2] = {1.0, 1.0};
    double gainTarget_[2] = {1.0, 1.0};
    double smoothing_ = 0.0;
};

} // namespace parv::freefx
