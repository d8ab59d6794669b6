#pragma once

// Producer thread: the effect inspection's capture at a matched stage, called by the node run before and
// after the stage, and the rolling {min, max} histories behind it. Nothing here allocates.

#include "graph/SessionGraphImpl.h"

#include <array>
#include <cstdint>

namespace parv::session {

// True when the inspected effect is the stage itself or its merged partner.
inline bool inspectionMatches(const SessionGraph::Impl &graph, const SessionGraph::Impl::Stage &stage)
{
    const std::uint64_t id = graph.inspectedEffectId;
    return id != 0 && (stage.effect.id == id || stage.partnerEffectId == id);
}

// The record at its initial values (start of every block, a new selection, reset).
void clearInspection(SessionGraph::Impl &graph);
// The rolling histories emptied (a block in which the inspected stage did not run).
void clearInspectionHistory(SessionGraph::Impl &graph);

// Before the stage runs: identity, frames, bypass flag, position (frames the node will have rendered at the
// end of this block), input levels, input history and waveform.
void captureInspectionInput(SessionGraph::Impl &graph, const SessionGraph::Impl::Stage &stage, const float *input,
                            std::uint64_t frames, std::uint64_t position);

// After the stage ran: output levels, history and waveform, latency, tail and the kind's telemetry.
// detectorPeak: a de-esser stage's largest absolute detector output of the block, else null.
void captureInspectionOutput(SessionGraph::Impl &graph, const SessionGraph::Impl::Stage &stage, const float *output,
                             std::uint64_t frames, const std::array<float, 2> *detectorPeak);

// The selection key (an effect id or an instance key) resolved to an effect id: the last stage whose
// instance key equals it, channels then sends then mixes; else the key itself.
std::uint64_t resolveEffectKey(const SessionGraph::Impl &graph, std::uint64_t key);

} // namespace parv::session
