#pragma once

// Eight-band parametric equaliser of biquad sections, one stereo frame at a time in double precision.
// A change never switches filters abruptly: two banks run and cross-fade linearly over 8 ms.
// Construction may throw; configure, process and reset run on the audio thread, build everything on
// the stack and never allocate, lock or throw. One owner serialises all calls.

#include "effects/free/EqSettings.h"

#include <array>
#include <cstdint>

namespace parv {
struct VoiceSettings;
}

namespace parv::freefx {

class Equalizer8 {
public:
    // One section, normalised so that a0 = 1, with transposed direct-form-II states per channel.
    struct Biquad {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        double z1[2] = {0.0, 0.0};
        double z2[2] = {0.0, 0.0};
        // An overflowing section restarts from rest and outputs 0 for that sample.
        double tick(double x, int channel);
    };

    struct Bank {
        std::array<std::array<Biquad, 4>, 8> sections{};
        std::array<std::int32_t, 8> sectionCount{}; // 0 bypasses the band
    };

    // Throws std::invalid_argument "free effects require 44.1/48/96 kHz" for any other rate.
    explicit Equalizer8(int sampleRate);

    // False, with nothing changed, for a band out of range (checked whether enabled or not).
    bool configure(const EqSettings &settings);
    void process(float &left, float &right);
    // Ends any cross-fade and clears the states; the latest accepted settings are heard at once.
    void reset();

    // Linear magnitude of the bank in use at f; 0 for a negative, non-finite or above-Nyquist f.
    double responseMagnitude(double frequency) const;
    double bankResponse(const Bank &bank, double frequency) const;
    static double tick(Bank &bank, double x, int channel);

    static bool same(const EqSettings &a, const EqSettings &b);
    // The six-band voice equaliser as these settings; false (e untouched) for a dynamic band or a pass
    // filter whose Q is not Butterworth.
    static bool migrateSix(const VoiceSettings &voice, EqSettings &e);

    const EqSettings &settings() const { return settings_; }
    int sampleRate() const { return sampleRate_; }
    int fadeLength() const { return fadeLength_; }
    int fadeRemaining() const { return fadeRemaining_; }
    bool pending() const { return pending_; }

private:
    void transition();
    static void tickPair(Bank &bank, double &left, double &right);

    EqSettings settings_{};
    std::array<Bank, 2> banks_{};
    std::int32_t active_ = 0;
    Bank target_{}; // never run, so its states stay 0
    std::int32_t sampleRate_ = 48000;
    std::int32_t fadeRemaining_ = 0;
    std::int32_t fadeLength_ = 384;
    bool pending_ = false;
};

} // namespace parv::freefx
