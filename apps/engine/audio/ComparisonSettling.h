#pragma once

// Control thread: how long a comparison's candidate graph needs before its loudness means what it will. A
// fresh graph starts its automatic gains at unity, while the formal graph's have long risen to the voice; the
// comparison measures only once the candidate's have risen as far as they may.

#include <cstdint>

namespace parv::session {
struct Config;
}

namespace parv::engine {

// The frames at `rate` the slowest automatic gain of `config` (channels, sends and mixes) takes to rise from
// unity by its largest boost at its long-term rise rate, at most 10 s; 0 without an automatic gain. Reads the
// modules' parameters: only for a graph that is not rendering.
std::uint64_t automaticGainRiseFrames(const session::Config &config, int rate);

} // namespace parv::engine
