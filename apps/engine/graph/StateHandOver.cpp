// Hand-over between graphs: the new graph takes over the running one's state between two blocks.
// Producer thread. Nothing here allocates, frees or locks: owned objects and equal-length buffers change
// owner by exchange, plain values are copied, and whatever cannot be shown continuous stays fresh.

#include "graph/DenoiseTransitionProof.h"
#include "effects/NativeModuleInstance.h"
#include "graph/ProvenTransitionContext.h"
#include "graph/SessionGraphImpl.h"
#include "graph/StageVisit.h"
#include "plugins/IsolatedPlugin.h"
#include "session/DocumentSchema.h"

#include "parv_lsp.h"

#include <algorithm>
#include <array>
#include <utility>

namespace parv::session {

namespace {

using Impl = SessionGraph::Impl;

// A validated configuration holds at most this many channels and sends.
constexpr std::size_t kMaxChannels = std::size_t(engine::schema::kMaxChannels);
constexpr std::size_t kMaxSends = std::size_t(engine::schema::kMaxSends);

// Index of the first item with that id, or the list's size.
template <class Item> std::size_t indexOf(const std::vector<Item> &items, std::uint64_t id)
{
    std::size_t i = 0;
    while (i < items.size() && items[i].nodeId != id)
        ++i;
    return i;
}

template <std::size_t N> bool listed(const std::array<std::uint64_t, N> &ids, std::uint64_t count, std::uint64_t id)
{
    for (std::uint64_t i = 0; i < count && i < N; ++i)
        if (ids[i] == id)
            return true;
    return false;
}

bool wasPrivate(const Impl &old, std::uint64_t sourceId)
{
    const std::size_t i = indexOf(old.config.sources, sourceId);
    return i < old.config.sources.size() && i < old.privateSources.size() && old.privateSources[i];
}

bool holdsInfiniteTail(const Impl::Node &node)
{
    return std::any_of(node.stages.begin(), node.stages.end(), [](const Impl::Stage &stage) {
        return stage.effect.native && stage.effect.native->prepared.tailInfinite;
    });
}

// For every new channel or send (`now`), the index of the old one it continues (`then`), or kUnmatched: the one
// with its id, else, for one whose id is new, the single old one gone by id that it plainly continues
// (`continues`) and that no other new one continues: a channel or send renamed.
template <class Item, std::size_t N, class Continues>
void matchCounterparts(const std::vector<Item> &now, const std::vector<Item> &then, std::array<std::uint32_t, N> &out,
                       Continues continues)
{
    out.fill(Impl::kUnmatched);
    std::array<bool, N> renamed{}, gone{};
    const std::size_t n = std::min(now.size(), N), t = std::min(then.size(), N);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = indexOf(then, now[i].nodeId);
        renamed[i] = k == then.size();
        if (!renamed[i])
            out[i] = std::uint32_t(k);
    }
    for (std::size_t k = 0; k < t; ++k)
        gone[k] = indexOf(now, then[k].nodeId) == now.size();
    auto only = [](std::size_t size, const std::array<bool, N> &candidate, auto &&matches) {
        std::size_t found = size;
        for (std::size_t x = 0; x < size; ++x) {
            if (!candidate[x] || !matches(x))
                continue;
            if (found != size)
                return size;
            found = x;
        }
        return found;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!renamed[i])
            continue;
        const std::size_t k = only(t, gone, [&](std::size_t x) { return continues(i, x); });
        if (k < t && only(n, renamed, [&](std::size_t x) { return continues(x, k); }) == i)
            out[i] = std::uint32_t(k);
    }
}

// The delay line plays its target with no crossfade pending.
bool settled(const Impl::SendState &send)
{
    return send.crossfadeRemaining == 0 && send.currentDelay == send.targetDelay;
}

// Whether removing the old graph's send `s` loses nothing audible, so its mix may keep its history.
bool removalSilent(const Impl &g, const Impl &old, std::size_t s)
{
    const Impl::SendState &send = old.sends[s];
    const Channel &channel = old.config.channels[send.channelIndex];
    const std::array<float, 2> &peak = old.channelMeters[send.channelIndex].outputPeak;
    const bool hasStages = !old.channels[send.channelIndex].stages.empty() || !send.stages.empty();

    if (channel.sourceIds.empty() && !hasStages)
        return peak[0] == 0.0f && peak[1] == 0.0f && settled(send)
            && send.silentFrames >= std::uint64_t(std::max<std::int64_t>(send.currentDelay, 0));

    bool quiet = settled(send)
        && send.quietFrames >= std::uint64_t(std::max<std::int64_t>(send.currentDelay, 1));
    if (holdsInfiniteTail(old.channels[send.channelIndex]) || holdsInfiniteTail(send))
        quiet = false;
    quiet = quiet && peak[0] <= 0.000001f && peak[1] <= 0.000001f;
    if (!channel.sourceIds.empty()) {
        bool retiring = g.naturalRetirementSourceCount > 0;
        for (std::uint64_t id : channel.sourceIds)
            retiring = retiring && listed(g.naturalRetirementSourceIds, g.naturalRetirementSourceCount, id) && !wasPrivate(old, id);
        quiet = quiet && retiring;
    }
    return quiet;
}

// Every audible route of the old mix `k` reaches the new mix `m` unchanged, or was removed silently; a new send
// continues the old one sendMatch names.
bool routesKept(const Impl &g, const Impl &old, std::size_t m, std::size_t k,
                const std::array<std::uint32_t, kMaxSends> &sendMatch)
{
    for (std::size_t s = 0; s < old.sends.size(); ++s) {
        const Impl::SendState &oldSend = old.sends[s];
        const Send &before = old.config.sends[s];
        if (oldSend.mixIndex != k || before.muted)
            continue;
        std::size_t n = 0;
        while (n < g.config.sends.size() && (n >= kMaxSends || sendMatch[n] != s))
            ++n;
        if (n == g.config.sends.size()) {
            if (!removalSilent(g, old, s))
                return false;
            continue;
        }
        const Send &after = g.config.sends[n];
        const Channel &newChannel = g.config.channels[g.sends[n].channelIndex];
        const Channel &oldChannel = old.config.channels[oldSend.channelIndex];
        const bool kept = !after.muted && g.sends[n].mixIndex == m && newChannel.sourceIds == oldChannel.sourceIds
            && (!newChannel.muted || oldChannel.muted);
        if (!kept)
            return false;
    }
    return true;
}

bool sameLimiterSettings(const Mix &a, const Mix &b)
{
    return a.ceilingDb == b.ceilingDb && a.releaseMs == b.releaseMs && a.truePeak == b.truePeak
        && a.lookaheadMs == b.lookaheadMs;
}

// Both mixes drain their finite history alike: same limiter, protection and dynamics engine.
bool sameDrainSettings(const Mix &a, const Mix &b)
{
    return sameLimiterSettings(a, b) && a.protectionEnabled == b.protectionEnabled
        && a.openSourceDynamics == b.openSourceDynamics;
}

bool sameDuckSettings(const Mix &a, const Mix &b)
{
    const DuckProcessor::Settings &x = a.duckSettings;
    const DuckProcessor::Settings &y = b.duckSettings;
    return x.triggerChannelId == y.triggerChannelId && x.thresholdDb == y.thresholdDb
        && x.attenuationDb == y.attenuationDb && x.attackMs == y.attackMs && x.holdMs == y.holdMs
        && x.releaseMs == y.releaseMs && x.hysteresisDb == y.hysteresisDb && x.sidechainHPHz == y.sidechainHPHz
        && x.detector == y.detector && x.onlyVoice == y.onlyVoice && x.mode == y.mode
        && a.openSourceDynamics == b.openSourceDynamics;
}

void clearContext(Impl &g)
{
    g.previousGraph = nullptr;
    g.ordinaryRoutes = false;
    g.denoiseTransitionEffectId = 0;
    g.vstTransitionEffectId = 0;
    g.builtinTransitionEffectId = 0;
}

} // namespace

void SessionGraph::adoptState(SessionGraph &previous)
{
    adoptState(previous, DenoiseTransitionProof{}, 0);
}

void SessionGraph::adoptState(SessionGraph &previous, const DenoiseTransitionProof &proof, std::uint64_t previousSerial)
{
    Impl &g = *d;
    Impl &old = *previous.d;
    if (&g == &old || g.sampleRate != old.sampleRate)
        return;

    // Context. A proof counts only for this very predecessor and an equal block capacity.
    g.previousGraph = &old;
    const ProvenTransitions proven = provenTransitions(
        proof, previousSerial, g.maxFrames == old.maxFrames,
        [&](std::uint64_t effectId, bool builtin) { return g.exactVstTransition(old, effectId, builtin); });
    g.denoiseTransitionEffectId = proven.denoiseEffectId;
    g.vstTransitionEffectId = proven.vstEffectId;
    g.builtinTransitionEffectId = proven.builtinEffectId;

    // Privacy: the union of both graphs' private sources; a newly private one must be muted again.
    g.privacyApplied = old.privacyApplied;
    g.outputMuteLatched = old.outputMuteLatched;
    g.privacySoft = old.privacySoft;
    for (std::size_t i = 0; i < g.config.sources.size() && i < g.privateSources.size(); ++i) {
        const std::size_t j = indexOf(old.config.sources, g.config.sources[i].nodeId);
        if (j >= old.config.sources.size() || j >= old.privateSources.size())
            continue;
        if (g.privateSources[i] && !old.privateSources[j])
            g.privacyApplied = false;
        else
            g.privateSources[i] = old.privateSources[j];
    }
    g.refreshPrivacyFlags();

    g.ordinaryRoutes = !g.privacyApplied && !g.outputMuteLatched && g.ordinaryVoiceRoutesMatch(old);

    // Channels: an unmuted channel fed by the same sources in the same order continues, also under another id
    // (a preset that renames it).
    std::array<std::uint32_t, kMaxChannels> channelMatch;
    matchCounterparts(g.config.channels, old.config.channels, channelMatch, [&](std::size_t c, std::size_t k) {
        const std::vector<std::uint64_t> &sources = g.config.channels[c].sourceIds;
        return !sources.empty() && sources == old.config.channels[k].sourceIds;
    });
    for (std::size_t c = 0; c < g.channels.size() && c < kMaxChannels; ++c) {
        const Channel &channel = g.config.channels[c];
        const std::size_t k = channelMatch[c];
        if (k == Impl::kUnmatched || channel.muted || channel.sourceIds != old.config.channels[k].sourceIds)
            continue;
        g.adoptNode(g.channels[c], old.channels[k], g.channelMeters[c], old.channelMeters[k]);
        if (g.channels[c].speechAnalyzer && old.channels[k].speechAnalyzer)
            std::swap(g.channels[c].speechAnalyzer, old.channels[k].speechAnalyzer);
    }

    // Sends: the same audible route between the same channel and mix continues, also under other ids.
    auto sameChannel = [&](std::size_t s, std::size_t k) {
        const std::size_t c = g.sends[s].channelIndex;
        return c < kMaxChannels && channelMatch[c] == old.sends[k].channelIndex;
    };
    std::array<std::uint32_t, kMaxSends> sendMatch;
    matchCounterparts(g.config.sends, old.config.sends, sendMatch, [&](std::size_t s, std::size_t k) {
        return sameChannel(s, k) && g.config.sends[s].mixId == old.config.sends[k].mixId;
    });
    std::array<std::uint32_t, kMaxSends> matched;
    matched.fill(Impl::kUnmatched);
    const std::size_t sendCount = std::min(g.sends.size(), kMaxSends);
    for (std::size_t s = 0; s < sendCount; ++s) {
        const Send &send = g.config.sends[s];
        const std::size_t k = sendMatch[s];
        if (k == Impl::kUnmatched || send.muted)
            continue;
        const Send &before = old.config.sends[k];
        const Impl::SendState &now = g.sends[s];
        const Impl::SendState &then = old.sends[k];
        const Channel &channel = g.config.channels[now.channelIndex];
        const Channel &oldChannel = old.config.channels[then.channelIndex];
        if (!sameChannel(s, k) || send.mixId != before.mixId || channel.muted || oldChannel.muted
            || g.config.mixes[now.mixIndex].muted || old.config.mixes[then.mixIndex].muted
            || channel.sourceIds != oldChannel.sourceIds)
            continue;
        matched[s] = std::uint32_t(k);
        g.adoptNode(g.sends[s], old.sends[k], g.sendMeters[s], old.sendMeters[k]);
    }
    if (g.sends.size() <= kMaxSends)
        g.handOverSendDelays(old, matched.data());

    // Mixes.
    for (std::size_t m = 0; m < g.mixes.size(); ++m) {
        const Mix &mix = g.config.mixes[m];
        const std::size_t k = indexOf(old.config.mixes, mix.nodeId);
        if (k == old.config.mixes.size())
            continue;
        const Mix &before = old.config.mixes[k];
        Impl::MixState &now = g.mixes[m];
        Impl::MixState &then = old.mixes[k];

        // Loudness integration continues even when the mix itself starts fresh.
        if (now.loudness && then.loudness) {
            std::swap(now.loudness, then.loudness);
            g.mixMeters[m].loudness = old.mixMeters[k].loudness;
            g.mixMeters[m].loudnessValid = old.mixMeters[k].loudnessValid;
        }
        if (mix.muted)
            continue;

        const bool kept = routesKept(g, old, m, k, sendMatch);
        now.retainedFiniteHistory = false;
        if (listed(g.finiteDrainMixIds, g.finiteDrainMixCount, mix.nodeId) && !before.muted
            && mixCanDrainFiniteHistory(mix.nodeId) && previous.mixCanDrainFiniteHistory(before.nodeId)
            && sameDrainSettings(mix, before))
            now.retainedFiniteHistory = true;
        if (!kept && !now.retainedFiniteHistory)
            continue;

        now.continued = true;
        g.adoptNode(now, then, g.mixMeters[m], old.mixMeters[k]);

        if (now.duck && then.duck && sameDuckSettings(mix, before)) {
            std::swap(now.duck, then.duck);
            DuckProcessor::Settings settings = mix.duckSettings;
            settings.openSource = mix.openSourceDynamics;
            now.duck->configure(settings);
        }

        now.limiterGain = then.limiterGain;
        if (now.truePeak == then.truePeak && now.lookahead4 == then.lookahead4)
            std::swap(now.truePeakState, then.truePeakState);

        if (now.limiter && then.limiter && sameLimiterSettings(mix, before)) {
            std::swap(now.limiter, then.limiter);
            // The carried unit follows this mix's protection; its bypass glides, keeping the look-ahead.
            parv_lsp_set(now.limiter, "bypass", mix.protectionEnabled ? 0.0f : 1.0f);
        }
    }

    // A plug-in heard at another place forgets what it was fed there.
    forEachStage(g, [&](Impl::Stage &stage) {
        if (!stage.effect.plugin || stage.pluginAdopted)
            return;
        plugins::IsolatedPlugin *plugin = stage.effect.plugin.get();
        forEachStage(old, [&](const Impl::Stage &before) {
            if (before.effect.plugin.get() == plugin && before.streamGeneration == plugin->streamGeneration())
                plugin->invalidateHistory();
        });
    });

    // A native module that moved starts over; a fault it reported stays pending.
    forEachStage(g, [&](Impl::Stage &stage) {
        if (!stage.effect.native || stage.nativeAdopted)
            return;
        forEachStage(old, [&](const Impl::Stage &before) {
            if (before.effect.native != stage.effect.native)
                return;
            if (before.nativeFaultPending)
                stage.nativeFaultPending = true;
            stage.reset();
        });
    });

    clearContext(g);
}

} // namespace parv::session
