/*
 * Builds session configurations piece by piece and turns them into prepared graphs. The effect
 * helpers make the chains, ConfigBuilder appends nodes to one Config, and prepared passes the
 * result to SessionGraph::prepare. Ids and links are not checked here, so a wrong one goes through
 * to preparation.
 */
#pragma once

// Small configurations for graph tests: sources, channels, sends and mixes by id, effects by kind.

#include "graph/SessionGraphImpl.h"
#include "session/SessionConfig.h"

#include <parv/testing/ScriptedProcessor.h>

#include <gtest/gtest.h>

#include <memory>

namespace parv::testing {

inline session::Effect effectOf(std::uint64_t id, session::EffectType type, bool bypass = false)
{
    session::Effect e;
    e.id = id;
    e.type = type;
    e.bypass = bypass;
    return e;
}

// A native-module effect whose module delays by latency frames.
inline session::Effect nativeEffect(std::uint64_t id, std::uint32_t latency, bool bypass = false,
                                    std::uint32_t tail = 0, bool tailInfinite = false, int rate = 48000)
{
    // Latency and tail go into the script, not into the Effect, whose own latencyFrames keeps its
    // default.
    auto script = std::make_shared<ProcessorScript>();
    script->latencyFrames = latency;
    script->tailFrames = tail;
    script->tailInfinite = tailInfinite;
    session::Effect e = effectOf(id, session::EffectType::NativeModule, bypass);
    e.native = scriptedModule(script, {rate, 2, 1024});
    return e;
}

struct ConfigBuilder {
    session::Config config;

    ConfigBuilder &source(std::uint64_t id, bool microphone = false)
    {
        config.sources.push_back({id, microphone});
        return *this;
    }
    // The reference points into a vector, so the next channel() call may leave it dangling; use it
    // at once. The same holds for send() and mix().
    session::Channel &channel(std::uint64_t id, std::vector<std::uint64_t> sources = {})
    {
        config.channels.emplace_back();
        config.channels.back().nodeId = id;
        config.channels.back().sourceIds = std::move(sources);
        return config.channels.back();
    }
    // Only ids are stored, so the channel and mix may be added later, as long as they exist before
    // preparation.
    session::Send &send(std::uint64_t id, std::uint64_t channel, std::uint64_t mix)
    {
        config.sends.emplace_back();
        config.sends.back().nodeId = id;
        config.sends.back().channelId = channel;
        config.sends.back().mixId = mix;
        return config.sends.back();
    }
    session::Mix &mix(std::uint64_t id)
    {
        config.mixes.emplace_back();
        config.mixes.back().nodeId = id;
        // Tests that need output protection must switch it on themselves.
        config.mixes.back().protectionEnabled = false;
        return config.mixes.back();
    }
};

// One channel (id 10, source 1) with the given chain, sent (id 30) into one mix (id 20).
inline session::Config chainConfig(std::vector<session::Effect> effects)
{
    ConfigBuilder b;
    b.source(1);
    b.channel(10, {1}).effects = std::move(effects);
    b.mix(20);
    b.send(30, 10, 20);
    return b.config;
}

inline std::unique_ptr<session::SessionGraph> prepared(const session::Config &config, int rate = 48000,
                                                       std::size_t frames = 256)
{
    session::Error error = session::Error::Ok;
    auto graph = session::SessionGraph::prepare(config, rate, frames, &error);
    // A failure is recorded but the null graph is still returned, so callers must assert on it
    // before use.
    EXPECT_TRUE(graph) << "preparation failed with code " << int(error);
    return graph;
}

} // namespace parv::testing
