// Producer thread: a send's latency-compensation delay line. The settled path is a plain delay; the
// per-frame weights run only while a crossfade, a two-stage ramp or a tap fade is in progress.

#include "graph/SendDelay.h"

#include "graph/BlockLevels.h"

#include <algorithm>

namespace parv::session {

namespace {

using Send_ = SessionGraph::Impl::SendState;

// Value index of the frame d frames back, the current frame having been written at delayWrite.
inline std::uint64_t tapIndex(const Send_ &send, std::uint64_t frames, std::int64_t delay)
{
    const std::uint64_t d = std::uint64_t(std::clamp<std::int64_t>(delay, 0, std::int64_t(frames) - 1));
    const std::uint64_t frame = send.delayWrite / 2 + frames - d; // below 2 x frames
    return 2 * (frame >= frames ? frame - frames : frame);
}

inline float smoothstep(float t) { return (3.0f - 2.0f * t) * t * t; }

// What the caller does to the taps once the frame is read: nothing, move both to the target, or end a
// ramp's first stage (its last frame still reads the taps it faded between).
enum class FrameEnd { None, Settle, FirstStage };

// The weight of the current tap for one frame.
float frameWeight(Send_ &send, std::int32_t fadeFrames, FrameEnd &end)
{
    end = FrameEnd::None;
    if (send.fadeMode) {
        bool endTest = true;
        float w;
        if (send.fadeHold > 0) {
            --send.fadeHold;
            w = send.fadeLevel;
            endTest = send.fadeHold == 0;
        } else {
            if (!send.fadeActive) {
                w = send.fadeTo ? 1.0f : 0.0f;
            } else if (send.fadePosition == 0) {
                send.fadePosition = 1;
                w = send.fadeFrom ? 1.0f : 0.0f;
            } else if (send.fadePosition < std::uint32_t(fadeFrames)) {
                w = fadeLevel(send.fadeFrom, send.fadeTo, send.fadePosition++, std::uint64_t(fadeFrames));
            } else {
                w = send.fadeTo ? 1.0f : 0.0f;
                send.fadeActive = false;
                if (send.fadeNext != send.fadeTo) {
                    send.fadeFrom = send.fadeTo;
                    send.fadeTo = send.fadeNext;
                    send.fadePosition = 1;
                    send.fadeActive = true;
                }
            }
            send.fadeLevel = w;
        }
        send.previousDelay = std::int64_t(send.fadeDelays[0]);
        send.currentDelay = std::int64_t(send.fadeDelays[1]);
        if (endTest && !send.fadeActive) {
            send.fadeMode = false;
            end = FrameEnd::Settle;
        }
        return w;
    }
    if (send.rampActive) {
        if (send.rampFirstStage) {
            const float t = float(send.rampFirstPosition) / float(fadeFrames);
            ++send.rampFirstPosition;
            if (send.rampWait > 0)
                --send.rampWait;
            if (send.rampFirstPosition > std::uint64_t(fadeFrames))
                end = FrameEnd::FirstStage;
            return smoothstep(t);
        }
        if (send.rampWait > 0) {
            --send.rampWait;
            return 0.0f;
        }
        const float t = float(send.rampPosition) / float(fadeFrames);
        ++send.rampPosition;
        if (send.rampPosition > std::uint64_t(fadeFrames)) {
            send.rampActive = false;
            send.fadeMode = false;
            end = FrameEnd::Settle;
        }
        return smoothstep(t);
    }
    if (send.crossfadeRemaining > 0) {
        const float w = float(fadeFrames + 1 - send.crossfadeRemaining) / float(fadeFrames);
        if (--send.crossfadeRemaining == 0)
            send.previousDelay = send.currentDelay;
        return w;
    }
    if (send.currentDelay != send.targetDelay && send.historyFrames >= std::uint64_t(send.targetDelay)) {
        send.previousDelay = send.currentDelay;
        send.currentDelay = send.targetDelay;
        send.crossfadeRemaining = fadeFrames - 1;
        if (send.crossfadeRemaining == 0)
            send.previousDelay = send.currentDelay;
        return 1.0f / float(fadeFrames);
    }
    return 1.0f;
}

// Reads n frames of the delayed signal into x, scaled by the send's gain (gains per frame where ducked,
// else fixed), and adds them to the mix: one multiply and one add per value, as the frame form does.
inline void readRun(const float *__restrict from, float *__restrict x, float *__restrict out,
                    const float *__restrict gains, float fixed, std::uint64_t n)
{
    if (gains) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const float g = gains[i];
            x[2 * i] = from[2 * i] * g;
            x[2 * i + 1] = from[2 * i + 1] * g;
            out[2 * i] += x[2 * i];
            out[2 * i + 1] += x[2 * i + 1];
        }
        return;
    }
    for (std::uint64_t i = 0; i < 2 * n; ++i) {
        x[i] = from[i] * fixed;
        out[i] += x[i];
    }
}

// Frames of a run that its own tap leads, read and then written at a time.
constexpr std::uint64_t kOverlapChunk = 64;

} // namespace

void runSendDelay(SessionGraph::Impl::SendState &send, SessionGraph::Impl::MixState &mix, const Send &config,
                  std::uint64_t frames, std::int32_t sampleRate)
{
    float *x = send.buffer.data();
    float *out = mix.buffer.data();
    const float *duck = mix.duckGain.data();
    const bool ducked = config.duckTarget;
    const bool silent = config.linearGain == 0.0f;
    const std::uint64_t lineFrames = send.delayLine.size() / 2;

    const float *gains = silent || !ducked ? nullptr : duck;
    const float fixed = silent ? 0.0f : 1.0f;
    if (lineFrames == 0) {
        if (gains) {
            for (std::uint64_t f = 0; f < frames; ++f) {
                x[2 * f] *= gains[f];
                x[2 * f + 1] *= gains[f];
            }
        } else {
            for (std::uint64_t i = 0; i < 2 * frames; ++i)
                x[i] *= fixed;
        }
        for (std::uint64_t i = 0; i < 2 * frames; ++i)
            out[i] += x[i];
        return;
    }

    float *line = send.delayLine.data();
    const std::uint64_t lineValues = 2 * lineFrames;
    const bool settled = !send.fadeMode && !send.rampActive && send.crossfadeRemaining == 0 &&
                         send.currentDelay == send.targetDelay && send.previousDelay == send.targetDelay;
    if (settled) {
        // Runs in which neither the write nor the tap wraps. Where the tap trails the write, or the two never
        // meet, the run is written whole, then read whole; where it leads, each frame reads a slot written
        // later in the run, so the run is read first. Either way every frame reads what it read before.
        const std::uint64_t d =
            std::uint64_t(std::clamp<std::int64_t>(send.currentDelay, 0, std::int64_t(lineFrames) - 1));
        for (std::uint64_t f = 0; f < frames;) {
            const std::uint64_t write = send.delayWrite / 2;
            const std::uint64_t tap = write >= d ? write - d : write + lineFrames - d;
            const std::uint64_t n = std::min({frames - f, lineFrames - write, lineFrames - tap});
            float *into = line + 2 * write;
            const float *from = line + 2 * tap;
            if (tap <= write || tap - write >= n) {
                std::copy_n(x + 2 * f, 2 * n, into);
                readRun(from, x + 2 * f, out + 2 * f, gains ? gains + f : nullptr, fixed, n);
            } else {
                // The tap leads the write, so each frame reads a slot the run overwrites only later: each
                // chunk is read before it is written, its input kept aside.
                for (std::uint64_t i = 0; i < n;) {
                    const std::uint64_t m = std::min(n - i, kOverlapChunk);
                    float input[2 * kOverlapChunk];
                    std::copy_n(x + 2 * (f + i), 2 * m, input);
                    readRun(from + 2 * i, x + 2 * (f + i), out + 2 * (f + i), gains ? gains + f + i : nullptr,
                            fixed, m);
                    std::copy_n(input, 2 * m, into + 2 * i);
                    i += m;
                }
            }
            f += n;
            send.delayWrite = write + n == lineFrames ? 0 : 2 * (write + n);
        }
        send.historyFrames = std::min(lineFrames - 1, send.historyFrames + frames);
        return;
    }

    const std::int32_t fadeFrames = sendFadeFrames(sampleRate);
    for (std::uint64_t f = 0; f < frames; ++f) {
        FrameEnd end = FrameEnd::None;
        const float w = frameWeight(send, fadeFrames, end);
        line[send.delayWrite] = x[2 * f];
        line[send.delayWrite + 1] = x[2 * f + 1];
        const std::uint64_t a = tapIndex(send, lineFrames, send.previousDelay);
        const std::uint64_t b = tapIndex(send, lineFrames, send.currentDelay);
        const float g = silent ? 0.0f : ducked ? duck[f] : 1.0f;
        for (int side = 0; side < 2; ++side) {
            const float y = line[a + side] + (line[b + side] - line[a + side]) * w;
            x[2 * f + side] = y * g;
            out[2 * f + side] += x[2 * f + side];
        }
        if (end == FrameEnd::Settle) {
            send.previousDelay = send.currentDelay = send.targetDelay;
        } else if (end == FrameEnd::FirstStage) {
            send.rampFirstStage = false;
            send.previousDelay = send.currentDelay;
            send.currentDelay = send.targetDelay;
        }
        send.delayWrite = send.delayWrite + 2 == lineValues ? 0 : send.delayWrite + 2;
        send.historyFrames = std::min(lineFrames - 1, send.historyFrames + 1);
    }
}

} // namespace parv::session
