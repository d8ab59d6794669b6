#pragma once

#include <cstdint>

namespace parv::session {

// The numeric kind of an effect record; the graph builds one stage per value.
enum class EffectType : std::int32_t {
    Voice = 0,
    Gain = 1,
    Expander = 2,
    Equalizer = 3,
    Compressor = 4,
    Deesser = 5,
    Reverb = 6,
    Stereo = 7,
    SoftClip = 8,
    AdaptiveEq = 9,
    Transform = 10,
    Pitch = 11,
    Denoise = 12,
    Resonance = 13,
    Vst3 = 14,
    NativeModule = 15,
    VoiceChanger = 16,
};

} // namespace parv::session
