// Producer thread: the audio host's sound-effect voices. Everything here reads preallocated memory only;
// a voice that ends hands its retirement token back through a ring, never frees anything.

#include "audio/realtime/EffectVoices.h"

#include "audio/realtime/WasapiAudioData.h"
#include "sources/EffectStreamReader.h"

#include <algorithm>

namespace parv::engine::private_audio {

namespace {

// Linear fades in whole frames from the voice's start and towards its end (integer halving of the sample
// distance), so a one-shot fade-out reaches exactly 0 on the last frame.
float envelope(const RawEffect &voice)
{
    float g = 1.0f;
    if (voice.fadeIn > 0)
        g = std::min(1.0f, float((voice.position - voice.start) / 2) / float(voice.fadeIn));
    if (voice.fadeOut > 0)
        g = std::min(g, float((voice.end - voice.position - 1) / 2) / float(voice.fadeOut));
    return g;
}

} // namespace

bool renderVoice(RawEffect &voice, float *block, const EffectBuses &buses, std::size_t frames)
{
    // A voice with nothing to play from, or a loop over an empty range, could only read out of bounds.
    if ((!voice.samples && !voice.stream) || (voice.loop && voice.start >= voice.end))
        return false;
    if (voice.stream) {
        const std::uint64_t left = voice.position < voice.end ? (voice.end - voice.position) / 2 : 0;
        const std::size_t count = voice.loop ? frames : std::size_t(std::min<std::uint64_t>(frames, left));
        if (count > 0 && !voice.stream->read(block, count)) {
            std::fill(block, block + 2 * frames, 0.0f);
            return false;
        }
    }
    for (std::size_t k = 0; k < frames; ++k) {
        if (voice.position >= voice.end) {
            if (!voice.loop) {
                std::fill(block + 2 * k, block + 2 * frames, 0.0f);
                return false;
            }
            voice.position = voice.start;
        }
        const float o = envelope(voice) * voice.gain;
        const float *source = voice.stream ? block + 2 * k : voice.samples + voice.position;
        const float left = o * source[0], right = o * source[1];
        float *frame = block + 2 * k;
        if (voice.preview) {
            buses.preview[2 * k] += left;
            buses.preview[2 * k + 1] += right;
            frame[0] = frame[1] = 0.0f;
        } else if (voice.sourceId != 0) {
            frame[0] = left;
            frame[1] = right;
        } else {
            buses.effects[2 * k] += left;
            buses.effects[2 * k + 1] += right;
            buses.monitorSend[2 * k] += voice.monitorSend * left;
            buses.monitorSend[2 * k + 1] += voice.monitorSend * right;
            buses.liveSend[2 * k] += voice.liveSend * left;
            buses.liveSend[2 * k + 1] += voice.liveSend * right;
            frame[0] = frame[1] = 0.0f;
        }
        voice.position += 2;
    }
    return true;
}

} // namespace parv::engine::private_audio

namespace parv::engine {

void WasapiAudio::Data::renderEffectBlocks(std::uint64_t frames)
{
    const std::size_t samples = 2 * frames;
    for (auto *bus : {&effectMonitorSend, &effectLiveSend, &effectsBus, &previewBus})
        std::fill(bus->begin(), bus->begin() + samples, 0.0f);
    voiceSources.fill(0);
    const private_audio::EffectBuses buses{effectsBus.data(), effectMonitorSend.data(), effectLiveSend.data(),
        previewBus.data()};
    for (std::size_t slot = 0; slot < voices.size(); ++slot) {
        auto &block = voiceBlocks[slot];
        std::fill(block.begin(), block.begin() + samples, 0.0f);
        RawEffect &voice = voices[slot];
        if (!voice.active)
            continue;
        voiceSources[slot] = voice.preview ? 0 : voice.sourceId;
        if (!private_audio::renderVoice(voice, block.data(), buses, frames))
            retire(voice);
    }
}

void WasapiAudio::Data::retire(RawEffect &voice)
{
    // The clip is freed on the main thread once its token comes back; a full ring means the main thread
    // stopped draining, so the host fails rather than lose track of the clip.
    if (voice.token != 0 && !retiredEffects.push(voice.token))
        failBlock(BlockFailure::ControlFault, true);
    voice.clear();
}

} // namespace parv::engine
