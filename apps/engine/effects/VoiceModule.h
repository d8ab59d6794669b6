#pragma once

namespace parv {

// One stage of the built-in voice chain run as an effect of its own.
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
};

} // namespace parv
