#pragma once

// The mix ducker: one gain per frame that falls to the configured depth while the trigger channel is loud
// (and, optionally, speaking), computed by the fixed mixer's duck detector or a soft-knee law, or by the LSP
// sidechain compressor. prepare allocates on the preparing thread; configure, reset, beginBlock, process and
// processBlock allocate, lock and wait for nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace parv {

class DuckProcessor {
public:
    struct Settings {
        bool enabled = false;
        bool onlyVoice = false;
        bool openSource = false; // run on the LSP module "oss.duck"; the graph sets it, never the mix record
        float thresholdDb = -32.0411987f; // 20*log10(0.025) in single precision
        float attenuationDb = -10.4575748f; // 20*log10(0.3) in single precision
        float attackMs = 15.0f;
        float holdMs = 200.0f;
        float releaseMs = 350.0f;
        float hysteresisDb = 3.0f;
        float sidechainHPHz = 0.0f;
        std::int32_t detector = 0; // 0 peak, 1 RMS
        std::int32_t mode = 0;     // own engine: 0 detector with hysteresis and hold, 1 soft-knee compressor
        std::uint64_t triggerChannelId = 0; // graph id; 0 for none
    };

    enum class Error : std::int32_t { None = 0, SampleRate = 1, InvalidSettings = 2, OutOfMemory = 3 };

    // The trigger and the reduction over the current block.
    struct Meter {
        std::array<float, 2> sidechainPeak{};
        std::array<float, 2> sidechainRms{}; // computed on reading
        float sidechainDb = -180.0f;         // -180 when nothing was measured
        float reductionDb = 0.0f;            // largest reduction of the block, positive
        float speechProbability = 0.0f;
        bool speechValid = false;
        bool ducking = false;
    };

private:
    struct Impl;

public:
    // A ducker at 8000..96000 Hz (the LSP engine needs 44100, 48000 or 96000); null with error set when the
    // rate or a setting is refused or the unit cannot be made.
    static std::unique_ptr<DuckProcessor> prepare(const Settings &settings, int sampleRate, Error *error);

    explicit DuckProcessor(std::unique_ptr<Impl> impl);
    ~DuckProcessor();
    DuckProcessor(const DuckProcessor &) = delete;
    DuckProcessor &operator=(const DuckProcessor &) = delete;

    // New settings, sanitised into range; the running gain stays (a mode change clears the hold).
    void configure(const Settings &settings);
    void reset();
    void beginBlock();
    // One frame of the own engine. speech is the trigger's speech probability, any value outside 0..1 for none.
    float process(float left, float right, bool silent, float speech);
    // A block of at most 1024 frames: sidechain interleaved stereo or null (silence), speech one value per
    // frame or null; one gain per frame into gains. False for a refused block or a failing unit.
    bool processBlock(const float *sidechain, const float *speech, bool silent, float *gains, std::size_t frames);

    const Meter &meter() const;
    const Settings &settings() const;
    // The last (high-passed) trigger frame.
    std::array<float, 2> sidechain() const;
    float gain() const;
    std::uint32_t tailFrames() const;
    std::size_t stateBytes() const;

private:
    std::unique_ptr<Impl> d;
};

} // namespace parv
