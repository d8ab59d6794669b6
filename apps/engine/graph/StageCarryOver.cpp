// Stage carry-over between graphs and the predicates deciding it. Producer thread, inside adoptState:
// nothing here allocates, frees or locks; processors and equal-length buffers change owner by exchange.

#include "graph/BypassFadeSteps.h"
#include "effects/NativeModuleInstance.h"
#include "graph/SessionGraphImpl.h"
#include "graph/StageMatching.h"
#include "plugins/IsolatedPlugin.h"

#include <algorithm>
#include <utility>

namespace parv::session {

namespace {

using Impl = SessionGraph::Impl;
using Stage = Impl::Stage;
using Node = Impl::Node;

// Lets a new graph go on sounding where the old one stood. adoptNode pairs the stages of a node
// with those of its predecessor by effect id and type, tests with the predicates above it whether
// timing and input are unchanged, and then exchanges processors and delay lines while copying
// levels and fade counters. Whatever the new stage had prepared ends up in the old graph.
// takeRetiringStage runs last and may move one removed or replaced stage into the new node to fade
// out. The transition ids, the privacy flags and previousGraph steer these decisions throughout.
bool active(const Stage &stage) { return !stage.effectivelyBypassed(); }

bool hasSidechain(const Stage &stage) { return stage.effect.sidechainChannel != 0; }

// Both figures count: latency() goes into the node's total, and intrinsicLatency() fixes the
// length of the dry delay. A stage can agree on one and differ on the other.
bool sameTiming(const Stage &s, const Stage &p)
{
    return s.latency() == p.latency() && s.intrinsicLatency() == p.intrinsicLatency();
}

// s runs a mode-change transition whose outgoing voice changer is p's audible one: p's own, or the one
// p was still fading out of.
bool followsTransitionOf(const Stage &s, const Stage &p)
{
    if (!s.transitionCrossfade || !s.modeChange || !s.previousVoiceChanger)
        return false;
    // Example: if the old stage was still moving from X to Y, a new stage leaving Y matches by the
    // first test, and one that is still leaving X matches by the second.
    return sameVoiceChangerSettings(s.previousSettings, p.effect.voiceChanger)
        || (p.transitionCrossfade && sameVoiceChangerSettings(s.previousSettings, p.previousSettings));
}

// Settings other than a voice changer's mode are left out on purpose: a changed gain or bypass is
// accepted as long as both latencies stay the same.
bool timingEquivalent(const Stage &s, const Stage &p)
{
    if (s.effect.id != p.effect.id || s.effect.type != p.effect.type || !sameTiming(s, p))
        return false;
    const bool changers = s.effect.type == EffectType::VoiceChanger;
    return !changers || s.effect.voiceChanger.mode == p.effect.voiceChanger.mode || followsTransitionOf(s, p);
}

// Same input delay, the counterpart at the same index, and every stage in front timing-equivalent.
bool unchangedPath(const Node &node, const Node &previous, std::size_t index, std::size_t previousIndex)
{
    // The stage at index itself is not compared, only those in front. For index 0 the loop is
    // empty, so equal input delays and an existing old stage are enough.
    if (node.inputLatency != previous.inputLatency || index != previousIndex || index >= previous.stages.size())
        return false;
    for (std::size_t k = 0; k < index; ++k)
        if (!timingEquivalent(node.stages[k], previous.stages[k]))
            return false;
    return true;
}

const Channel *channelById(const Config &config, std::uint64_t id)
{
    for (const Channel &channel : config.channels)
        if (channel.nodeId == id)
            return &channel;
    return nullptr;
}

// The key channel exists in both configurations with the same sources.
bool sameSidechainSources(const Config &config, const Config &previous, std::uint64_t channelId)
{
    const Channel *now = channelById(config, channelId);
    const Channel *before = channelById(previous, channelId);
    return now && before && now->sourceIds == before->sourceIds;
}

// Order counts: the same events listed in another sequence are treated as different.
bool sameEvents(const std::vector<modules::ParameterEvent> &a, const std::vector<modules::ParameterEvent> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].frame != b[i].frame || a[i].value != b[i].value)
            return false;
    return true;
}

// The module still runs with the timing it was prepared with and reports no failure.
bool nativeHealthy(const NativeModuleInstance &instance)
{
    // One snapshot serves all four comparisons, so they describe the same moment of the running
    // module.
    const modules::Snapshot now = instance.processor->snapshot();
    return now.status == 0 && now.latencyFrames == instance.prepared.latencyFrames
        && now.tailFrames == instance.prepared.tailFrames && now.tailInfinite == instance.prepared.tailInfinite;
}

// What a stage in front of a voice changer must keep for its output to stay sample-aligned.
bool sameUpstreamStage(const Stage &s, const Stage &p)
{
    // Leaves out id, type and latency, which unchangedPath compares. It is stricter about the
    // rest: even a changed gain in front makes the changer's history unfit to continue.
    return s.effect.bypass == p.effect.bypass && s.effect.gain == p.effect.gain
        && s.effect.sourceEffect == p.effect.sourceEffect && s.effect.plugin == p.effect.plugin
        && s.streamGeneration == p.streamGeneration && s.effect.native == p.effect.native
        && s.effect.sidechainChannel == p.effect.sidechainChannel;
}

// The old processor moves over only if it accepts the new settings. If it refuses, or either side
// has none, the freshly prepared processor stays and starts without history.
template <class Processor, class... Settings>
void carryConfigured(std::unique_ptr<Processor> &into, std::unique_ptr<Processor> &from, const Settings &...settings)
{
    if (into && from && from->configure(settings...))
        std::swap(into, from);
}

// Here configure gives no verdict that is looked at, so the old processor moves over whenever both
// sides have one.
template <class Processor, class... Settings>
void carryReconfigured(std::unique_ptr<Processor> &into, std::unique_ptr<Processor> &from, const Settings &...settings)
{
    if (!into || !from)
        return;
    from->configure(settings...);
    std::swap(into, from);
}

// Takes the levels as they stand in the old stage, not their targets, so ramps and power
// measurements go on from the last value instead of jumping to the prepared ones.
void copyRunningLevels(Stage &s, const Stage &p)
{
    s.gain = p.gain;
    s.wet = p.wet;
    s.engage = p.engage;
    s.smoothedGain = p.smoothedGain;
    s.inputPower = p.inputPower;
    s.outputPower = p.outputPower;
}

// The caller must have checked that both delay lines have the same length, since the copied
// position indexes the exchanged buffer. The primed count moves along, so frames already collected
// need not be gathered again.
void carryDryDelay(Stage &s, Stage &p)
{
    std::swap(s.dryDelay, p.dryDelay);
    s.dryDelayPosition = p.dryDelayPosition;
    s.dryPrimed = p.dryPrimed;
}

// Moves a running voice changer transition over whole: both outgoing processors, the phase flags,
// the counters and the settings being left. The counters only make sense together with these
// processors.
void takeOverTransition(Stage &s, Stage &p)
{
    std::swap(s.previousVoiceChanger, p.previousVoiceChanger);
    std::swap(s.olderVoiceChanger, p.olderVoiceChanger);
    s.transitionActive = p.transitionActive;
    s.modeChange = p.modeChange;
    s.transitionCrossfade = p.transitionCrossfade;
    s.transitionPrimed = p.transitionPrimed;
    s.primeCount = p.primeCount;
    s.fadeCount = p.fadeCount;
    s.nestedFadeActive = p.nestedFadeActive;
    s.nestedFadeCount = p.nestedFadeCount;
    s.previousSettings = p.previousSettings;
    // The old stage has given its outgoing processors away, so it must no longer count as being in
    // transition.
    p.transitionActive = false;
}

// Counts the stages of channels, sends and mixes that hold this instance, bypassed ones included.
// A null argument would match stages without a plug-in, so mayRetire rules that out first.
std::size_t stagesUsing(const Impl &graph, const plugins::IsolatedPlugin *plugin)
{
    std::size_t count = 0;
    auto visit = [&count, plugin](const Node &node) {
        for (const Stage &s : node.stages)
            count += s.effect.plugin.get() == plugin ? 1 : 0;
    };
    for (const Node &node : graph.channels)
        visit(node);
    for (const Node &node : graph.sends)
        visit(node);
    for (const Node &node : graph.mixes)
        visit(node);
    return count;
}

// The old stage's buffers serve a block of the new graph.
bool sameBlockCapacity(const Impl &graph)
{
    // Equality is required, not just enough room: an old limit of 1024 frames does not serve a new
    // limit of 512.
    return graph.previousGraph != nullptr && graph.previousGraph->maxFrames == graph.maxFrames;
}

// An old stage that can play on in the new graph while it hands over: heard, without a key signal, its block
// buffers fit the new graph, and its output is real: a built-in stage, or a plug-in streaming with nothing left
// to ignore whose instance no other stage of either graph renders. A removed gain hands its level to the
// node's gain instead; a native module may run on in the new graph.
bool mayRetire(const Impl &graph, const Stage &p)
{
    // The capacity test also proves that previousGraph is set, which the plug-in case below relies
    // on when it dereferences it.
    if (!active(p) || hasSidechain(p) || !sameBlockCapacity(graph))
        return false;
    switch (p.effect.type) {
    case EffectType::Gain:
    case EffectType::NativeModule:
        return false;
    case EffectType::Vst3: {
        const plugins::IsolatedPlugin *plugin = p.effect.plugin.get();
        // One use in the old graph and none in the new one means nobody else drives this instance.
        // A plug-in that was merely moved to another node counts once in the new graph and
        // therefore does not retire.
        return plugin != nullptr && !p.engagePending && p.engage > 0.0f && p.pluginLatencyFrames == 0
            && plugin->streamGeneration() == p.streamGeneration && plugin->dryFallbackAllowed()
            && stagesUsing(*graph.previousGraph, plugin) == 1 && stagesUsing(graph, plugin) == 0;
    }
    case EffectType::Denoise:
    case EffectType::VoiceChanger:
        return false; // their bypass and mode changes keep fades of their own
    default:
        return true;
    }
}

// Compares position by position, so a reordered chain is a different list even with the same
// effects.
bool sameStageList(const Node &node, const Node &previous)
{
    if (node.stages.size() != previous.stages.size())
        return false;
    for (std::size_t i = 0; i < node.stages.size(); ++i)
        if (node.stages[i].effect.id != previous.stages[i].effect.id
            || node.stages[i].effect.type != previous.stages[i].effect.type)
            return false;
    return true;
}

} // namespace

// Fills the node's single retiring slot from the first source that applies: a plug-in instance
// replaced in adoptNode, a hand-over already running in the old node, or a stage that left the
// chain. A replacedFrom equal to the old stage count means that nothing was replaced.
void SessionGraph::Impl::takeRetiringStage(Node &node, Node &previous, bool playing, std::size_t replacedFrom)
{
    auto take = [&](Stage &p, Retiring how, std::size_t index) {
        node.retiring = how;
        node.retiringIndex = index;
        node.retiringPosition = 0;
        std::swap(node.retiringStage, p);
        // The old index pointed into the old graph's channel list. The channel count of this graph
        // marks it as having no key channel.
        node.retiringStage.sidechainIndex = channels.size();
    };
    if (replacedFrom < previous.stages.size()) {
        // adoptNode stored the replacement's position in node.retiringIndex when it chose
        // replacedFrom, so that value is passed back in unchanged.
        take(previous.stages[replacedFrom], Retiring::Replaced, node.retiringIndex);
        return;
    }
    // A hand-over still running in the old node goes on when the chain is the same (and, for a replaced
    // instance, its replacement was carried).
    if (previous.retiring != Retiring::None) {
        const std::size_t at = previous.retiringIndex;
        if (playing && sameBlockCapacity(*this) && sameStageList(node, previous)
            && (previous.retiring == Retiring::Removed
                || (at < node.stages.size() && node.stages[at].effect.plugin == previous.stages[at].effect.plugin))) {
            node.retiring = previous.retiring;
            node.retiringIndex = at;
            node.retiringPosition = previous.retiringPosition;
            std::swap(node.retiringStage, previous.retiringStage);
            // The stage now lives in the new node, so the old one must stop claiming it.
            previous.retiring = Retiring::None;
        }
        // Returns in either case: a running hand-over that cannot go on is dropped, and no other
        // removed stage starts to fade in this node during the same change.
        return;
    }
    // A node that was not playing has nothing audible to fade.
    if (!playing)
        return;
    auto isNew = [&previous](const Stage &s) {
        for (const Stage &p : previous.stages)
            if (p.effect.id == s.effect.id && p.effect.type == s.effect.type)
                return false;
        return true;
    };
    // A removed stage fades out where it stood: in front of the first kept stage that followed it.
    for (std::size_t j = 0; j < previous.stages.size(); ++j) {
        Stage &p = previous.stages[j];
        bool kept = false;
        std::size_t before = 0;
        for (const Stage &s : node.stages) {
            std::size_t k = 0;
            while (k < previous.stages.size()
                   && (previous.stages[k].effect.id != s.effect.id || previous.stages[k].effect.type != s.effect.type))
                ++k;
            kept = kept || k == j;
            // Counts the new stages whose counterpart stood in front of the removed one. With old
            // A, B, C and new A, C, removing B gives 1, the slot between A and C. With new A, N, C
            // it is still 1, since N has no counterpart, and N may then take over from B.
            before += k < j ? 1 : 0;
        }
        // Only the first removed stage that qualifies gets the slot. Further removed stages end
        // without a hand-over here.
        if (!kept && mayRetire(*this, p)) {
            // A new stage in its place with the same latency takes over from it, as another instance would.
            const bool replaced = before < node.stages.size() && isNew(node.stages[before])
                && node.stages[before].latency() == p.latency();
            take(p, replaced ? Retiring::Replaced : Retiring::Removed, before);
            return;
        }
    }
}

// The strict test for a stage in front of a voice changer: its output must run on unchanged in
// both graphs. Only gains, native modules and voice changers can pass; any other type fails even
// with equal settings, and so does a stage with a key channel.
bool SessionGraph::Impl::ordinaryPrefixMatches(const Stage &stage, const Stage &previous)
{
    const Effect &s = stage.effect;
    const Effect &p = previous.effect;
    if (s.id != p.id || s.type != p.type || s.bypass != p.bypass || s.gain != p.gain || !sameTiming(stage, previous)
        || s.sourceEffect != p.sourceEffect || hasSidechain(stage) || hasSidechain(previous))
        return false;
    switch (s.type) {
    case EffectType::Gain:
        return true;
    case EffectType::NativeModule:
        // nativeAdopted is set by adoptNode, so this can only hold once the module's own stage has
        // been adopted. Stages must be adopted front to back, and a channel before a mix that
        // tests it.
        return s.native && s.native == p.native && stage.nativeAdopted && previous.eventsDelivered
            && !stage.nativeFaulted && !previous.nativeFaulted && nativeHealthy(*s.native)
            && sameEvents(s.parameterEvents, p.parameterEvents);
    case EffectType::VoiceChanger:
        // A changer in the middle of a transition does not count as unchanged, even when mode and
        // settings agree.
        return !previous.transitionActive && s.voiceChanger.mode == p.voiceChanger.mode
            && sameVoiceChangerSettings(s.voiceChanger, p.voiceChanger);
    default:
        return false;
    }
}

// Checks that two nodes run on the same time axis with the same external instances. Without
// allowTransitions, changed levels and settings are tolerated. With it, each stage must either
// follow the old one's voice changer transition or pass the strict prefix test.
bool SessionGraph::Impl::sameNodeTimebase(const Node &node, const Node &previous, bool allowTransitions,
                                          bool ignoreInputLatency) const
{
    if (!ignoreInputLatency && node.inputLatency != previous.inputLatency)
        return false;
    if (node.stages.size() != previous.stages.size())
        return false;
    for (std::size_t i = 0; i < node.stages.size(); ++i) {
        const Stage &s = node.stages[i];
        const Stage &p = previous.stages[i];
        const bool inTransition = allowTransitions && followsTransitionOf(s, p);
        if (allowTransitions && !inTransition && !ordinaryPrefixMatches(s, p))
            return false;
        if (s.effect.id != p.effect.id || s.effect.type != p.effect.type
            || s.effect.sourceEffect != p.effect.sourceEffect)
            return false;
        if (!inTransition && !sameTiming(s, p))
            return false;
        if (s.effect.sidechainChannel != p.effect.sidechainChannel)
            return false;
        if (!inTransition && s.effect.type == EffectType::VoiceChanger
            && s.effect.voiceChanger.mode != p.effect.voiceChanger.mode
            && (!followsTransitionOf(s, p) || s.intrinsicLatency() != p.intrinsicLatency()))
            return false;
        // An equal plug-in pointer is not enough: a different stream generation means that the
        // instance restarted and its output position no longer matches.
        if (s.sidechainDelay.size() != p.sidechainDelay.size() || s.effect.plugin != p.effect.plugin
            || s.streamGeneration != p.streamGeneration || s.effect.native != p.effect.native)
            return false;
        // Without the previous graph the sources of the key channel cannot be compared, so a keyed
        // stage then counts as changed.
        if (hasSidechain(s)
            && (!previousGraph || !sameSidechainSources(config, previousGraph->config, s.effect.sidechainChannel)))
            return false;
    }
    return true;
}

// Decides whether the signal entering a node is the same as before, so that an old and a new voice
// changer can be crossfaded on it. The node is found by address in this graph's lists, and the
// test then follows its input upstream: a send checks its channel, a mix checks each send feeding
// it and their channels. The node's own stages are left to the caller.
bool SessionGraph::Impl::ordinaryVoiceInputMatches(const Node &node) const
{
    if (!ordinaryRoutes || !previousGraph)
        return false;
    const Impl &old = *previousGraph;
    if (old.channels.size() != channels.size() || old.sends.size() != sends.size()
        || old.mixes.size() != mixes.size())
        return false;

    // Two tests per node: equal timing and instances first, then the strict prefix test on each
    // stage. The first also guarantees equal stage counts, which makes the shared index valid.
    const auto channelTest = [this](const Node &now, const Node &before) {
        if (!sameNodeTimebase(now, before, false, false))
            return false;
        for (std::size_t k = 0; k < now.stages.size(); ++k)
            if (!ordinaryPrefixMatches(now.stages[k], before.stages[k]))
                return false;
        return true;
    };
    // The old send at the same index has settled on the delay this send now wants.
    const auto delaySettled = [&old, this](std::size_t j) {
        const SendState &before = old.sends[j];
        const std::int64_t target = sends[j].targetDelay;
        return before.crossfadeRemaining == 0 && before.previousDelay == target && before.currentDelay == target;
    };

    for (std::size_t c = 0; c < channels.size(); ++c) {
        if (&node != &channels[c])
            continue;
        // A muted node never qualifies.
        if (config.channels[c].muted)
            return false;
        // Sends fed by this channel must have finished their own delay crossfades; one still
        // moving makes the whole channel fail.
        for (std::size_t j = 0; j < sends.size(); ++j)
            if (sends[j].channelIndex == c && !delaySettled(j))
                return false;
        return true;
    }
    for (std::size_t j = 0; j < sends.size(); ++j) {
        if (&node != &sends[j])
            continue;
        const SendState &send = sends[j];
        const SendState &before = old.sends[j];
        // These range checks must come before the lookups below, which use the indices without
        // further tests.
        if (!delaySettled(j) || config.sends[j].muted || send.channelIndex >= channels.size()
            || send.mixIndex >= mixes.size() || before.channelIndex >= old.channels.size())
            return false;
        if (config.channels[send.channelIndex].muted || config.mixes[send.mixIndex].muted)
            return false;
        return channelTest(channels[send.channelIndex], old.channels[before.channelIndex]);
    }
    for (std::size_t m = 0; m < mixes.size(); ++m) {
        if (&node != &mixes[m])
            continue;
        if (config.mixes[m].muted)
            return false;
        for (std::size_t j = 0; j < sends.size(); ++j) {
            const std::size_t c = sends[j].channelIndex;
            if (sends[j].mixIndex != m)
                continue;
            if (c >= channels.size() || !channelTest(sends[j], old.sends[j])
                || !channelTest(channels[c], old.channels[c]))
                return false;
        }
        return true;
    }
    // Reached only if the node is not an element of this graph's own channels, sends or mixes,
    // such as a copy.
    return false;
}

// Tests whether a denoiser still receives its input over the same route. Stages in front may
// differ in bypass, gain or settings, but not in identity, timing, key channel or external
// instance. A latched mute, applied privacy or a fault on either side rules it out.
bool SessionGraph::Impl::sameDenoiseRouteInput(const Node &node, const Node &previous, std::size_t index,
                                               std::size_t previousIndex) const
{
    if (privacyApplied || outputMuteLatched || node.faulted || previous.faulted || index != previousIndex
        || node.inputLatency != previous.inputLatency)
        return false;
    // An index equal to the stage count is allowed, since only stages before it are read.
    if (index > node.stages.size() || index > previous.stages.size())
        return false;
    for (std::size_t k = 0; k < index; ++k) {
        const Stage &s = node.stages[k];
        const Stage &p = previous.stages[k];
        if (s.effect.id != p.effect.id || s.effect.type != p.effect.type
            || s.effect.sourceEffect != p.effect.sourceEffect || !sameTiming(s, p)
            || s.effect.sidechainChannel != p.effect.sidechainChannel || s.effect.plugin != p.effect.plugin
            || s.streamGeneration != p.streamGeneration || s.effect.native != p.effect.native)
            return false;
        if (s.effect.plugin && !s.effect.plugin->dryFallbackAllowed())
            return false;
    }
    return true;
}

// Accepts a change in front of a native module only if it is exactly one bypass toggle of the
// denoiser named by denoiseTransitionEffectId. The range includes the stage at last, and each
// stage in it must be that denoiser or an unchanged native module.
bool SessionGraph::Impl::denoiseInputTransition(const Node &node, const Node &previous, std::size_t last,
                                                std::size_t previousLast) const
{
    if (denoiseTransitionEffectId == 0 || last != previousLast || node.inputLatency != previous.inputLatency)
        return false;
    if (last >= node.stages.size() || last >= previous.stages.size())
        return false;
    int changes = 0;
    for (std::size_t k = 0; k <= last; ++k) {
        const Stage &s = node.stages[k];
        const Stage &p = previous.stages[k];
        if (s.effect.id != p.effect.id || s.effect.type != p.effect.type
            || s.effect.sourceEffect != p.effect.sourceEffect || hasSidechain(s) || hasSidechain(p)
            || s.intrinsicLatency() != p.intrinsicLatency())
            return false;
        if (s.denoise && p.denoise) {
            if (s.effect.id != denoiseTransitionEffectId || s.effect.gateEnabled || p.effect.gateEnabled
                || !sameDenoiseSettings(s.effect.denoise, p.effect.denoise))
                return false;
            // The toggled denoiser may change its present latency; without a toggle the latency
            // has to match. For a denoiser followed by a native module, a flipped bypass counts 1
            // and the module must be identical, giving true.
            if (s.effect.bypass != p.effect.bypass) {
                if (++changes > 1)
                    return false;
            } else if (s.latency() != p.latency()) {
                return false;
            }
        } else if (s.effect.type != EffectType::NativeModule || s.effect.native != p.effect.native
                   || s.effect.bypass != p.effect.bypass || s.latency() != p.latency()) {
            return false;
        }
    }
    // No toggle at all gives 0 and therefore false: this predicate proves a transition, not
    // equality.
    return changes == 1;
}

// Works in a fixed order: node levels first, then the gains of removed effects, then the waiting
// state of plug-ins, then stage by stage, and the retiring stage last. A continue in the stage
// loop leaves the new stage as prepared, apart from fields set before it.
void SessionGraph::Impl::adoptNode(Node &node, Node &previous, NodeMeter &meter, const NodeMeter &previousMeter)
{
    node.gain = previous.gain;
    node.muteSilent = previous.muteSilent;
    node.muteHold = previous.muteHold;
    node.faultLatched = previous.faultLatched;
    // The count runs on across graphs because later adoptions read it to tell whether a node was
    // playing and for how long.
    meter.framesProcessed = previousMeter.framesProcessed;

    // A gain effect that left the chain hands the level it stood at to the node's own gain, which glides from
    // there to the node's setting as a fader move does: the removal is heard as a ramp, not a step.
    for (const Stage &p : previous.stages) {
        if (p.effect.type != EffectType::Gain || p.effectivelyBypassed())
            continue;
        bool kept = false;
        for (const Stage &s : node.stages)
            kept = kept || (s.effect.id == p.effect.id && s.effect.type == p.effect.type);
        // Removed gains multiply: a node level of 0.8 and an effect standing at 0.5 give 0.4 as
        // the start of the ramp. Bypassed gains were skipped above because they did not shape the
        // sound.
        if (!kept)
            node.gain *= p.smoothedGain;
    }

    // A plug-in whose dry delay starts empty in a node that was playing plays its input until that delay has
    // filled, and is faded in after it, rather than the empty delay's silence.
    const bool playing = previousMeter.framesProcessed > 0 && !previous.faultLatched && !privacyApplied
                         && !outputMuteLatched;
    // Does nothing for a stage without a dry delay, which has no silence to bridge, nor for a node
    // that was not playing.
    auto waitForDryDelay = [playing](Stage &s) {
        if (!playing || s.effect.type != EffectType::Vst3 || !active(s) || s.dryDelay.empty())
            return;
        s.engagePending = true;
        s.engage = 0.0f;
    };
    // A plug-in that was not running here before waits so.
    for (Stage &s : node.stages) {
        if (s.effect.type != EffectType::Vst3)
            continue;
        const Stage *before = nullptr;
        for (const Stage &p : previous.stages)
            if (p.effect.id == s.effect.id && p.effect.type == EffectType::Vst3) {
                before = &p;
                break;
            }
        // Waiting applies when there was no such plug-in stage before, when the old one was itself
        // still waiting, or when the old one had no instance and the new one has.
        if (!before || before->engagePending || (!before->effect.plugin && s.effect.plugin))
            waitForDryDelay(s);
    }
    if (node.stages.empty() || previous.stages.empty()) {
        // With no stages on one side there is nothing to pair, but a removed stage may still need
        // its fade. The old stage count says that no instance was replaced.
        takeRetiringStage(node, previous, playing, previous.stages.size());
        return;
    }

    std::size_t replacedFrom = previous.stages.size();
    for (std::size_t i = 0; i < node.stages.size(); ++i) {
        Stage &s = node.stages[i];
        std::size_t j = 0;
        // The counterpart may stand at another index than i, for example after stages were
        // reordered. Stages that need an unchanged path compare the two indices later.
        while (j < previous.stages.size()
               && (previous.stages[j].effect.id != s.effect.id || previous.stages[j].effect.type != s.effect.type))
            ++j;
        if (j == previous.stages.size())
            continue;
        Stage &p = previous.stages[j];
        const EffectType type = s.effect.type;
        const bool changer = type == EffectType::VoiceChanger;
        const bool native = type == EffectType::NativeModule;

        if (s.denoise || native || changer) {
            // The old transition is either priming, where its incoming changer is not heard yet,
            // or fading, where both are audible. The two exclude each other, and each needs an
            // outgoing processor.
            const bool oldPriming =
                p.transitionCrossfade && p.transitionActive && !p.transitionPrimed && p.previousVoiceChanger;
            const bool oldFading =
                p.transitionCrossfade && p.transitionActive && p.transitionPrimed && p.previousVoiceChanger;
            // A changer can only be faded out if it was really being heard, so the old node must
            // have run for its latency plus one fade: with 480 and 384 frames, at least 864.
            const bool ready = changer && ordinaryVoiceInputMatches(node) && !privacyApplied && !outputMuteLatched
                && !node.faulted && !previous.faulted && s.voiceChanger && p.voiceChanger && active(s) && active(p)
                && (oldPriming || oldFading || !p.transitionActive) && !p.voiceChangerDry
                && previousMeter.framesProcessed >= std::uint64_t(p.intrinsicLatency()) + std::uint64_t(s.fadeFrames);

            // These processors hold history tied to their input. Unless a transition id is set or
            // the one accepted denoiser toggle is in front, a changed path leaves the new stage
            // with its fresh processor.
            if (!unchangedPath(node, previous, i, j)
                && !(native && denoiseInputTransition(node, previous, i, j)) && vstTransitionEffectId == 0
                && builtinTransitionEffectId == 0)
                continue;

            // Two strengths of the same question: ordinaryPrefix allows a crossfade to another
            // mode or latency, while upstreamKept is the minimum for carrying a voice changer at
            // all.
            bool ordinaryPrefix = ready;
            bool upstreamKept = true;
            for (std::size_t k = 0; k < i; ++k) {
                if (k >= previous.stages.size()) {
                    ordinaryPrefix = upstreamKept = false;
                    break;
                }
                if (!ordinaryPrefixMatches(node.stages[k], previous.stages[k]))
                    ordinaryPrefix = false;
                if (!sameUpstreamStage(node.stages[k], previous.stages[k]))
                    upstreamKept = false;
            }
            if (changer && !upstreamKept)
                continue;
            if (!ordinaryPrefix && s.intrinsicLatency() != p.intrinsicLatency())
                continue;

            if (changer) {
                const bool modeChanged = s.effect.voiceChanger.mode != p.effect.voiceChanger.mode;
                if (ordinaryPrefix && (modeChanged || s.intrinsicLatency() != p.intrinsicLatency())) {
                    // While priming, the audible changer is the one the old stage was leaving, so
                    // that one is faded out and the unheard newcomer stays behind. Otherwise the
                    // old stage's own changer is the audible one.
                    s.previousSettings = oldPriming ? p.previousSettings : p.effect.voiceChanger;
                    std::swap(s.previousVoiceChanger, oldPriming ? p.previousVoiceChanger : p.voiceChanger);
                    if (oldFading) {
                        // Example: the old stage was fading from A to B and C is now wanted. B
                        // becomes the outgoing changer, and A goes into the older slot so that its
                        // fade can finish inside the new one from the same count.
                        std::swap(s.olderVoiceChanger, p.previousVoiceChanger);
                        s.nestedFadeActive = true;
                        s.nestedFadeCount = p.fadeCount;
                    } else if (oldPriming && p.nestedFadeActive) {
                        std::swap(s.olderVoiceChanger, p.olderVoiceChanger);
                        s.nestedFadeActive = true;
                        s.nestedFadeCount = p.nestedFadeCount;
                    }
                    s.transitionCrossfade = s.transitionActive = s.modeChange = true;
                } else if (!privacyApplied && !outputMuteLatched && !node.faulted && !previous.faulted
                           && s.voiceChanger && p.voiceChanger && !modeChanged
                           && p.voiceChanger->configure(s.effect.voiceChanger)) {
                    // The mode is unchanged, so the running processor goes on with the new
                    // settings and no crossfade is needed. configure was the last condition, so
                    // the old processor is altered only when all other conditions hold.
                    std::swap(s.voiceChanger, p.voiceChanger);
                    s.voiceChangerDry = p.voiceChangerDry;
                    s.voiceChangerBypassFade = p.voiceChangerBypassFade;
                    s.bypassCounter = p.bypassCounter;
                    // A bypass toggle becomes a fade. If none was running, one is first set at the
                    // old state and then given the new target; an existing fade just turns round
                    // from its present level.
                    if (active(s) != active(p)) {
                        if (!s.voiceChangerBypassFade.present)
                            settleFadeAt(s.voiceChangerBypassFade, active(p));
                        retargetFade(s.voiceChangerBypassFade, active(s));
                    }
                    // The old changer was running dry and is wanted again, so the counter covers
                    // its latency plus one fade, for example 480 + 384 = 864 frames. It reads the
                    // old stage's dry flag, since the new one is cleared below.
                    if (active(s) && p.voiceChangerDry && s.intrinsicLatency() > 0)
                        s.bypassCounter = std::uint64_t(s.intrinsicLatency()) + std::uint64_t(s.fadeFrames);
                    if (p.transitionActive)
                        takeOverTransition(s, p);
                } else {
                    // Nothing is carried, not even levels: the stage begins with the processor
                    // prepared for it.
                    continue;
                }
                if (active(s))
                    s.voiceChangerDry = false;
            }
        }

        if (type == EffectType::Vst3 || native) {
            if (hasSidechain(s) || hasSidechain(p)) {
                // A stage without a key channel has an index past the end and fails here. Both
                // graphs must name the same channel, and below it must have the same sources, or
                // the key delay would hold foreign audio.
                if (s.effect.sidechainChannel != p.effect.sidechainChannel || s.sidechainIndex >= config.channels.size()
                    || !previousGraph)
                    continue;
                const Channel *before = channelById(previousGraph->config, s.effect.sidechainChannel);
                if (!before || before->sourceIds != config.channels[s.sidechainIndex].sourceIds)
                    continue;
            }
            if (native) {
                if (s.effect.native != p.effect.native)
                    continue;
                // Has to be set before the stages behind this one are examined, because
                // ordinaryPrefixMatches asks for it.
                s.nativeAdopted = true;
                s.nativePosition = p.nativePosition;
                s.nativeFaulted = p.nativeFaulted;
                s.nativeDry = p.nativeDry;
                s.nativeFaultPending = p.nativeFaultPending;
                s.passThrough = p.passThrough;
                const bool toggled = active(s) != active(p);
                // The first case holds only with the same timing and no toggle. Otherwise a
                // transition id is needed: a built-in one also starts the flag on a toggle, while
                // a plug-in one merely keeps it. Without either it ends.
                if (p.nativeKeepRunning && !toggled && sameNodeTimebase(node, previous, false, false))
                    s.nativeKeepRunning = true;
                else if (builtinTransitionEffectId != 0)
                    s.nativeKeepRunning = p.nativeKeepRunning || toggled;
                else if (vstTransitionEffectId != 0)
                    s.nativeKeepRunning = p.nativeKeepRunning;
                else
                    s.nativeKeepRunning = false;
            } else {
                s.pluginAdopted = s.effect.plugin == p.effect.plugin;
                if (s.pluginAdopted && s.streamGeneration == p.streamGeneration) {
                    // Must be copied before the comparison below, because a plug-in stage's
                    // latency() can depend on it.
                    s.pluginLatencyFrames = p.pluginLatencyFrames;
                    if (s.latency() != p.latency()) {
                        if (active(s) != active(p))
                            s.wet = p.wet;
                        // The latency changed and no plug-in transition covers it, so the levels
                        // and the dry delay, which fit the old timing, are not carried.
                        if (vstTransitionEffectId == 0)
                            continue;
                    }
                } else if (replacedFrom == previous.stages.size() && playing && s.effect.plugin && active(s)
                           && s.latency() == p.latency() && s.dryDelay.size() == p.dryDelay.size()
                           && mayRetire(*this, p)) {
                    // Another instance of a running one: the old instance plays on until the new one is usable
                    // and is then crossfaded to it; the new stage takes a copy of the dry path and the levels.
                    std::copy(p.dryDelay.begin(), p.dryDelay.end(), s.dryDelay.begin());
                    // The dry path was copied rather than exchanged because the old stage plays on
                    // as the retiring one and still needs its own. The equal lengths tested above
                    // make the copy fit.
                    s.dryDelayPosition = p.dryDelayPosition;
                    s.dryPrimed = p.dryPrimed;
                    s.engagePending = false;
                    s.engage = p.engage;
                    s.wet = p.wet;
                    // Marks the old stage for takeRetiringStage and keeps the position of its
                    // replacement. As the branch requires that nothing was marked before, at most
                    // one instance per node is crossfaded this way.
                    replacedFrom = j;
                    node.retiringIndex = i;
                    continue;
                } else {
                    // Another instance, or one that restarted its stream: only the dry path continues.
                    if (unchangedPath(node, previous, i, j) && s.latency() == p.latency()
                        && s.dryDelay.size() == p.dryDelay.size()
                        && (!p.effect.plugin || p.effect.plugin->dryFallbackAllowed())) {
                        // The dry path may continue only if nothing in front changed and the old
                        // plug-in, if there was one, allowed its dry signal to be used. Otherwise
                        // the empty delay has to fill first.
                        carryDryDelay(s, p);
                        if (s.engagePending)
                            s.engage = p.engage;
                    } else {
                        waitForDryDelay(s);
                    }
                    continue;
                }
            }
            // Delays of different length are not exchanged, since the copied write position might
            // lie outside the new one.
            if (s.sidechainDelay.size() == p.sidechainDelay.size()) {
                std::swap(s.sidechainDelay, p.sidechainDelay);
                s.sidechainDelayWrite = p.sidechainDelayWrite;
            }
        }

        copyRunningLevels(s, p);

        // The old voice state is kept only if both sides agree on denoising. The new settings are
        // then applied to the state just taken over, so this has to follow the exchange.
        if (s.voice && p.voice && s.voice->denoiseActive == p.voice->denoiseActive) {
            std::swap(s.voice, p.voice);
            Mixer::configureVoiceDSP(s.voice->state, s.effect.voice, sampleRate);
        }
        carryReconfigured(s.module, p.module, s.effect.voice, s.effect.voiceOptions);
        carryConfigured(s.stereo, p.stereo, s.effect.stereo);
        carryConfigured(s.softClip, p.softClip, s.effect.softClip);
        carryConfigured(s.adaptiveEq, p.adaptiveEq, s.effect.adaptiveEq);
        // The newly designed filter stays and takes over only the signal history, unlike the
        // processors above, which move over whole.
        if (s.linearPhaseEq && p.linearPhaseEq)
            s.linearPhaseEq->adoptHistory(*p.linearPhaseEq);
        // A shared processor also covers its partner, so it is carried only if the pair still has
        // the same second effect.
        if (s.partnerEffectId == p.partnerEffectId)
            carryConfigured(s.transform, p.transform, s.transformMorph, s.transformCorrection);
        carryReconfigured(s.postDenoiseExpander, p.postDenoiseExpander, s.effect.voice);
        // Quality is given to the suppressor when it is constructed, so a different quality keeps
        // the newly built one, as does a different key channel.
        if (s.effect.resonance.quality == p.effect.resonance.quality
            && s.effect.sidechainChannel == p.effect.sidechainChannel)
            carryConfigured(s.resonance, p.resonance, s.effect.resonance);

        if (s.denoise && p.denoise) {
            const bool gated = s.effect.gateEnabled || p.effect.gateEnabled;
            const bool sameSettings = !gated && sameDenoiseSettings(s.effect.denoise, p.effect.denoise);
            // The old dry delay must hold at least one full latency of audio: at 480 frames, a
            // primed count of 479 is not enough.
            const bool routeOk = !gated && sameDenoiseRouteInput(node, previous, i, j)
                && s.dryDelay.size() == p.dryDelay.size()
                && p.dryPrimed >= std::uint64_t(s.intrinsicLatency());
            const bool toggled = active(s) != active(p);
            // The transition id may name the effect itself or the one it was derived from through
            // sourceEffect.
            const bool proven = builtinTransitionEffectId != 0
                && (builtinTransitionEffectId == s.effect.id || builtinTransitionEffectId == s.effect.sourceEffect);
            const bool provenToggle = proven && sameSettings && routeOk && toggled;
            if (provenToggle) {
                // A running fade turns round from its present level. Without one, a fade is
                // started only from a settled level of exactly 0 or 1; any level in between leaves
                // bypassFade absent, and the toggle then takes the restart path below.
                if (p.bypassFade.present) {
                    s.bypassFade = p.bypassFade;
                    retargetFade(s.bypassFade, active(s));
                } else if (p.wet == 0.0f || p.wet == 1.0f) {
                    settleFadeAt(s.bypassFade, p.wet == 1.0f);
                    retargetFade(s.bypassFade, active(s));
                }
            } else if (p.bypassFade.present) {
                // Without a proven toggle, a running fade goes on if route and bypass are
                // unchanged. On a toggle its level becomes the starting wet level, and otherwise
                // it is ended at the state the stage is in.
                if (routeOk && !toggled)
                    s.bypassFade = p.bypassFade;
                else if (toggled)
                    s.wet = p.bypassFade.level;
                else
                    settleFadeAt(s.bypassFade, active(s));
            }
            // A proven toggle fades against the running processor, so it continues too.
            if (!toggled || (provenToggle && s.bypassFade.present)) {
                std::swap(s.denoise, p.denoise);
                s.denoise->configure(s.effect.denoise);
                s.denoiseDry = p.denoiseDry;
                s.denoiseFadeHold = p.denoiseFadeHold;
                s.denoiseFadeLevel = p.denoiseFadeLevel;
            } else {
                // The new denoiser starts without history. If it is active, its output is held
                // back for its latency, for example 480 frames, and rises from zero; if bypassed,
                // there is nothing to hold.
                s.denoiseDry = s.effectivelyBypassed();
                s.denoiseFadeHold = active(s) ? s.intrinsicLatency() : 0;
                s.denoiseFadeLevel = 0.0f;
            }
        }

        // Applies to any stage type that got this far. After a change of latency the lengths
        // differ, and the new, empty delay stays.
        if (s.dryDelay.size() == p.dryDelay.size())
            carryDryDelay(s, p);
    }
    // Comes after the loop because it can exchange a whole stage out of the old node, and the
    // matching above still reads the old list.
    takeRetiringStage(node, previous, playing, replacedFrom);
}

} // namespace parv::session
