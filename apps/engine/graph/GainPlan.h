#pragma once
// prepareGains runs on the control side; the plan is a fixed-size value that crosses the command ring to
// the producer thread, where SessionGraph::updateGains applies it between blocks.

#include <array>
#include <cstdint>

namespace parv::session {

struct Config;

struct GainEntry {
    std::uint64_t id = 0;
    float gain = 0.0f; // linear
    bool muted = false;
};

// Levels and mutes of every node, in configuration order; entries beyond the counts are never read.
struct GainPlan {
    std::array<GainEntry, 32> channels;
    std::array<GainEntry, 160> sends;
    std::array<GainEntry, 5> mixes;
    std::uint64_t channelCount = 0;
    std::uint64_t sendCount = 0;
    std::uint64_t mixCount = 0;
};

// +0.0 or -0.0, or finite, positive and at most 8.0 (about +18 dB).
constexpr bool validGain(float gain)
{
    return gain == 0.0f || (gain > 0.0f && gain <= 8.0f);
}

// Fills the plan from the configuration's channels, sends and mixes. False (the plan partly written) when
// a list is over its capacity, an id is 0 or a gain is not valid.
bool prepareGains(const Config &config, GainPlan &plan);

} // namespace parv::session
