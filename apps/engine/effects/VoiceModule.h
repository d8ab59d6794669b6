#pragma once

// One stage of the built-in voice chain run as an effect of its own (expander, equaliser, compressor,
// de-esser or reverb), and the engine's one biquad designer. Construction allocates; configure, reset,
// beginBlock, process and meter do not and take no lock. One thread at a time uses a module.

#include "effects/StereoMeter.h"
#include "effects/VoiceSettings.h"

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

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

    struct Impl;

    // Throw std::invalid_argument "voice module sample rate" (rate outside 8000..96000) or
    // "unsupported voice module" (kind outside 0..4).
    VoiceModule(Kind kind, const VoiceSettings &settings, int sampleRate);
    VoiceModule(Kind kind, const VoiceSettings &settings, int sampleRate, const Options &options);
    ~VoiceModule();
    VoiceModule(const VoiceModule &) = delete;
    VoiceModule &operator=(const VoiceModule &) = delete;

    // New settings (and options) without discarding history.
    void configure(const VoiceSettings &settings);
    void configure(const VoiceSettings &settings, const Options &options);
    // Restarts the stage from silence, every glide snapped; settings and options stay.
    void reset();
    void beginBlock();
    void process(float &left, float &right);
    // process over frames interleaved stereo frames in place, the same bits as frame by frame.
    void processBlock(float *frames, std::size_t count);
    // The de-esser's band signal of the last frame; (0, 0) for the other kinds.
    std::pair<float, float> detectorOutput() const;
    // The block's meter record, its rms fields completed.
    const ModuleMeter &meter() const;
    int latencyFrames() const { return 0; }
    int tailFrames() const;
    const VoiceSettings &settings() const;
    const Options &options() const;
    std::size_t stateBytes() const;
    // Linear magnitude of the live equaliser at f (1 for other kinds or a non-finite f).
    double responseMagnitude(double frequency) const;

    // The settings' static equaliser curve in dB at f (0 for arguments it cannot use). Pure, any thread.
    static float responseDb(const VoiceSettings &settings, int sampleRate, float frequency);
    // Biquad {b0, b1, b2, a1, a2} divided by a0: type 0 peaking, 1 low shelf, 2 high shelf, 3 high-pass,
    // 4 low-pass, 5 notch, 6 band-pass (0 dB peak). Identity for arguments it cannot use. Pure, any thread.
    static std::array<double, 5> coefficients(int type, double frequency, double quality, double gainDb,
                                              int sampleRate);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace parv
