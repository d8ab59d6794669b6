#pragma once

// Producer thread: the fixed equipment at the end of every mix (ducker, reset on request, monitor tap,
// protection limiter, output safety, loudness). Called by the block from SessionGraph::process; nothing
// here allocates, locks or waits.

#include "graph/SessionGraphImpl.h"

#include <cstdint>

namespace parv {
struct AnalysisBlock;
}

namespace parv::session {

// Frames the mix's limiter delays it: the LSP unit's latency, else the true-peak look-ahead plus its filter,
// else 0.
std::int32_t mixLimiterLatency(const SessionGraph::Impl::MixState &mix);

// Ducking pass, every mix in order (muted ones too): clears the mix node for the block and fills its
// duckGain curve and the duck inspection. False when an LSP ducker refuses the block.
bool duckMixes(SessionGraph::Impl &graph, std::uint64_t frames, SafetyState safety);

// Finishing pass after all sends were summed: reset on request, the mix chain, the monitor tap, the
// limiter, output safety and the limiter meters. False when an LSP limiter refuses the block.
bool finishMixes(SessionGraph::Impl &graph, std::uint64_t frames, AnalysisBlock *analysis);

// Loudness pass, every mix in order (muted ones too).
void meterMixLoudness(SessionGraph::Impl &graph, std::uint64_t frames);

} // namespace parv::session
