#pragma once

// Control thread: how long a comparison's candidate graph needs before its loudness means what it will. A
// fresh graph starts its automatic gains at unity, while the formal graph's have long risen to the voice; the
// comparison measures only once the candidate's have moved as far as they may.

#include <cstdint>

namespace parv::session {
struct Config;
}

namespace parv::engine {

// The frames at `rate` the slowest automatic gain of `config` (channels, sends and mixes) takes to settle from
// unity: to rise by its largest boost at its long-term rise rate, or to fall from a full-scale voice to its
// level at its long-term fall rate, whichever is longer, at most 10 s; 0 without an automatic gain. Reads the
// modules' parameters: only for a graph that is not rendering.
std::uint64_t automaticGainSettleFrames(const session::Config &config, int rate);

} // namespace parv::engine
