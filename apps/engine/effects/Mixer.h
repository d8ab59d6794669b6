#pragma once

// The fixed four-bus mixer: its settings, their normalisation and the latency it reports. Used by one
// thread at a time (the runtime's instance on the main thread, the audio host's on its producer thread);
// configure and the latency queries allocate nothing.

#include "runtime/Settings.h"

#include <array>
#include <cstddef>

struct DenoiseState;

namespace parv {

namespace voice {
struct DuckState;
} // namespace voice

class Mixer
{
public:
    explicit Mixer(int sampleRate = 48000);

    // The last configured settings, clamped into the mixer's ranges.
    Settings settings;

    // Copies next into settings and normalises it there. Never fails: every value is clamped.
    void configure(const Settings &next);
    // Discards all history; the settings stay (the side-chain audition goes off).
    void reset();
    // Sets micMuted without clearing anything; a muted microphone or emergency switches the audition off.
    void setMicrophoneMuted(bool muted);

    // The block that drives bus 0 (monitor), 1 (live), 2 or 3.
    const BusSettings &parameters(std::size_t bus) const;

    int latencyFrames(bool live) const;
    int monitorLatencyFrames() const;
    int sampleRate() const { return sampleRate_; }

    // Clamps a voice chain's settings in place; noise suppression exists only at 48000 Hz.
    static void normalizeVoice(VoiceSettings &voice, int sampleRate);
    // Clamps one bus block (and its voice) in place.
    static void normalizeBus(BusSettings &bus, int sampleRate);

    using DuckState = voice::DuckState;
    // Noise suppression of one frame at 48 kHz, 960 frames late once engaged (DenoiseAdapter.h).
    template <class S>
    static void denoiseAdapterDSP(S &state, const VoiceSettings &settings, float &left, float &right, float k);
    // Runs the model once, the first time in the process, so its global tables exist before audio.
    static void warmDenoiseModel(DenoiseState *state);
    // One frame of the ducking detector; the new gain is left in state.gain (BusDynamics.h).
    static void duckDSP(DuckState &state, bool duckActive, int rmsDetector, float hysteresisDb, float left,
                        float right, bool release, float *meanSquares);

private:
    // What decides a bus's latency: the noise-suppression delay once engaged, the armed true-peak look-ahead.
    struct BusLatency
    {
        bool denoiseEngaged = false;
        bool truePeakActive = false;
        int lookahead = 0; // oversampled samples (4x)
    };

    int busLatency(const BusLatency &bus) const;
    int truePeakPart(const BusLatency &bus) const;
    int lookaheadSamples(const VoiceSettings &voice) const;

    int sampleRate_;
    std::array<BusLatency, 4> buses_{};
};

} // namespace parv
