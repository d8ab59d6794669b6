#pragma once

// The pro chain's three-band tilt equaliser: a low shelf at 300 Hz, a peak at 1500 Hz and a high
// shelf at 3000 Hz whose gains glide toward their targets at a bounded rate, redesigned every 5 ms.
// configure, reset and process run on the audio thread and never allocate.

#include "effects/pro/Biquad.h"

#include <cstdint>

namespace parv::pro {

struct EqSettings {
    float lowDb = 0.0f;  // ±6
    float midDb = 0.0f;  // ±6
    float highDb = 0.0f; // ±6
    float slewDbPerSecond = 1.0f; // 0.01..1
};

class ProEq {
public:
    explicit ProEq(int sampleRate);

    // False, with nothing changed, for a field out of range; the gains in force glide to the new targets.
    bool configure(const EqSettings &settings);
    void reset();
    void process(float &left, float &right);
    // The three sections' response at f as they stand, in dB (floored at -300 dB).
    double responseDb(double frequency) const;

    const EqSettings &settings() const { return settings_; }
    float currentLowDb() const { return currentLowDb_; }
    float currentMidDb() const { return currentMidDb_; }
    float currentHighDb() const { return currentHighDb_; }

private:
    void update();

    std::int32_t sampleRate_;
    std::int32_t updateCountdown_;
    EqSettings settings_{};
    float currentLowDb_ = 0.0f;
    float currentMidDb_ = 0.0f;
    float currentHighDb_ = 0.0f;
    Biquad low_;
    Biquad mid_;
    Biquad high_;
};

} // namespace parv::pro
