#pragma once

// An output endpoint state as a 48 kHz four-channel Float32 device would configure it, with two stereo lanes
// (channels 0-1 and 2-3), armed under a live gate token of its run-safety word.

#include "audio/CoreAudioEndpoint.h"

#include <cstdint>
#include <optional>

namespace parv::testing {

inline bool armTwoLaneOutput(engine::private_audio::coreaudio::EndpointState &state, audio::RunSafety &safety,
    std::uint32_t periodFrames)
{
    using namespace engine::private_audio::coreaudio;
    const std::uint32_t token = safety.issue(0, true, std::nullopt, false).gateToken;
    Layout layout;
    layout.sampleRate = 48000;
    layout.bytesPerSample = 4;
    layout.bitsPerSample = 32;
    layout.bufferCount = 1;
    layout.channels[0] = 4;
    layout.maxFrames = 512;
    layout.periodFrames = periodFrames;
    if (!state.configure(layout, false, {{0, 1}, {2, 3}}))
        return false;
    state.resourceSafety.state.store(token * 256 + 1); // active and clean under the live token
    return state.armed();
}

} // namespace parv::testing
