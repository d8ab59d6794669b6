// Producer thread: monitor shaping of the block render. Plain loops over preallocated blocks.

#include "audio/realtime/MonitorShaping.h"

#include "session/SessionConfig.h"

#include <algorithm>

namespace parv::engine::private_audio {

// Shapes interleaved stereo blocks in place with gains that move frame by frame, and answers
// whether a source reaches a mix. The caller owns the progress values (done, level, applied) and
// must pass the same ones for each block, or a ramp would jump at the block edge. The audibility
// query keeps no state and only reads the configuration.
bool crossfadeHandover(const float *old, float *monitor, std::size_t frames, std::uint64_t &done)
{
    for (std::size_t k = 0; k < frames; ++k) {
        // Counting before use makes the first frame 1/240 new, not 0. With blocks of 128, the
        // first ends at 128/240; the second reaches 240 at its 112th frame and stays there.
        done = std::min(done + 1, HandoverFrames);
        const float v = float(done) / float(HandoverFrames);
        monitor[2 * k] = old[2 * k] * (1.0f - v) + monitor[2 * k] * v;
        monitor[2 * k + 1] = old[2 * k + 1] * (1.0f - v) + monitor[2 * k + 1] * v;
    }
    return done >= HandoverFrames;
}

void fadeMonitor(float &level, bool up, float *monitor, float *preview, const float *side, std::size_t frames)
{
    for (std::size_t k = 0; k < frames; ++k) {
        // The clamp makes the level settle on exactly 0 or 1 despite rounding in the steps.
        level = std::clamp(level + (up ? FadeStep : -FadeStep), 0.0f, 1.0f);
        for (std::size_t c = 2 * k; c < 2 * k + 2; ++c) {
            if (monitor)
                monitor[c] = level * (side ? side[c] : monitor[c]);
            if (preview)
                preview[c] *= level;
        }
    }
}

void applyPreviewGain(float &applied, float target, float *monitor, std::size_t frames)
{
    if (target == 0.0f) {
        // Zeroing the applied gain makes the next nonzero target ramp up from silence.
        applied = 0.0f;
        std::fill(monitor, monitor + 2 * frames, 0.0f);
        return;
    }
    if (target == 1.0f && applied == 1.0f)
        return;
    for (std::size_t k = 0; k < frames; ++k) {
        // The last step is just the remaining difference, so the gain does not overshoot. From 0.5
        // to 1 takes about 120 frames.
        applied += std::clamp(target - applied, -PreviewGainStep, PreviewGainStep);
        monitor[2 * k] *= applied;
        monitor[2 * k + 1] *= applied;
    }
}

bool sourceAudibleInMix(const session::Config &config, std::uint64_t sourceId, std::uint64_t mixId)
{
    if (sourceId == 0 || mixId == 0)
        return false;
    const auto mix = std::find_if(config.mixes.begin(), config.mixes.end(),
        [&](const session::Mix &m) { return m.nodeId == mixId; });
    // Written as a negated comparison so that a NaN gain counts as silent, like zero or a negative
    // one.
    if (mix == config.mixes.end() || mix->muted || !(mix->linearGain > 0.0f))
        return false;
    for (const session::Channel &channel : config.channels) {
        if (channel.muted || !(channel.linearGain > 0.0f)
            || std::find(channel.sourceIds.begin(), channel.sourceIds.end(), sourceId) == channel.sourceIds.end())
            continue;
        // One open send is enough; a muted one does not end the search.
        for (const session::Send &send : config.sends)
            if (send.channelId == channel.nodeId && send.mixId == mixId && !send.muted && send.linearGain > 0.0f)
                return true;
    }
    return false;
}

} // namespace parv::engine::private_audio
