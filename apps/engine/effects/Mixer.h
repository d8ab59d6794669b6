#pragma once

// The fixed four-bus mixer and the static DSP of the built-in voice chain that the session graph and the
// effect processors share. A mixer, a voice state and each limiter or duck state are used by one thread at a
// time and take no lock; process, configure, reset and the per-frame operations allocate nothing.
// The state records live in their own headers (VoiceState.h, BusDynamics.h, BiquadFilter.h), the stage
// templates in VoiceDynamics.h, VoiceEqualizer.h, VoiceReverb.h and DenoiseAdapter.h.

#include "effects/StereoMeter.h"
#include "effects/Settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

struct DenoiseState;

namespace parv {

namespace voice {
struct Filter;
struct VoiceState;
struct TruePeakState;
struct DuckState;
} // namespace voice

namespace routing {
class RoutingGraph;
struct Config;
enum class Error : std::uint32_t;
} // namespace routing

// The bus index of the fixed mixer.
enum class Bus : int { Monitor = 0, Live = 1, LiveWithoutSystem = 2, RawMicrophone = 3 };

// The nine sources of one block, interleaved stereo; any may be null (silence).
struct Inputs
{
    enum : std::size_t { Microphone = 0, Music = 1, MonitorMusic = 2, System = 3, Effects = 4, BusEffects = 5 };
    std::array<const float *, 9> source{};
};

class Mixer
{
public:
    using Filter = voice::Filter;
    using VoiceState = voice::VoiceState;
    using TruePeakState = voice::TruePeakState;
    using DuckState = voice::DuckState;
    using Phases = std::array<std::array<float, 33>, 4>;
    using Decimator = std::array<float, 129>;

    struct BusState;

    // Meters of one bus over the last block.
    struct BusMeters
    {
        StereoMeter mic, music, system, effects, output;
        float compressorReductionDb = 0.0f;
        float limiterReductionDb = 0.0f;
        float duckReductionDb = 0.0f;
        std::array<ModuleMeter, 6> modules{};
        std::array<float, 6> eqDynamicDb{};
        std::array<float, 2> truePeak{};
        float gateReductionDb = 0.0f;
        float deessReductionDb = 0.0f;
        float denoiseSpeechProbability = 0.0f;
    };

    // The first 1024 frames of the last block, interleaved stereo.
    struct Capture
    {
        std::uint64_t frameCount = 0;
        std::array<float, 2048> eqInput{};
        std::array<float, 2048> eqOutput{};
        std::array<float, 2048> deesserDetector{};
        std::array<float, 2048> output{};
    };

    // Throws std::bad_alloc when a noise-suppression model state cannot be made.
    explicit Mixer(int sampleRate = 48000);
    ~Mixer();
    Mixer(const Mixer &) = delete;
    Mixer &operator=(const Mixer &) = delete;

    // The last configured settings, clamped into the mixer's ranges.
    Settings settings;
    std::array<BusMeters, 4> meters{};
    std::array<Capture, 4> captures{};

    // Applies next (clamped). Never fails. Clears only what a mute, audition or emergency transition needs.
    void configure(const Settings &next);
    // Discards all history and snaps every smoothed value to its setting (the bus levels fade in again).
    void reset();
    // Sets micMuted without clearing anything; a muted microphone or emergency switches the audition off.
    void setMicrophoneMuted(bool muted);
    // Renders one block: outputs monitor, live, bus 2 and bus 3 (all required), fifth optional.
    void process(const Inputs &inputs, float *monitor, float *live, float *bus2, float *bus3, std::size_t frames,
                 float *fifth = nullptr);
    // Installs a routing configuration; the engine never does, so the buses keep their fixed sums.
    bool configureRouting(const routing::Config &config, routing::Error *error = nullptr);

    // The block that drives bus 0 (monitor), 1 (live), 2 or 3.
    const BusSettings &parameters(std::size_t bus) const;

    int latencyFrames(bool live) const;
    int latencyFrames(Bus bus) const;
    int monitorLatencyFrames() const;
    int sampleRate() const { return sampleRate_; }
    float smoothing() const { return smoothing_; }
    const BusState &busState(std::size_t bus) const;

    // Clamps a voice chain's settings in place; noise suppression exists only at 48000 Hz.
    static void normalizeVoice(VoiceSettings &voice, int sampleRate);
    // Clamps one bus block (and its voice) in place.
    static void normalizeBus(BusSettings &bus, int sampleRate);

    // --- The voice chain (per-frame operations are real-time safe) ---
    // Creates both model states and warms the model once per process; throws std::bad_alloc.
    static void initializeDenoise(VoiceState &state);
    static void configureVoiceDSP(VoiceState &state, const VoiceSettings &settings, int sampleRate);
    static void clearVoiceDSP(VoiceState &state, const VoiceSettings &settings, int sampleRate);
    static void denoiseDSP(VoiceState &state, const VoiceSettings &settings, float &left, float &right, float k);
    static void voiceDSP(VoiceState &state, const VoiceSettings &settings, float inLeft, float inRight, float &outLeft,
                         float &outRight, int sampleRate, float k, int force);
    // voiceDSP over `frames` interleaved frames in place (force 0): the same bits, the reverb run over the block.
    static void voiceBlock(VoiceState &state, const VoiceSettings &settings, float *frames, std::size_t count,
                           int sampleRate, float k);
    static void moduleMeter(VoiceState &state, std::size_t index, float inLeft, float inRight, float outLeft,
                            float outRight, float gainReductionDb);
    void configureVoice(VoiceState &state, const VoiceSettings &s) { configureVoiceDSP(state, s, sampleRate_); }
    void clearVoice(VoiceState &state, const VoiceSettings &s) { clearVoiceDSP(state, s, sampleRate_); }
    void denoise(VoiceState &state, const VoiceSettings &s, float &l, float &r) { denoiseDSP(state, s, l, r, smoothing_); }
    void voice(VoiceState &state, const VoiceSettings &s, float inL, float inR, float &outL, float &outR) const
    {
        voiceDSP(state, s, inL, inR, outL, outR, sampleRate_, smoothing_, settings.sidechainAudition);
    }

    // Noise suppression of one frame at 48 kHz, 960 frames late once engaged (DenoiseAdapter.h).
    template <class S>
    static void denoiseAdapterDSP(S &state, const VoiceSettings &settings, float &left, float &right, float k);
    // Runs the model once, the first time in the process, so its global tables exist before audio.
    static void warmDenoiseModel(DenoiseState *state);

    // Stage templates over a VoiceState or the matching VoiceModule record (VoiceDynamics.h, VoiceEqualizer.h,
    // VoiceReverb.h).
    template <class S> static void configureExpanderDSP(S &state, const VoiceSettings &settings, int rate);
    template <class S> static void expanderDSP(S &state, const VoiceSettings &settings, float *frame, int rate);
    template <class S> static void configureCompressorDSP(S &state, const VoiceSettings &settings, int rate);
    template <class S> static void compressorDSP(S &state, const VoiceSettings &settings, float *frame);
    template <class S> static void configureDeesserDSP(S &state, const VoiceSettings &settings, int rate);
    template <class S>
    static void deesserDSP(S &state, const VoiceSettings &settings, float *frame, float k, float offsetDb);
    template <class S> static void configureEqualizerDSP(S &state, const VoiceSettings &settings, int rate);
    template <class S>
    static void equalizerDSP(S &state, const VoiceSettings &settings, float *frame, int rate, float k);
    template <class S> static void configureReverbDSP(S &state, const VoiceSettings &settings, int rate);
    template <class S> static void reverbDSP(S &state, const VoiceSettings &settings, float *frame, int rate);
    // voiceDSP in two halves around the reverb: the glides, the dry frame and the stages before the reverb (false
    // when the disabled chain passes the dry frame), then the reverb's meter and the blend with the dry frame.
    // glide false skips the glides: only when a step leaves each of them as it is (glidesSettled).
    static bool voiceBeforeReverb(VoiceState &state, const VoiceSettings &settings, float inLeft, float inRight,
                                  float *dry, float *frame, float *before, int sampleRate, float k, int force,
                                  bool glide);
    static bool glidesSettled(const VoiceState &state, const VoiceSettings &settings, float k);
    static void voiceAfterReverb(VoiceState &state, const float *dry, const float *frame, const float *before,
                                 float enabledMix, float &outLeft, float &outRight);

    // --- Bus limiters and the duck detector (BusDynamics.h) ---
    static void limiterFilters(Phases &phases, Decimator &decimator);
    static void limitDSP(float &left, float &right, float &gain, float ceiling, float release);
    static void truePeakLimitDSP(float &left, float &right, TruePeakState &state, float ceiling, float release,
                                 bool enabled, const Phases &phases, const Decimator &decimator);
    // truePeakLimitDSP over `frames` interleaved stereo frames in place, with the same output and final state
    // bit for bit; answers the smallest of the frames' minimumGain (1 without frames or while not armed).
    static float truePeakLimitBlock(float *interleaved, std::size_t frames, TruePeakState &state, float ceiling,
                                    float release, bool enabled, const Phases &phases, const Decimator &decimator);
    static void duckDSP(DuckState &state, bool duckActive, int rmsDetector, float hysteresisDb, float left,
                        float right, bool release, float *meanSquares);
    void limit(float &left, float &right, float &gain, const BusState &bus) const;
    void truePeakLimit(float &left, float &right, TruePeakState &state, const BusState &bus, bool enabled) const;
    // Empties a bus's limiter delays, its output history and its duck detector.
    static void clearBusDelay(BusState &bus);

private:
    int busLatency(std::size_t bus) const;
    int truePeakPart(std::size_t bus) const;
    int lookaheadSamples(const VoiceSettings &voice) const;
    // Limiters, duck detector and output history of a bus back to silence (and its routing sink).
    void resetBusDelays(std::size_t bus);

    std::unique_ptr<Phases> phases_;
    std::unique_ptr<Decimator> decimator_;
    std::unique_ptr<routing::RoutingGraph> routing_;
    std::unique_ptr<BusState[]> buses_;
    int sampleRate_;
    float smoothing_;
};

} // namespace parv
