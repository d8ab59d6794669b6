#pragma once

// The "denoise" effect: rnnoise noise suppression at 48 kHz (converted to and from 44.1 or 96 kHz), with a
// speech-gated floor between words, an optional high-band restore and a speech probability. Built and
// configured on the preparing thread; process, beginBlock, reset, configure and the readings allocate nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace parv {

class DenoiseProcessor {
public:
    struct Settings {
        bool enabled = true;
        std::uint32_t mode = 0;   // 0 or 1; 1 scales the wet share by 0.7
        float strength = 1.0f;    // 0..1
        bool preserveNatural = false;
        bool preserveHigh = false;
        float residualAttenuationDb = 0.0f; // 0..12; 0 switches the gate between words off
    };

    enum class Error : std::int32_t { None = 0, SampleRate = 1, InvalidSettings = 2, OutOfMemory = 3 };

    // Levels of the current block (since beginBlock); the rms values and reductionDb are computed on reading.
    struct Meter {
        std::array<float, 2> dryPeak{};
        std::array<float, 2> dryRms{};
        std::array<float, 2> outputPeak{};
        std::array<float, 2> outputRms{};
        float reductionDb = 0.0f;
    };

private:
    struct Impl;

public:
    // A processor for 44100, 48000 or 96000 Hz; null with error set when the rate or settings are refused or
    // memory runs out.
    static std::unique_ptr<DenoiseProcessor> prepare(const Settings &settings, int sampleRate, Error *error);

    // Normalises the settings the record holds, as prepare does.
    explicit DenoiseProcessor(std::unique_ptr<Impl> impl);
    ~DenoiseProcessor();
    DenoiseProcessor(const DenoiseProcessor &) = delete;
    DenoiseProcessor &operator=(const DenoiseProcessor &) = delete;

    // New settings (normalised into range) without losing any audio state.
    void configure(const Settings &settings);
    // Back to the state after construction; the model states are re-initialised in place.
    void reset();
    // Clears the block meter.
    void beginBlock();
    // One stereo frame at the processor's rate, in place.
    void process(float &left, float &right);

    const Meter &meter() const;
    const Settings &settings() const;
    // The dry signal the last output frame is aligned with.
    std::array<float, 2> alignedDry() const;
    // Dry minus output of the last frame.
    std::array<float, 2> removed() const;
    float speechProbability() const;
    bool speechProbabilityAvailable() const;
    std::uint32_t analysisWindowFrames() const;
    std::uint32_t decisionHopFrames() const;
    std::uint32_t latencyFrames() const;
    std::uint32_t tailFrames() const;
    std::size_t stateBytes() const;

private:
    std::unique_ptr<Impl> d;
};

} // namespace parv
