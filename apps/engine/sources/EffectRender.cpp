// Thread of the caller (the main thread in the engine's self tests): no allocation, no lock, no wait.

#include "sources/EffectRender.h"

#include "sources/EffectStreamReader.h"

#include <algorithm>
#include <array>

namespace parv::engine {

namespace {

// Linear fades in whole frames; the frame distances truncate, the ratios divide in float.
float fadeAt(const EffectVoice &v, std::int64_t j)
{
    // Integer division by 2 gives both channels of a frame the same factor. With fadeIn 4, samples
    // 2 and 3 after start are frame 1 and get 0.25, and frame 0 is silent. Where the two fades
    // overlap, the smaller factor wins.
    float f = 1.0f;
    if (v.fadeIn > 0)
        f = std::min(1.0f, float((j - v.start) / 2) / float(v.fadeIn));
    if (v.fadeOut > 0)
        f = std::min(f, float((v.end - 1 - j) / 2) / float(v.fadeOut));
    return f;
}

} // namespace

void renderEffects(EffectVoices &voices, float *monitor, float *live, float *ret, std::size_t frames, float *record)
{
    const std::size_t samples = frames * 2;
    std::fill(monitor, monitor + samples, 0.0f);
    std::fill(live, live + samples, 0.0f);
    std::fill(ret, ret + samples, 0.0f);
    if (record)
        std::fill(record, record + samples, 0.0f);

    std::array<float, kEffectRenderStreamFrames * 2> scratch;
    for (EffectVoice &v : voices) {
        if (!v.active)
            continue;
        if (v.reader) {
            if (frames > kEffectRenderStreamFrames) {
                v.active = false;
                continue;
            }
            // Reading only what is left keeps the stream from being asked for frames past its end.
            // With 500 frames left and 512 wanted, 500 are read, and the loop below ends the voice
            // at k = 1000, before it reaches the unfilled scratch.
            const std::int64_t left = std::max<std::int64_t>(0, v.end - v.position) / 2;
            const std::size_t count = v.loop ? frames : std::min<std::size_t>(frames, std::size_t(left));
            if (count > 0 && !v.reader->read(scratch.data(), count)) {
                v.active = false;
                continue;
            }
        } else if (!v.pcm) {
            v.active = false;
            continue;
        }
        const float *clip = v.pcm ? v.pcm->data() : nullptr;
        for (std::size_t k = 0; k < samples; ++k) {
            std::int64_t j = v.position;
            // The end is tested before a sample is used, so a voice that finishes exactly on the
            // last sample stays active until the next call.
            if (j >= v.end) {
                if (!v.loop) {
                    v.active = false;
                    break;
                }
                j = v.start;
            }
            const float f = fadeAt(v, j);
            // scratch is indexed by output sample because the stream wraps by itself, clip by
            // position in the whole clip. position advances for both, which keeps the fades in
            // step.
            const float sample = v.reader ? scratch[k] : clip[j];
            v.position = j + 1;
            const float x = sample * v.gain * f;
            monitor[k] += v.monitorSend * x;
            live[k] += v.liveSend * x;
            ret[k] += v.returnSend * x;
            if (record)
                record[k] += v.recordSend * x;
        }
    }
}

} // namespace parv::engine
