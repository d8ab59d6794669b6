#pragma once

// Producer thread: the per-frame shaping of the local monitor output (hand-over crossfade, audition and
// comparison fades, the preview gain ramp) and the copy-exposure query of the routing stage. Pure
// functions over caller-owned buffers; nothing allocates, locks or waits.

#include <cstddef>
#include <cstdint>

namespace parv::session {
struct Config;
}

namespace parv::engine::private_audio {

// Frames of the monitor crossfade when the previewed mix changes, and of an audition or comparison fade.
constexpr std::uint64_t HandoverFrames = 240;
constexpr float FadeStep = 1.0f / 384.0f;
constexpr float PreviewGainStep = 1.0f / 240.0f;

// monitor = old × (1 − v) + monitor × v with v = min(j, 240) / 240 and j counting frames from the start of
// the hand-over (carried in done between blocks). True once the crossfade is complete.
bool crossfadeHandover(const float *old, float *monitor, std::size_t frames, std::uint64_t &done);

// Moves level by one fade step a frame towards 1 (up) or 0, and scales each given buffer's frame by it
// (either may be null). A side buffer, when given, replaces monitor by level × side instead.
void fadeMonitor(float &level, bool up, float *monitor, float *preview, const float *side, std::size_t frames);

// The preview (monitor) gain: a target of exactly 0 silences at once; applied and target both exactly 1
// leave the monitor untouched; otherwise the applied gain moves by at most 1/240 a frame and scales it.
void applyPreviewGain(float &applied, float target, float *monitor, std::size_t frames);

// Whether the source is audible in the mix by the configuration's gains and mutes: the mix has gain and is
// not muted, and some channel with gain, not muted and taking the source sends to it through a send with
// gain that is not muted.
bool sourceAudibleInMix(const session::Config &config, std::uint64_t sourceId, std::uint64_t mixId);

} // namespace parv::engine::private_audio
