#pragma once

// The pro voice chain as one per-frame stereo processor: denoise, tilt equaliser, resonance
// suppression, spectral de-esser, automatic level, compressor, voice transform, saturation and
// convolution reverb, in that order, under one settings record.
// Construction, prepareIr and prepareDenoise run on the control side before the processor is
// installed; process, reset and configure (once the structural switches are fixed) run on the audio
// thread without allocating, locking or throwing.

#include "effects/ProVoiceSettings.h"
#include "effects/ResonanceSettings.h"
#include "effects/pro/AdvancedDeesser.h"
#include "effects/pro/AutoLevel.h"
#include "effects/pro/Biquad.h"
#include "effects/pro/Convolution.h"
#include "effects/pro/MultibandCompressor.h"
#include "effects/pro/ProEq.h"
#include "effects/pro/VoiceActivity.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace parv::effects {
class ResonanceSuppressor;
class VoiceTransformProcessor;
}

namespace parv::pro {

class DenoiseWorker;

// What configure derives for the units from one settings record. Pure.
struct UnitSettings {
    EqSettings eq;
    AutoLevelSettings autoLevel;
    DeesserSettings deesser;
    MultibandSettings multiband;
    effects::ResonanceSettings resonance;
};
UnitSettings deriveUnitSettings(const Settings &settings);

class ProVoiceProcessor {
public:
    enum FaultCode : std::int32_t {
        kNoFault = 0,
        kInvalidSettings = 1,
        kDenoiseNotPrepared = 2,
        kImpulseResponseMissing = 3,
        kRuntimeFault = 4,
    };

    // Measurements the owner reads after a block; it clears the peaks itself.
    struct Measurements {
        float inputPeak = 0.0f;
        float outputPeak = 0.0f;
        float deesserReductionDb = 0.0f;
        float resonanceReductionDb = 0.0f; // 0 or positive
        std::array<float, 4> bandReductionDb{};
    };

    static constexpr std::uint32_t kConvolutionBlock = 128;
    static constexpr std::uint32_t kDenoiseLatencyFrames = 3360;

    // Throws std::invalid_argument "supported sample rate" for any rate but 44100, 48000 and 96000.
    explicit ProVoiceProcessor(int sampleRate);
    ~ProVoiceProcessor();
    ProVoiceProcessor(const ProVoiceProcessor &) = delete;
    ProVoiceProcessor &operator=(const ProVoiceProcessor &) = delete;

    // Validates and applies the whole record, or refuses it with faultCode 1-4 and nothing changed.
    bool configure(const Settings &settings);
    void process(float &left, float &right);
    void reset();
    std::uint32_t latencyFrames() const;
    std::uint32_t tailFrames() const;

    // Before the first process only.
    bool prepareIr(std::span<const float> left, std::span<const float> right, int sampleRate);
    // Before the first process and at 48000 Hz only; reachable from code alone.
    bool prepareDenoise(const std::string &libraryPath, const std::string &modelPath);
    // Latches a run-time fault: silence from now on.
    void fault();

    Measurements &measurements() { return measurements_; }
    const Measurements &measurements() const { return measurements_; }
    const Settings &settings() const { return settings_; }
    std::int32_t faultCode() const { return faultCode_; }
    bool faulted() const { return faulted_; }
    bool started() const { return started_; }
    bool voiceActive() const { return voiceActive_; }
    int sampleRate() const { return sampleRate_; }
    const ProEq &equalizer() const { return eq_; }
    const AutoLevel &autoLevel() const { return autoLevel_; }
    const AdvancedDeesser &deesser() const { return deesser_; }

private:
    std::int32_t check(const Settings &settings, UnitSettings &units) const;
    void reverb(float &left, float &right);
    bool transformOn() const { return settings_.morph.enabled || settings_.pitch.enabled; }

    std::int32_t sampleRate_;
    Settings settings_{};
    Measurements measurements_{};
    std::int32_t faultCode_ = kNoFault;
    bool voiceActive_ = false;
    bool faulted_ = false;
    bool started_ = false;

    ProEq eq_;
    AutoLevel autoLevel_;
    AdvancedDeesser deesser_;
    MultibandCompressor multiband_;
    std::unique_ptr<effects::ResonanceSuppressor> resonance_;
    std::unique_ptr<effects::VoiceTransformProcessor> transform_;
    Convolution convolution_;
    std::unique_ptr<DenoiseWorker> denoise_;
    VoiceActivity voiceActivity_;

    std::vector<float> dryDelay_;     // kConvolutionBlock stereo frames
    std::vector<float> preDelayLine_; // sampleRate / 4 + 1 stereo frames
    std::uint64_t dryIndex_ = 0;
    std::uint64_t preDelayIndex_ = 0;
    std::int64_t preDelayFrames_ = 0;
    Biquad dampingFilter_;
    float reverbGain_ = 1.0f;
    float saturationNorm_ = 0.0f; // tanh(k) / k of the current saturation
};

} // namespace parv::pro
