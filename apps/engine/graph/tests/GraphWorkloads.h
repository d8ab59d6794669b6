#pragma once

// Session configurations shared by the real-time test and the graph benchmark.

#include "session/SessionConfig.h"

#include <cstdint>

namespace parv::session::workload {

inline Effect builtin(EffectType type, std::uint64_t id)
{
    Effect effect;
    effect.id = id;
    effect.type = type;
    return effect;
}

// 64 sources, 32 channels with a compressor (every fourth also soft-clipped), 160 sends, 5 mixes with LSP
// true-peak protection and loudness meters, one voice-only duck.
inline Config capacityConfig()
{
    Config config;
    config.meterLoudness = true;
    for (std::uint64_t s = 0; s < 64; ++s)
        config.sources.push_back({1 + s, s == 0});
    for (std::uint64_t c = 0; c < 32; ++c) {
        Channel channel;
        channel.nodeId = 101 + c;
        channel.sourceIds = {1 + 2 * c, 2 + 2 * c};
        channel.effects.push_back(builtin(EffectType::Compressor, 1001 + 2 * c));
        if (c % 4 == 0)
            channel.effects.push_back(builtin(EffectType::SoftClip, 1002 + 2 * c));
        config.channels.push_back(channel);
    }
    for (std::uint64_t m = 0; m < 5; ++m) {
        Mix mix;
        mix.nodeId = 401 + m;
        mix.protectionEnabled = true;
        mix.truePeak = true;
        mix.openSourceDynamics = true;
        config.mixes.push_back(mix);
    }
    config.mixes[0].duckSettings.enabled = true;
    config.mixes[0].duckSettings.onlyVoice = true;
    config.mixes[0].duckSettings.triggerChannelId = 101;
    for (std::uint64_t s = 0; s < 160; ++s) {
        Send send;
        send.nodeId = 201 + s;
        send.channelId = 101 + s % 32;
        send.mixId = 401 + s / 32;
        send.duckTarget = s / 32 == 0 && s % 32 != 0;
        config.sends.push_back(send);
    }
    return config;
}

} // namespace parv::session::workload
