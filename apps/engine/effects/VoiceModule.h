#pragma once

// One stage of the built-in voice chain run as an effect of its own, and the engine's one biquad designer.

#include <array>

namespace parv {

class VoiceModule {
public:
    enum class Kind : int { Expander = 0, Equalizer = 1, Compressor = 2, Deesser = 3, Reverb = 4 };

    // Settings of the voice stages that have no field in VoiceSettings.
    struct Options {
        float reverbModDepthMs = 0.0f;  // 0..2
        float reverbModRateHz = 0.3f;   // 0.05..2
        bool compressorAutoMakeup = false;
        bool deessRelative = true;
        bool deessActivityGate = false; // set only by code, never by an effect parameter
    };

    // Biquad {b0, b1, b2, a1, a2} divided by a0: type 0 peaking, 1 low shelf, 2 high shelf, 3 high-pass,
    // 4 low-pass, 5 notch, 6 band-pass (0 dB peak). Identity for arguments it cannot use. Pure, any thread.
    static std::array<double, 5> coefficients(int type, double frequency, double quality, double gainDb,
                                              int sampleRate);
};

} // namespace parv
