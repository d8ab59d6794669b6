#pragma once
// A pure query over a configuration, safe on any thread; the audio host asks it on its producer thread.

#include <cstdint>

namespace parv::session {
struct Config;
}

namespace parv::engine {

// Whether the source is audible, by routing, gains and mutes, at a preview point: the mix, or the output
// of the effect when effectId is not 0 (an effect in a mix's chain makes that mix the point).
bool copiedSourceReachesPreview(const session::Config &config, std::uint64_t sourceId, std::uint64_t mixId,
    std::uint64_t effectId);

} // namespace parv::engine
