#pragma once

// Analyser of a smart-tuning take: eight seconds of one microphone at 48 kHz, two of room noise and six of
// voice, kept in a shared capture and measured as it arrives. Main thread; a proposal job works on a copy,
// which shares the capture. process allocates nothing; beginCapture allocates the capture once per take.

#include "tuning/Wipe.h"

#include <array>
#include <cstdint>
#include <memory>

namespace parv {

class SmartTuning {
public:
    enum Outcome : std::int32_t {
        Incomplete = 0,
        InvalidSamples = 1,
        Clipped = 2,
        TooLittleVoice = 3,
        LowSeparation = 4,
        TooQuiet = 5,
        Usable = 6,
    };

    // Summary of a take. The three EQ gains stay 0 unless `ok`; levels are in dB.
    struct Result {
        bool ok = false; // exactly when outcome is Usable
        bool clipped = false;
        std::int32_t outcome = Incomplete;
        float noiseDb = 0.0f;
        float voiceDb = 0.0f;
        float peakDb = 0.0f;
        float crestDb = 0.0f; // voice peak above voice level
        float activeSeconds = 0.0f;
        float lowEqDb = 0.0f;  // low shelf at 220 Hz, within -3..3 dB
        float midEqDb = 0.0f;  // bell at 1500 Hz; the analyser leaves it at 0
        float highEqDb = 0.0f; // high shelf at 4500 Hz, within -3..2 dB
    };

    static constexpr std::uint64_t kTakeFrames = 384000;  // 8 s
    static constexpr std::uint64_t kNoiseFrames = 96000;  // frames 0..95999 are room noise
    static constexpr std::uint64_t kVoiceFrames = 288000; // the rest is voice
    static constexpr std::uint64_t kBinFrames = 480;      // one energy block, one waveform bin (10 ms)
    static constexpr std::size_t kNoiseBlocks = 200;
    static constexpr std::size_t kWaveformBins = 64;

    // The raw take, interleaved stereo. Freed when its last holder lets go, with the voice wiped first.
    struct Capture {
        engine::tuning::WipedSamples samples{2 * kTakeFrames}; // zero-filled when made
        std::uint64_t frames = 0;                               // frames written so far
    };

    struct Bin {
        float min = 0.0f;
        float max = 0.0f;
    };

    std::array<Bin, kWaveformBins> waveform{}; // bin n lies in slot n % 64
    Bin binUnderWay{};
    std::uint64_t waveformBins = 0;
    std::uint32_t binFrames = 0;
    std::shared_ptr<Capture> capture;
    std::uint64_t framesProcessed = 0;
    std::uint64_t voiceFrames = 0;
    bool invalidInput = false;
    bool clipped = false;
    std::array<double, kNoiseBlocks> blockEnergies{};
    std::array<double, 2> blockSums{};
    double noiseEnergy = 0.0; // mean square per frame of the room: the 80th percentile block
    double peak = 0.0;
    double voicePeak = 0.0;
    std::array<double, 2> smoothedPower{};
    std::array<double, 2> voiceEnergy{};
    std::array<double, 2> slow{}; // one-pole low-pass, about 193 Hz
    std::array<double, 2> fast{}; // one-pole low-pass, about 2754 Hz
    double lowEnergy = 0.0;
    double midEnergy = 0.0;
    double highEnergy = 0.0;

    // Everything back to zero; the capture lives on while another holder keeps it.
    void reset();
    // reset, then a fresh capture; false (and no capture) when its memory cannot be had.
    bool beginCapture();
    // Consumes interleaved stereo frames; a null block marks the take invalid and consumes nothing.
    void process(const float *frames, std::uint64_t count);
    Result result() const;
};

} // namespace parv
