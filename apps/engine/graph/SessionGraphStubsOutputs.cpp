// Producer thread (read-only queries also on the control side before hand-over): outputs, meters,
// inspection and audition.

#include "graph/SessionGraphImpl.h"

namespace parv::session {

// Answers read-only queries by handing out references straight into the implementation object
// behind d: the configuration, the three meter lists and the two inspection results. No copy is
// made, so a caller sees later changes and must not keep a reference beyond that object's life.
// The audio queries give a null pointer, the latency and voice counts zero, and the effect
// description its default value, whatever id is passed. Callers therefore have to check an output
// pointer before reading samples.
const Config &SessionGraph::config() const { return d->config; }
const float *SessionGraph::mixOutput(std::uint64_t) const { return nullptr; }
const float *SessionGraph::monitorInput(std::uint64_t) const { return nullptr; }
std::int32_t SessionGraph::monitorInputLatencyFrames(std::uint64_t) const { return 0; }
std::int32_t SessionGraph::mixLatencyFrames(std::uint64_t) const { return 0; }
const float *SessionGraph::sinkOutput(std::uint64_t) const { return nullptr; }
const std::vector<NodeMeter> &SessionGraph::channelMeters() const { return d->channelMeters; }
const std::vector<NodeMeter> &SessionGraph::sendMeters() const { return d->sendMeters; }
const std::vector<NodeMeter> &SessionGraph::mixMeters() const { return d->mixMeters; }
void SessionGraph::inspectEffect(std::uint64_t) {}
const EffectInspection &SessionGraph::inspectedEffect() const { return d->inspection; }
void SessionGraph::inspectDuck(std::uint64_t, std::uint64_t) {}
const DuckInspection &SessionGraph::inspectedDuck() const { return d->duckInspection; }
void SessionGraph::auditionEffect(std::uint64_t, AuditionMode) {}
const float *SessionGraph::auditionOutput() const { return nullptr; }
std::uint32_t SessionGraph::auditionLatencyFrames() const { return 0; }
EffectDescription SessionGraph::describeEffect(std::uint64_t) const { return {}; }
std::uint64_t SessionGraph::allocatedVoiceProcessors() const { return 0; }

} // namespace parv::session
