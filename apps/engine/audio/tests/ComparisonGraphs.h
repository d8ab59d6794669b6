#pragma once

// The smallest session graphs a loudness comparison can be made of: source 1 through channel 10 and send 30
// into one mix at the given gain.

#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include <gtest/gtest.h>

#include <memory>

namespace parv::testing {

inline std::unique_ptr<session::SessionGraph> comparisonGraph(std::uint64_t mixId = 20, float mixGain = 1.0f)
{
    session::Config config;
    config.sources.push_back({1, false});
    config.channels.push_back({.nodeId = 10, .sourceIds = {1}});
    session::Mix mix;
    mix.nodeId = mixId;
    mix.linearGain = mixGain;
    mix.protectionEnabled = false;
    config.mixes.push_back(mix);
    config.sends.push_back({.nodeId = 30, .channelId = 10, .mixId = mixId});
    session::Error error{};
    auto graph = session::SessionGraph::prepare(config, 48000, 1024, &error);
    EXPECT_TRUE(graph);
    return graph;
}

} // namespace parv::testing
