// Producer thread, between blocks: microphone privacy, source retirement and the retained-history queries.
// allowFiniteMixDrain, allowNaturalSourceRetirement and mixCanDrainFiniteHistory also run on the main thread
// on a graph not yet handed over. Nothing here allocates, frees or locks: it zeroes existing buffers.
#include "graph/MixFinishing.h"
#include "graph/PrivacyDependencies.h"
#include "graph/SessionGraphImpl.h"

#include "parv_lsp.h"

#include <algorithm>

namespace parv::session {

namespace {

using Impl = SessionGraph::Impl;

// The mix's index, or the mix count when the id is unknown.
std::uint64_t mixIndex(const Impl &d, std::uint64_t mixId)
{
    // The search runs over the config, but callers use the result on the graph's own mix list, so
    // both lists must keep the same order. An unknown id gives an index one past the last mix,
    // which has to be range-checked before it indexes anything.
    std::uint64_t m = 0;
    while (m < d.config.mixes.size() && d.config.mixes[m].nodeId != mixId)
        ++m;
    return m;
}

bool carriesSource(const Channel &channel, std::uint64_t sourceId)
{
    return std::find(channel.sourceIds.begin(), channel.sourceIds.end(), sourceId) != channel.sourceIds.end();
}

void zero(std::vector<float> &samples)
{
    // Filling leaves the vector's size and storage alone, so this can run between blocks without
    // allocating.
    std::fill(samples.begin(), samples.end(), 0.0f);
}

void clearChannel(Impl &d, Impl::ChannelState &channel)
{
    // The sidechain tap is cleared along with the buffer, because a ducker keyed on this channel
    // could otherwise still read old audio from it.
    d.resetStages(channel);
    zero(channel.buffer);
    zero(channel.sidechainTap);
    if (channel.speechAnalyzer)
        channel.speechAnalyzer->reset();
}

// The line then holds silence at exactly its target delay, with nothing pending.
void clearSend(Impl &d, Impl::SendState &send)
{
    d.resetStages(send);
    zero(send.buffer);
    zero(send.delayLine);
    send.delayWrite = 0;
    send.historyFrames = 0;
    send.crossfadeRemaining = 0;
    // With the three delays equal and crossfadeRemaining at 0, no fade from an earlier delay is
    // left to finish. silentFrames starts at that same delay: a target of 480 frames counts as 480
    // frames of silence already in the line.
    send.previousDelay = send.currentDelay = send.targetDelay;
    send.silentFrames = static_cast<std::uint64_t>(send.targetDelay);
    send.rampActive = false;
    send.fadeMode = send.fadeActive = false;
}

void clearMix(Impl &d, Impl::MixState &mix)
{
    d.resetStages(mix);
    zero(mix.buffer);
    // Both limiter forms are handled: the LSP unit here, and the built-in one through
    // truePeakState and limiterGain. Their look-ahead can still hold mixed samples after the mix
    // buffer is zeroed.
    if (mix.limiter)
        parv_lsp_reset(mix.limiter);
    if (mix.truePeakState)
        voice::resetTruePeak(*mix.truePeakState);
    mix.limiterGain = 1.0f;
    zero(mix.monitorInput);
    if (mix.duck)
        mix.duck->reset();
}

void clearInspection(Impl &d)
{
    d.inspection = EffectInspection{};
    d.inspectionHistory = Impl::InspectionHistory{};
}

void zeroLevels(NodeMeter &meter)
{
    meter.inputPeak = meter.inputRms = meter.outputPeak = meter.outputRms = {};
}

// An audible send into the mix that carries no microphone from a channel with sources.
bool qualifyingSend(const Impl &d, std::uint64_t s)
{
    // The graph's send and the config's send share the index s: the first knows the channel and
    // the privacy flag, the second the gain and mute.
    const Impl::SendState &state = d.sends[s];
    const Send &send = d.config.sends[s];
    const Channel &channel = d.config.channels[state.channelIndex];
    return !state.privacyDependent && !d.channels[state.channelIndex].sourceIndices.empty() && !send.muted
        && send.linearGain > 0.0f && !channel.muted && channel.linearGain > 0.0f;
}

// A mix that holds nothing across blocks but its limiter look-ahead, and that audible non-microphone audio
// keeps pushing out: its retained history is finite and may drain.
bool finiteDrain(const Impl &d, std::uint64_t m)
{
    // Accepts the past-the-end index of an unknown mix id, so callers can pass the result of
    // mixIndex straight in.
    if (m >= d.mixes.size())
        return false;
    const Impl::MixState &mix = d.mixes[m];
    // Any one of these refuses the drain: a muted mix, a chain stage, a ducker, or an LSP limiter
    // that reports a tail.
    if (d.config.mixes[m].muted || !mix.stages.empty() || mix.duck || (mix.limiter && mix.lspTail != 0))
        return false;
    for (std::uint64_t s = 0; s < d.sends.size(); ++s)
        if (d.sends[s].mixIndex == m && qualifyingSend(d, s))
            return true;
    return false;
}

bool sourceKnown(const Impl &d, std::uint64_t sourceId, bool &isPrivate)
{
    for (std::uint64_t i = 0; i < d.config.sources.size(); ++i)
        if (d.config.sources[i].nodeId == sourceId) {
            // isPrivate is written on a match; for an unknown id it keeps the caller's value, so
            // the return value has to be tested first.
            isPrivate = d.privateSources[i];
            return true;
        }
    return false;
}

template <std::size_t N>
std::uint64_t copyIds(const std::vector<std::uint64_t> &ids, std::array<std::uint64_t, N> &into)
{
    // Clearing first leaves no id behind from a longer earlier list. Zero ids are skipped and ids
    // beyond N are dropped: {7, 0, 9} stores 7 and 9 and returns 2.
    into.fill(0);
    std::uint64_t count = 0;
    for (std::uint64_t id : ids)
        if (id != 0 && count < N)
            into[count++] = id;
    return count;
}

} // namespace

void SessionGraph::Impl::refreshPrivacyFlags()
{
    const PrivacyDependencies dependencies = privacyDependencies(config, &privateSources);
    for (std::uint64_t c = 0; c < channels.size(); ++c)
        channels[c].privacyDependent = dependencies.channels[c];
    for (std::uint64_t s = 0; s < sends.size(); ++s)
        sends[s].privacyDependent = dependencies.sends[s];
    for (std::uint64_t m = 0; m < mixes.size(); ++m)
        mixes[m].privacyDependent = dependencies.mixes[m];
}

void SessionGraph::Impl::setPrivacy(bool muted, bool soft)
{
    // The flags must be current before the loops below pick what to clear; finiteDrain reads the
    // sends' flags too.
    refreshPrivacyFlags();
    if (muted) {
        auditionEffectId = 0;
        auditionMode = AuditionMode::Off;
        // A repeated mute, or a soft one after a hard one, has nothing left to clear.
        if (!privacyApplied || (!soft && privacySoft)) {
            // A hard mute after a soft one gets here, because it must also clear the mixes that
            // the soft one left to drain.
            clearInspection(*this);
            duckInspection = DuckInspection{};
            for (ChannelState &channel : channels)
                if (channel.privacyDependent)
                    clearChannel(*this, channel);
            for (SendState &send : sends)
                if (send.privacyDependent)
                    clearSend(*this, send);
            // A soft mute spares a mix whose look-ahead other audible audio will push out. The
            // dependent channels and sends above are cleared in both modes, so such a mix keeps
            // just what was already summed into it.
            for (std::uint64_t m = 0; m < mixes.size(); ++m)
                if (mixes[m].privacyDependent && !(soft && finiteDrain(*this, m)))
                    clearMix(*this, mixes[m]);
        }
    }
    // Stored last, since the test above compares the request with the previous state. An unmute
    // clears no audio and merely records the new state.
    privacyApplied = muted;
    privacySoft = soft;
}

void SessionGraph::setMicrophoneMuted(bool muted)
{
    d->setPrivacy(muted, false);
}

void SessionGraph::setMicrophoneMutedSoft(bool muted)
{
    d->setPrivacy(muted, true);
}

bool SessionGraph::mixRequiresPrivacyReset(std::uint64_t mixId) const
{
    const std::uint64_t m = mixIndex(*d, mixId);
    if (m >= d->mixes.size() || !d->mixes[m].privacyDependent)
        return false;
    // privacySoft is the mode of the latest setPrivacy call. After a hard one, every
    // microphone-dependent mix needs the reset, even one that could drain.
    return !(d->privacySoft && finiteDrain(*d, m));
}

bool SessionGraph::mixCanDrainFiniteHistory(std::uint64_t mixId) const
{
    return finiteDrain(*d, mixIndex(*d, mixId));
}

void SessionGraph::allowFiniteMixDrain(const std::vector<std::uint64_t> &mixIds)
{
    // The new list replaces the previous one; an empty list leaves a count of 0.
    d->finiteDrainMixCount = copyIds(mixIds, d->finiteDrainMixIds);
}

bool SessionGraph::mixRetainedFiniteHistory(std::uint64_t mixId) const
{
    const std::uint64_t m = mixIndex(*d, mixId);
    return m < d->mixes.size() && d->mixes[m].retainedFiniteHistory;
}

bool SessionGraph::mixContinued(std::uint64_t mixId) const
{
    const std::uint64_t m = mixIndex(*d, mixId);
    return m < d->mixes.size() && d->mixes[m].continued;
}

std::uint64_t SessionGraph::mixFiniteHistoryFrames(std::uint64_t mixId) const
{
    const std::uint64_t m = mixIndex(*d, mixId);
    // A result of 0 can mean that the mix cannot drain or that it has no limiter delay to drain.
    if (!finiteDrain(*d, m))
        return 0;
    const Impl::MixState &mix = d->mixes[m];
    if (mix.limiter)
        return static_cast<std::uint64_t>(mix.lspLatency) + (mix.truePeak ? 62 : 0);
    // With lookahead4 at 960 this gives 240 + 64 = 304 frames, 32 more than mixLimiterLatency
    // reports for the same mix.
    return mix.truePeak ? static_cast<std::uint64_t>(mix.lookahead4 / 4) + 64 : 0;
}

bool SessionGraph::mixPrivacySensitive(std::uint64_t mixId) const
{
    const std::uint64_t m = mixIndex(*d, mixId);
    return m < d->mixes.size() && d->mixes[m].privacyDependent;
}

void SessionGraph::allowNaturalSourceRetirement(const std::vector<std::uint64_t> &sourceIds)
{
    d->naturalRetirementSourceCount = copyIds(sourceIds, d->naturalRetirementSourceIds);
}

bool SessionGraph::sourceRemovalCanDrainMix(std::uint64_t sourceId, std::uint64_t mixId) const
{
    bool isPrivate = false;
    const std::uint64_t m = mixIndex(*d, mixId);
    // A private source is refused outright, so its remnant is not left in the mix to drain.
    if (!sourceKnown(*d, sourceId, isPrivate) || isPrivate || !finiteDrain(*d, m))
        return false;
    // Audible audio from elsewhere keeps pushing the removed source's remnant out.
    for (std::uint64_t s = 0; s < d->sends.size(); ++s)
        if (d->sends[s].mixIndex == m && qualifyingSend(*d, s)
            && !carriesSource(d->config.channels[d->sends[s].channelIndex], sourceId))
            return true;
    // Reached when no audible send comes from a channel without the removed source, so nothing
    // independent would push its remnant out.
    return false;
}

void SessionGraph::resetSource(std::uint64_t sourceId, bool allowDrain)
{
    Impl &g = *d;
    clearInspection(g);

    // Indexed by channel, so the graph may hold at most 32 channels; marked below sets a like
    // limit of 5 mixes.
    std::array<bool, 32> affected{};
    for (std::uint64_t c = 0; c < g.channels.size(); ++c) {
        if (!carriesSource(g.config.channels[c], sourceId))
            continue;
        affected[c] = true;
        Impl::ChannelState &channel = g.channels[c];
        g.resetStages(channel);
        zero(channel.buffer);
        if (channel.speechAnalyzer)
            channel.speechAnalyzer->reset();
        zeroLevels(g.channelMeters[c]);
    }

    // Whatever the source keyed through a sidechain or a duck trigger forgets it too.
    auto resetKeyed = [&](Impl::Node &node) {
        // A sidechain index outside the channel list is skipped. The nodes of the whole graph are
        // visited, since a stage can key on a channel other than the one it processes.
        for (Impl::Stage &stage : node.stages)
            if (stage.sidechainIndex < g.channels.size() && affected[stage.sidechainIndex])
                stage.reset();
    };
    for (Impl::ChannelState &channel : g.channels)
        resetKeyed(channel);
    for (Impl::SendState &send : g.sends)
        resetKeyed(send);
    for (Impl::MixState &mix : g.mixes)
        resetKeyed(mix);
    for (std::uint64_t m = 0; m < g.mixes.size(); ++m) {
        const std::uint64_t trigger = g.channelIndex(g.config.mixes[m].duckSettings.triggerChannelId);
        if (g.mixes[m].duck && trigger < g.channels.size() && affected[trigger])
            g.mixes[m].duck->reset();
    }

    std::array<bool, 5> marked{};
    for (std::uint64_t s = 0; s < g.sends.size(); ++s) {
        Impl::SendState &send = g.sends[s];
        if (!affected[send.channelIndex])
            continue;
        // The whole line goes even when the channel also carries other sources, because their
        // audio is already summed with the removed one.
        clearSend(g, send);
        // clearSend leaves this counter alone, so it is restarted here.
        send.quietFrames = 0;
        zeroLevels(g.sendMeters[s]);
        marked[send.mixIndex] = true;
    }

    for (std::uint64_t m = 0; m < g.mixes.size(); ++m) {
        // The sends were cleared first, so a mix allowed to drain holds no more of the source than
        // what was already summed into it.
        if (!marked[m] || (allowDrain && sourceRemovalCanDrainMix(sourceId, g.config.mixes[m].nodeId)))
            continue;
        Impl::MixState &mix = g.mixes[m];
        clearMix(g, mix);
        NodeMeter &meter = g.mixMeters[m];
        zeroLevels(meter);
        // The limiter readings go to rest, while protection, true peak and latency are stated
        // again from the config and the mix, so the meter still describes the mix as it is set up.
        meter.preLimiterPeak = meter.postLimiterPeak = {};
        meter.gainReductionDb = 0.0f;
        meter.limiterFrames = 0;
        meter.limiterActive = false;
        meter.microphoneMuted = false;
        meter.protection = g.config.mixes[m].protectionEnabled;
        meter.truePeak = mix.truePeak;
        meter.limiterLatencyFrames = mixLimiterLatency(mix);
    }
}

} // namespace parv::session
