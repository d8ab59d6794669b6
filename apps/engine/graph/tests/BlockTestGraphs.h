#pragma once

// Small session configurations and block helpers for the block-processing tests.

#include "graph/SessionGraph.h"
#include "graph/SessionGraphImpl.h"
#include "session/SessionConfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace parv::session::blocktest {

inline Effect effectOf(EffectType type, std::uint64_t id, bool bypass = false)
{
    Effect effect;
    effect.id = id;
    effect.type = type;
    effect.bypass = bypass;
    return effect;
}

// Sources 1.., channels 101.. (channel i listens to source i+1), mixes 301.., sends 201.. from every channel
// into mix 301; mixes unprotected so their output is the plain sum of their sends.
inline Config routes(std::size_t channelCount, std::size_t mixCount = 1)
{
    Config config;
    config.meterLoudness = false;
    for (std::size_t i = 0; i < channelCount; ++i) {
        config.sources.push_back({1 + i, false});
        Channel channel;
        channel.nodeId = 101 + i;
        channel.sourceIds = {1 + i};
        config.channels.push_back(channel);
    }
    for (std::size_t m = 0; m < mixCount; ++m) {
        Mix mix;
        mix.nodeId = 301 + m;
        mix.protectionEnabled = false;
        mix.truePeak = false;
        mix.openSourceDynamics = false;
        config.mixes.push_back(mix);
    }
    for (std::size_t i = 0; i < channelCount; ++i) {
        Send send;
        send.nodeId = 201 + i;
        send.channelId = 101 + i;
        send.mixId = 301;
        config.sends.push_back(send);
    }
    return config;
}

inline std::unique_ptr<SessionGraph> build(const Config &config, int rate = 48000, std::size_t maxFrames = 256)
{
    Error error = Error::Ok;
    std::unique_ptr<SessionGraph> graph = SessionGraph::prepare(config, rate, maxFrames, &error);
    EXPECT_TRUE(graph) << "error " << int(error);
    return graph;
}

// Interleaved stereo with the same value on both sides.
inline std::vector<float> constant(std::size_t frames, float value) { return std::vector<float>(2 * frames, value); }

inline std::vector<float> impulse(std::size_t frames, std::size_t at = 0, float value = 1.0f)
{
    std::vector<float> x(2 * frames, 0.0f);
    x[2 * at] = x[2 * at + 1] = value;
    return x;
}

inline const std::vector<float> &mixBuffer(SessionGraph &graph, std::size_t mix = 0)
{
    return graph.impl().mixes[mix].buffer;
}

// Runs one block with every source fed the same samples (null: no blocks at all).
inline bool runBlock(SessionGraph &graph, const float *samples, std::size_t frames, SafetyState safety = {})
{
    std::vector<SourceBlock> blocks;
    if (samples != nullptr)
        for (const Source &source : graph.config().sources)
            blocks.push_back({source.nodeId, samples, false});
    return graph.process(blocks.data(), blocks.size(), frames, safety, nullptr);
}

} // namespace parv::session::blocktest
