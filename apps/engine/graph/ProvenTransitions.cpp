// Checks that prove an edit to be one exact bypass transition, and that two graphs route alike.
// Producer thread, inside adoptState: plain comparisons, nothing allocates.

#include "graph/SessionGraphImpl.h"
#include "graph/StageMatching.h"
#include "plugins/IsolatedPlugin.h"

#include <algorithm>

namespace parv::session {

namespace {

using Impl = SessionGraph::Impl;
using Stage = Impl::Stage;

bool hasSidechain(const Stage &stage) { return stage.effect.sidechainChannel != 0; }

// The null test comes first, so a stage without a plug-in is simply not ready.
bool pluginReadyForDry(const Stage &stage)
{
    return stage.effect.plugin && stage.effect.plugin->dryFallbackAllowed()
        && stage.effect.plugin->status() == plugins::PluginStatus::Ready;
}

// At an intrinsic latency of 480 frames, a dryPrimed of 479 fails and 480 passes. The max keeps a
// negative latency from turning into a huge unsigned number that the count could not reach.
bool primed(const Stage &stage) { return stage.dryPrimed >= std::uint64_t(std::max(0, stage.intrinsicLatency())); }

// What a builtin switch accepts of a stage pair, bypass change or not.
bool builtinPairAccepted(const Stage &s, const Stage &p)
{
    if (hasSidechain(s) || hasSidechain(p))
        return false;
    // Types that fall to the default are refused even when their bypass is unchanged, so a single
    // such stage in a channel, send or mix rules out a builtin transition for the whole graph.
    switch (s.effect.type) {
    case EffectType::Denoise:
        return !s.effect.gateEnabled && !p.effect.gateEnabled && sameDenoiseSettings(s.effect.denoise, p.effect.denoise);
    case EffectType::Vst3:
        // Bypassed on both sides and silent: the plug-in is not heard either way.
        if (s.effect.bypass && p.effect.bypass && p.wet == 0.0f && p.engage == 0.0f && primed(p)
            && (!s.effect.plugin || s.effect.plugin->dryFallbackAllowed()))
            return true;
        // Here the readiness is asked of the new stage and the zero latency of the previous one.
        return pluginReadyForDry(s) && p.pluginLatencyFrames == 0;
    case EffectType::NativeModule:
        return true;
    case EffectType::VoiceChanger:
        return s.voiceChanger && p.voiceChanger && s.effect.voiceChanger.mode == p.effect.voiceChanger.mode
            && sameVoiceChangerSettings(s.effect.voiceChanger, p.effect.voiceChanger);
    default:
        return false;
    }
}

// One instance is passed by reference through the nodes of a whole comparison, so it sums over
// channels, sends and mixes.
struct SwitchCount {
    int switches = 0;
    bool targetSwitched = false;
};

// Two nodes at the same place differ at most in bypass switches of effectId (or stages sharing its instance).
bool nodeMatchesButSwitches(const Impl::Node &n, const Impl::Node &o, std::uint64_t effectId, bool builtin,
                            SwitchCount &count)
{
    if (n.stages.size() != o.stages.size())
        return false;
    // A faulted node rules out a builtin switch only; the plug-in form of the check does not look
    // at this flag.
    if (builtin && (n.faulted || o.faulted))
        return false;
    for (std::size_t i = 0; i < n.stages.size(); ++i) {
        const Stage &s = n.stages[i];
        const Stage &p = o.stages[i];
        // Stages are paired by index, so a reordered chain fails even with the same effects in it.
        // All of these must agree before bypass is looked at, whichever effect the stage holds.
        if (s.effect.id != p.effect.id || s.effect.type != p.effect.type || s.effect.sourceEffect != p.effect.sourceEffect
            || s.effect.sidechainChannel != p.effect.sidechainChannel || s.effect.gain != p.effect.gain
            || s.sidechainDelay.size() != p.sidechainDelay.size() || s.intrinsicLatency() != p.intrinsicLatency()
            || s.effect.plugin != p.effect.plugin || s.effect.native != p.effect.native
            || s.streamGeneration != p.streamGeneration)
            return false;
        if (builtin && !builtinPairAccepted(s, p))
            return false;
        if (s.effect.bypass == p.effect.bypass)
            continue;
        // A flipped stage must be the target itself or name it as its sourceEffect. Another flip
        // means the edit did more than this one switch.
        if (s.effect.id != effectId && s.effect.sourceEffect != effectId)
            return false;
        if (builtin) {
            switch (s.effect.type) {
            case EffectType::Denoise:
            case EffectType::VoiceChanger:
                // The previous graph's stage has to be primed, not the new one.
                if (!primed(p))
                    return false;
                break;
            case EffectType::NativeModule:
                if (!s.effect.native || !primed(p))
                    return false;
                break;
            // A flipped Vst3 stage ends here: builtinPairAccepted may let a plug-in through, but
            // only one whose bypass stays the same can be part of a builtin switch.
            default:
                return false;
            }
        } else if (s.effect.type != EffectType::Vst3 || !pluginReadyForDry(s)) {
            return false;
        }
        ++count.switches;
        // A flip on a stage that only shares the target's instance raises switches but leaves this
        // as it was.
        count.targetSwitched = count.targetSwitched || s.effect.id == effectId;
    }
    return true;
}

bool sameSources(const Channel &a, const Channel &b) { return a.sourceIds == b.sourceIds; }

bool sameChannelPlace(const Channel &a, const Channel &b)
{
    return a.nodeId == b.nodeId && sameSources(a, b) && a.muted == b.muted && a.linearGain == b.linearGain;
}

bool sameSendPlace(const Send &a, const Send &b)
{
    return a.nodeId == b.nodeId && a.channelId == b.channelId && a.mixId == b.mixId && a.muted == b.muted
        && a.linearGain == b.linearGain && a.duckTarget == b.duckTarget;
}

bool sameMixPlace(const Mix &a, const Mix &b)
{
    return a.nodeId == b.nodeId && a.muted == b.muted && a.linearGain == b.linearGain;
}

// A path whose timing cannot move under a bypass switch elsewhere: no sidechain, no faulted native module,
// and every plug-in running its current stream without latency and able to fall back to dry.
bool stablePath(const Impl::Node &node)
{
    for (const Stage &stage : node.stages) {
        if (hasSidechain(stage) || stage.nativeFaulted)
            return false;
        if (stage.effect.type != EffectType::Vst3)
            continue;
        // The order matters: pluginReadyForDry has shown the plug-in to be non-null before its
        // streamGeneration is read.
        if (!pluginReadyForDry(stage) || stage.pluginLatencyFrames != 0
            || stage.effect.plugin->streamGeneration() != stage.streamGeneration)
            return false;
    }
    return true;
}

} // namespace

// Walks both graphs in step and gives up at the first difference that a bypass switch of effectId
// does not explain. Nodes are matched by index as well as by id, so merely reordering channels or
// sends fails.
bool SessionGraph::Impl::exactVstTransition(const Impl &previous, std::uint64_t effectId, bool builtin) const
{
    if (effectId == 0 || maxFrames != previous.maxFrames)
        return false;
    const Config &a = config;
    const Config &b = previous.config;
    // Equal counts come first because the loops below use one index for both graphs and would run
    // past the end of a shorter list.
    if (a.sources.size() != b.sources.size() || a.channels.size() != b.channels.size()
        || a.sends.size() != b.sends.size() || a.mixes.size() != b.mixes.size()
        || a.sinkBindings.size() != b.sinkBindings.size())
        return false;
    for (std::size_t i = 0; i < a.sources.size(); ++i)
        if (a.sources[i].nodeId != b.sources[i].nodeId || a.sources[i].microphone != b.sources[i].microphone)
            return false;
    for (std::size_t i = 0; i < a.sinkBindings.size(); ++i) {
        const SinkBinding &x = a.sinkBindings[i];
        const SinkBinding &y = b.sinkBindings[i];
        if (x.nodeId != y.nodeId || x.mixId != y.mixId || x.endpoint != y.endpoint || x.channel != y.channel)
            return false;
    }
    SwitchCount count;
    for (std::size_t i = 0; i < a.channels.size(); ++i)
        if (!sameChannelPlace(a.channels[i], b.channels[i])
            || !nodeMatchesButSwitches(channels[i], previous.channels[i], effectId, builtin, count))
            return false;
    for (std::size_t i = 0; i < a.sends.size(); ++i) {
        const SendState &s = sends[i];
        const SendState &o = previous.sends[i];
        if (!sameSendPlace(a.sends[i], b.sends[i]) || !nodeMatchesButSwitches(s, o, effectId, builtin, count)
            || s.delayLine.size() != o.delayLine.size())
            return false;
        // A moved delay target is accepted only if the old line already holds enough history for
        // the largest delay involved. With old delays of 0 and 480 and a new target of 960, a
        // history of 960 frames passes and 500 is refused. An unchanged target needs no such
        // check.
        if (s.targetDelay != o.targetDelay) {
            const std::int64_t needed = std::max({o.previousDelay, o.currentDelay, s.targetDelay});
            if (needed > 0 && o.historyFrames < std::uint64_t(needed))
                return false;
        }
    }
    for (std::size_t i = 0; i < a.mixes.size(); ++i)
        if (!sameMixPlace(a.mixes[i], b.mixes[i])
            || !nodeMatchesButSwitches(mixes[i], previous.mixes[i], effectId, builtin, count))
            return false;
    // An edit that flips nothing is not a transition, and flips on sharing stages alone do not
    // count without the target's own.
    return count.switches > 0 && count.targetSwitched;
}

// Compares routing, gains, mutes, private sources and faults, but not the effect chains, so a true
// result says nothing about the stages. Ducking enabled on a mix in either graph is enough to
// refuse.
bool SessionGraph::Impl::ordinaryVoiceRoutesMatch(const Impl &previous) const
{
    const Config &a = config;
    const Config &b = previous.config;
    if (maxFrames != previous.maxFrames || a.sources.size() != b.sources.size()
        || a.channels.size() != b.channels.size() || a.sends.size() != b.sends.size()
        || a.mixes.size() != b.mixes.size())
        return false;
    // The index guard keeps the read inside privateSources, which is consulted only for the first
    // kMaxSources sources.
    for (std::size_t i = 0; i < a.sources.size(); ++i)
        if (a.sources[i].nodeId != b.sources[i].nodeId
            || (i < kMaxSources && privateSources[i] != previous.privateSources[i]))
            return false;
    for (std::size_t i = 0; i < a.channels.size(); ++i)
        if (!sameChannelPlace(a.channels[i], b.channels[i]) || channels[i].faulted || previous.channels[i].faulted)
            return false;
    for (std::size_t i = 0; i < a.sends.size(); ++i)
        if (!sameSendPlace(a.sends[i], b.sends[i]) || sends[i].faulted || previous.sends[i].faulted)
            return false;
    for (std::size_t i = 0; i < a.mixes.size(); ++i)
        if (!sameMixPlace(a.mixes[i], b.mixes[i]) || mixes[i].faulted || previous.mixes[i].faulted
            || a.mixes[i].duckSettings.enabled || b.mixes[i].duckSettings.enabled)
            return false;
    return true;
}

// The per-channel half of the narrow test: channel c of this graph carries the proven denoise switch and
// nothing else changed in it. Independent of the send asked about, so the send pass memoises it.
bool SessionGraph::Impl::denoiseSwitchChannel(const Impl &previous, std::size_t c) const
{
    const Channel &cc = config.channels[c];
    // The channel is looked up by id, so it may sit at another index in the previous graph. An
    // index at or past the end means it did not exist there.
    const std::size_t k = previous.channelIndex(cc.nodeId);
    if (k >= previous.channels.size())
        return false;
    const Channel &oc = previous.config.channels[k];
    const ChannelState &n = channels[c];
    const ChannelState &o = previous.channels[k];
    if (n.stages.empty() || n.stages.size() != o.stages.size() || n.faulted || o.faulted || cc.muted || oc.muted
        || !sameSources(cc, oc) || cc.linearGain != oc.linearGain)
        return false;
    // The chain is known not to be empty here, so the subtraction cannot wrap, and the equal stage
    // counts make this index valid in both graphs.
    const std::size_t last = n.stages.size() - 1;
    if (!denoiseInputTransition(n, o, last, last))
        return false;
    // Unlike the builtin check above, this one asks the new graph's stage to be primed.
    for (const Stage &stage : n.stages)
        if (stage.effect.id == denoiseTransitionEffectId && !primed(stage))
            return false;
    return stablePath(n) && stablePath(o);
}

// Decides whether this send's delay change is fully explained by a proven denoise switch. The
// send, its channel and their predecessors must first be stable themselves; then some switched
// channel must feed the same mix and have changed latency by exactly the amount this send's target
// moved.
bool SessionGraph::Impl::narrowDenoiseSendPdc(const Impl &previous, const SendState &send,
                                              const SendState &previousSend) const
{
    if (denoiseTransitionEffectId == 0 || privacyApplied || outputMuteLatched || send.faulted || previousSend.faulted)
        return false;
    // The line holds two values per frame, so half its size is its length in frames.
    const std::uint64_t lineFrames = send.delayLine.size() / 2;
    if (lineFrames == 0 || send.delayLine.size() != previousSend.delayLine.size())
        return false;
    // The largest delay, old or new, must fit the line and be covered by recorded history. In a
    // line of 1024 frames a delay of 1024 is refused, and 600 is refused while only 500 frames of
    // history exist. Since runSendDelay caps the history at one frame less than the line, 1023 is
    // the longest that can pass.
    const std::int64_t m = std::max({previousSend.currentDelay, previousSend.previousDelay, previousSend.targetDelay,
                                     send.targetDelay});
    if (m >= std::int64_t(lineFrames) || (m > 0 && std::uint64_t(m) > previousSend.historyFrames))
        return false;
    const ChannelState &channel = channels[send.channelIndex];
    const ChannelState &previousChannel = previous.channels[previousSend.channelIndex];
    if (channel.faulted || previousChannel.faulted || send.privacyDependent != previousSend.privacyDependent
        || channel.privacyDependent != previousChannel.privacyDependent)
        return false;
    if (!sameNodeTimebase(send, previousSend, false, false) || !sameNodeTimebase(channel, previousChannel, false, false))
        return false;
    if (!stablePath(send) || !stablePath(previousSend) || !stablePath(channel) || !stablePath(previousChannel))
        return false;

    const MixState &mix = mixes[send.mixIndex];
    const MixState &previousMix = previous.mixes[previousSend.mixIndex];
    const std::uint64_t mixId = config.mixes[send.mixIndex].nodeId;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        // The memo holds 0 for not yet asked, 1 for passed and 2 for failed. Its entries depend on
        // the previous graph, so they must not be reused against another one. Channels beyond its
        // size are worked out each time.
        const bool memo = narrowMemoActive && c < narrowMemo.size();
        bool passes;
        if (memo && narrowMemo[c] != 0) {
            passes = narrowMemo[c] == 1;
        } else {
            passes = denoiseSwitchChannel(previous, c);
            if (memo)
                narrowMemo[c] = passes ? 1 : 2;
        }
        if (!passes)
            continue;
        const std::uint64_t channelId = config.channels[c].nodeId;
        // This lookup needs no range check, because a channel passes only if it was found in the
        // previous graph.
        const ChannelState &oldChannel = previous.channels[previous.channelIndex(channelId)];
        const std::int32_t latencyChange = channels[c].latency - oldChannel.latency;
        // If the channel went from 0 to 480 frames of latency, this send's target must have grown
        // by 480 as well. Another shift has some other cause, so the next channel is tried.
        if (std::int32_t(send.targetDelay - previousSend.targetDelay) != latencyChange)
            continue;
        for (std::size_t t = 0; t < sends.size(); ++t) {
            const Send &nt = config.sends[t];
            // Looks for a send that ties the switched channel to this mix: unmuted, without
            // effects of its own, and with a latency equal to the mix's input latency. A send
            // below that latency does not account for the mix's timing.
            if (nt.channelId != channelId || nt.mixId != mixId || nt.muted || !sends[t].stages.empty()
                || sends[t].latency != mix.inputLatency)
                continue;
            for (std::size_t u = 0; u < previous.sends.size(); ++u) {
                const Send &ot = previous.config.sends[u];
                if (ot.nodeId != nt.nodeId)
                    continue;
                // The same send must have played the same part before, with equal routing, gain
                // and duck target, and with its latency equal to the old mix's input latency.
                if (!ot.muted && ot.channelId == nt.channelId && ot.mixId == nt.mixId
                    && ot.linearGain == nt.linearGain && ot.duckTarget == nt.duckTarget
                    && previous.sends[u].stages.empty() && previous.sends[u].latency == previousMix.inputLatency)
                    return true;
                // Only the first old send with this id is considered; if it does not fit, the
                // search goes on with the next new send.
                break;
            }
        }
    }
    return false;
}

} // namespace parv::session
