#pragma once

// A voice chain as the tests start it: cleared for 48 kHz and snapped to its settings, with the glide
// smoothing the graph uses at that rate.

#include "effects/Mixer.h"
#include "effects/VoiceState.h"

#include <memory>

namespace parv::voicetest {

inline constexpr float kSmoothing = 0.0026008f;

inline std::unique_ptr<voice::VoiceState> chain(const VoiceSettings &v)
{
    auto s = std::make_unique<voice::VoiceState>();
    Mixer::clearVoiceDSP(*s, v, 48000);
    voice::snapVoice(*s, v);
    return s;
}

} // namespace parv::voicetest
