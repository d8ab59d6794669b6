#pragma once
// A pure function over a configuration: the graph calls it on the producer thread, the runtime on the main
// thread. It allocates nothing.

#include <array>
#include <cstdint>

namespace parv::session {

struct Config;

// Which nodes carry microphone-derived audio, in configuration order; entries past the counts stay false.
struct PrivacyDependencies {
    std::array<bool, 32> channels{};
    std::array<bool, 160> sends{};
    std::array<bool, 5> mixes{};
};

// Marks channels fed by a microphone source (its `microphone` flag, or its entry in privateSources when
// given, by source index), then channels keyed by a marked channel through a sidechain, the sends of marked
// channels or keyed by one, and the mixes those sends reach, keyed by a marked channel or ducked by one.
// A configuration over the graph's limits marks everything.
PrivacyDependencies privacyDependencies(const Config &config, const std::array<bool, 64> *privateSources);

} // namespace parv::session
