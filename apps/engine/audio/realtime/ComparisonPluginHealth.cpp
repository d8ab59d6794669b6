// Producer thread: judging a compared plug-in from its snapshot. No allocation, no lock.

#include "audio/realtime/ComparisonPluginHealth.h"

namespace parv::engine::private_audio {

namespace {

// Statuses outside these four pass here, but the caller also requires the separate fault status to
// be Ready.
bool brokenStatus(plugins::PluginStatus status)
{
    using plugins::PluginStatus;
    return status == PluginStatus::Crashed || status == PluginStatus::ProtocolError
           || status == PluginStatus::ProcessingError || status == PluginStatus::DeadlineOverload;
}

} // namespace

PluginHealthVerdict judgePluginHealth(const plugins::IsolatedPlugin &plugin, plugins::PluginSnapshot &recorded)
{
    const plugins::PluginSnapshot now = plugin.snapshot();
    // A moved latency fails outright instead of counting as a change, because the comparison's
    // warm-up length rests on latencies stored with it. The recorded snapshot stays untouched on
    // this path.
    if (plugin.renderState(-1) != plugins::kRenderOk || now.streamGeneration != recorded.streamGeneration
        || now.pluginLatencyFrames != recorded.pluginLatencyFrames
        || now.transportLatencyFrames != recorded.transportLatencyFrames
        || now.faultStatus != plugins::PluginStatus::Ready || brokenStatus(now.status))
        return PluginHealthVerdict::Failed;
    // Restart flags count as a change for as long as they are nonzero, whatever was recorded.
    const bool changed = now.restartFlags != 0 || now.parameterRevision != recorded.parameterRevision
                         || now.tailFrames != recorded.tailFrames;
    // Moving the baseline reports a revision step from 4 to 5 once; the next block compares 5 with
    // 5.
    recorded = now;
    return changed ? PluginHealthVerdict::Changed : PluginHealthVerdict::Steady;
}

} // namespace parv::engine::private_audio
