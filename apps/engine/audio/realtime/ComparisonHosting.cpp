// Producer thread: renders an installed loudness comparison beside the formal graph. The candidate graph
// renders this block's sources too; each side's monitor mix goes through its own monitor stage, is scaled
// by the monitor gain and is fed to the loudness comparison. No allocation, no lock: every buffer belongs to
// the prepared comparison. Any condition that no longer holds ends the comparison, never the block.

#include "audio/realtime/ComparisonPluginHealth.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/WasapiAudioData.h"
#include "graph/SessionGraph.h"

#include <algorithm>

namespace parv::engine::private_audio {

namespace {

// The formal graph, the plans and the monitor route are still the ones the comparison was made for, and
// nothing silences or redirects the monitor.
template <class Host>
bool monitorStillCompared(Host &host, const PreparedComparison &c)
{
    // Relaxed: the producer itself publishes these serials; it reads back its own stores.
    if (!host.graph || host.graphIdentity != c.formalEpoch || !host.currentOutputPlan
        || host.currentOutputSerial.load(std::memory_order_relaxed) != c.outputPlanSerial
        || host.currentInputSerial.load(std::memory_order_relaxed) != c.inputPlanSerial)
        return false;
    const auto &routes = host.currentOutputPlan->routes;
    if (c.monitorRouteIndex >= routes.size())
        return false;
    const OutputRoute &route = routes[c.monitorRouteIndex];
    // Acquire: the path's device was set up before it was marked started.
    if (!route.monitor || route.mixId != c.monitorMixId || !route.path || route.path != c.monitorPath
        || !route.path->started.load(std::memory_order_acquire))
        return false;
    // Relaxed: a single flag owned by the runtime, read once per block.
    if (host.sharedEmergency->load(std::memory_order_relaxed) || !host.mixer)
        return false;
    const parv::Settings &settings = host.mixer->settings;
    if (settings.micMuted || settings.emergency || settings.previewLive)
        return false;
    const bool audition = host.currentAuditionEffect != 0 || host.requestedAuditionEffect != 0
                          || host.currentAuditionMode != parv::session::AuditionMode::Off
                          || host.requestedAuditionMode != parv::session::AuditionMode::Off;
    // Relaxed: the target is one word written by the control side; a change is seen a block later at most.
    return c.previewGain == host.previewGainTarget.load(std::memory_order_relaxed) && !audition
           && host.auditionFade == 1.0f;
}

// One side's monitor render, scaled by the monitor gain the comparison was made with.
bool renderSide(MonitorStage &stage, const float *mix, float *out, std::uint64_t frames, std::uint64_t mixId,
                float gain)
{
    if (!mix || !stage.process(mix, nullptr, out, frames, mixId, 0, parv::session::SafetyState{}, nullptr))
        return false;
    for (std::uint64_t i = 0; i < 2 * frames; ++i)
        out[i] *= gain;
    return true;
}

} // namespace

// Always true: a comparison that cannot go on is detached (and retired), the block itself renders on.
template <class Host>
bool SessionAudioHost::compare(Host &host, const parv::session::SourceBlock *blocks, std::uint64_t count,
                               std::uint64_t frames)
{
    PreparedComparison *c = host.installedComparison;
    if (!c)
        return true;
    const auto end = [&host] {
        host.detachComparison(true);
        return true;
    };
    if (frames > c->sideA.size() / 2 || !monitorStillCompared(host, *c))
        return end();
    if (!c->candidate->process(blocks, count, frames, parv::session::SafetyState{}, nullptr))
        return end();

    bool changed = false;
    for (auto &health : c->pluginHealth) {
        const PluginHealthVerdict verdict = judgePluginHealth(*health.instance, health.snapshot);
        if (verdict == PluginHealthVerdict::Failed)
            return end();
        changed = changed || verdict == PluginHealthVerdict::Changed;
    }

    const bool formalIsA = c->side == parv::LoudnessComparison::Side::A;
    const parv::session::SessionGraph &graphA = formalIsA ? *host.graph : *c->candidate;
    const parv::session::SessionGraph &graphB = formalIsA ? *c->candidate : *host.graph;
    if (!renderSide(*c->monitorA, graphA.mixOutput(c->monitorMixId), c->sideA.data(), frames, c->monitorMixId,
                    c->previewGain)
        || !renderSide(*c->monitorB, graphB.mixOutput(c->monitorMixId), c->sideB.data(), frames, c->monitorMixId,
                       c->previewGain))
        return end();

    // Both sides must have filled their latency, and the fresh candidate's automatic gains risen, before
    // their loudness means anything.
    const std::int64_t latency = std::max<std::int64_t>(c->latencyA + c->monitorA->latencyFrames(),
                                                        c->latencyB + c->monitorB->latencyFrames());
    const std::uint64_t warm = static_cast<std::uint64_t>(std::max<std::int64_t>(latency, 0)) + 1024 + c->settleFrames;
    if (changed) {
        // A change while warming up only restarts the warm-up; once measuring, the measurement is void.
        if (c->warmupFrames < warm) {
            c->warmupFrames = 0;
            return true;
        }
        return end();
    }
    if (c->warmupFrames < warm) {
        c->warmupFrames += frames;
        return true;
    }
    if (!c->comparison->process(c->sideA.data(), c->sideB.data(), frames))
        return end();
    host.publishComparison(false);
    return true;
}

template bool SessionAudioHost::compare<WasapiAudio::Data>(WasapiAudio::Data &, const parv::session::SourceBlock *,
                                                           std::uint64_t, std::uint64_t);

} // namespace parv::engine::private_audio
