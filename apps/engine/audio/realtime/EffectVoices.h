#pragma once

// Sound-effect voices of the audio host. Producer thread only: a voice plays from clip memory or a stream
// reader the control side prepared, into buffers the host preallocated; nothing here allocates, locks or
// waits.

#include <cstddef>
#include <cstdint>

namespace parv::engine {

class EffectStreamReader;

namespace private_audio {

// One voice slot as the play command fills it. Positions count interleaved floats, so they stay even.
struct RawEffect {
    const float *samples = nullptr;         // in-memory clip; null when streamed
    EffectStreamReader *stream = nullptr;   // streamed clip; null for an in-memory clip
    std::uint64_t position = 0;             // next sample index
    std::uint64_t start = 0;                // first sample index; a loop restarts here
    std::uint64_t end = 0;                  // one past the last sample index
    std::uint64_t fadeIn = 0, fadeOut = 0;  // frames; 0 = none
    float gain = 1, monitorSend = 1, liveSend = 1;
    std::int32_t effectId = -1;             // 0..31 while playing
    bool preview = false;                   // plays only into the preview bus
    bool loop = false;
    bool active = false;
    bool formal = false;                    // carried for the control side, never read here
    std::uint64_t token = 0;                // retirement token: the clip's registry serial
    std::uint64_t sourceId = 0;             // graph source the voice feeds; 0 = the effect buses

    // The idle record every retirement leaves behind.
    void clear() { *this = RawEffect{}; }
};

// The host's effect buses, each interleaved stereo and at least as long as the block.
struct EffectBuses {
    float *effects = nullptr;
    float *monitorSend = nullptr;
    float *liveSend = nullptr;
    float *preview = nullptr;
};

// Renders one active voice for frames into its voice block (a voice with a source id) or into the buses.
// The block must be zero on entry. Returns false when the voice ended in this block (its end, a failed
// stream read, or nothing to play from): the caller then retires it. Frames after the end stay silent.
bool renderVoice(RawEffect &voice, float *block, const EffectBuses &buses, std::size_t frames);

} // namespace private_audio
} // namespace parv::engine
