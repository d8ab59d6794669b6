// Producer thread between blocks (and the control side, read-only, before hand-over): the graph's outputs,
// latencies and meters. Lookups take the first item with the id; nothing here allocates.

#include "graph/MixFinishing.h"
#include "graph/SessionGraphImpl.h"

namespace parv::session {

namespace {

// The position found in config.mixes is used for g.mixes, so both lists must keep the same order
// and length. An unknown id gives null, which each caller must handle.
const SessionGraph::Impl::MixState *findMix(const SessionGraph::Impl &g, std::uint64_t id)
{
    for (std::size_t i = 0; i < g.config.mixes.size(); ++i)
        if (g.config.mixes[i].nodeId == id)
            return &g.mixes[i];
    return nullptr;
}

} // namespace

const Config &SessionGraph::config() const
{
    return d->config;
}

// Points into the graph's own buffer: it must not outlive the graph, and reset overwrites it with
// zeros.
const float *SessionGraph::mixOutput(std::uint64_t mixId) const
{
    const Impl::MixState *mix = findMix(*d, mixId);
    return mix ? mix->buffer.data() : nullptr;
}

// Null means either an unknown mix or a monitor signal currently marked invalid, so a caller can't
// take it as proof that the mix is absent.
const float *SessionGraph::monitorInput(std::uint64_t mixId) const
{
    const Impl::MixState *mix = findMix(*d, mixId);
    return mix && !mix->monitorInvalid ? mix->monitorInput.data() : nullptr;
}

// Takes off the limiter share that preparation added: 664 - 64 = 600.
std::int32_t SessionGraph::monitorInputLatencyFrames(std::uint64_t mixId) const
{
    const Impl::MixState *mix = findMix(*d, mixId);
    return mix ? mix->latency - mixLimiterLatency(*mix) : 0;
}

std::int32_t SessionGraph::mixLatencyFrames(std::uint64_t mixId) const
{
    const Impl::MixState *mix = findMix(*d, mixId);
    return mix ? mix->latency : 0;
}

// The first binding with the id decides; if its mix doesn't exist, the result is null too.
const float *SessionGraph::sinkOutput(std::uint64_t sinkBindingId) const
{
    for (const SinkBinding &binding : d->config.sinkBindings)
        if (binding.nodeId == sinkBindingId)
            return mixOutput(binding.mixId);
    return nullptr;
}

const std::vector<NodeMeter> &SessionGraph::channelMeters() const
{
    return d->channelMeters;
}

const std::vector<NodeMeter> &SessionGraph::sendMeters() const
{
    return d->sendMeters;
}

const std::vector<NodeMeter> &SessionGraph::mixMeters() const
{
    return d->mixMeters;
}

std::uint64_t SessionGraph::allocatedVoiceProcessors() const
{
    return d->allocatedVoiceProcessors;
}

} // namespace parv::session
