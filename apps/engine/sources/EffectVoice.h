#pragma once

// One sound-effect voice as the runtime prepares it for the audio host.

#include <cstdint>
#include <memory>
#include <vector>

namespace parv::engine {

class EffectStreamReader;

struct EffectVoice {
    std::shared_ptr<const std::vector<float>> pcm;  // interleaved stereo clip, or null with a reader
    std::shared_ptr<EffectStreamReader> reader;     // streamed clip, or null
    std::int64_t position = 0;                      // interleaved sample indices
    std::int64_t start = 0;
    std::int64_t end = 0;
    float gain = 1.0f;
    float monitorSend = 1.0f;
    float liveSend = 1.0f;
    float returnSend = 1.0f;                        // the software render's third bus
    float recordSend = 1.0f;                        // and its optional fourth
    std::int32_t id = -1;                           // effect id 0 to 31
    std::int64_t fadeIn = 0;                        // frames
    std::int64_t fadeOut = 0;
    std::uint64_t routeToken = 0;                   // graph source id; 0 = the effect buses
    bool preview = false;
    bool loop = false;
    bool active = false;
    bool formal = false;                            // not a preview: plays into the session graph
};

} // namespace parv::engine
