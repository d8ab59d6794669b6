// The checks that prove an edit to be one exact bypass switch, and that two graphs route alike: each
// against a running old graph and a freshly prepared new one.

#include "BlockTestGraphs.h"
#include "GraphBuilders.h"
#include "ScriptedPluginEffects.h"


#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace parv::session {
namespace {

using namespace blocktest;
using testing::ScriptedPlugin;
using Impl = SessionGraph::Impl;

// Runs enough of a tone through the graph that every delay line and dry path holds its full history.
void play(SessionGraph &graph, int blocks = 12)
{
    // Holds 256 stereo frames, two floats each. The default 12 blocks feed 3072 frames in all.
    std::vector<float> tone(512);
    for (int b = 0; b < blocks; ++b) {
        // The phase runs on from block to block: block 1 starts at sample 256, where block 0
        // stopped, so the tone has no jump at a block border. Left and right carry the same value.
        for (std::size_t f = 0; f < 256; ++f)
            tone[2 * f] = tone[2 * f + 1] = 0.25f * float(std::sin(0.05 * double(b * 256 + int(f))));
        // A fatal assertion leaves only this helper, not the test that called it. After a failed
        // block the caller still goes on to its own checks, with less history in the graph than
        // they count on.
        ASSERT_TRUE(runBlock(graph, tone.data(), 256));
    }
}

// Owns both graphs for one table row. The tests take references into them through impl(), so the
// pair must outlive every such reference.
struct Pair {
    std::unique_ptr<SessionGraph> old, next;
};

// The old graph is prepared and played unless `fresh`; the new one is only prepared.
Pair pairOf(const Config &old, const Config &next, std::size_t nextFrames = 256, bool fresh = false)
{
    // Only the new graph receives `nextFrames`; the old one keeps the default of build. A row that
    // passes 512 therefore gets two graphs that differ in block capacity and in nothing else.
    Pair p{build(old), build(next, 48000, nextFrames)};
    // A graph that failed to build is left null and is not played, so the test's own assertion on
    // the pair reports it instead of a crash here.
    if (p.old && !fresh)
        play(*p.old);
    return p;
}

// Each row starts from one valid edit, the bypass of 1001, and changes a single circumstance
// before the graphs are built. A row that expects false thus shows that this one circumstance is
// enough to refuse the proof. The two graphs are then compared through exactVstTransition, called
// on the new graph with the old one as argument.
TEST(ExactVstTransition, HoldsOnlyForSwitchesOfTheNamedPluginThatCanFallBackToDry)
{
    // Channel 101 runs plug-in 1001 (64 frames), channel 102 plug-in 1002 (32 frames); the edit bypasses 1001.
    struct Case {
        const char *name;
        // Runs after the bypass of 1001 has been written into `next`, so a row that wants no such
        // switch has to undo it. `a` is the double behind 1001 and `b` the one behind 1002.
        std::function<void(Config &old, Config &next, ScriptedPlugin &a, ScriptedPlugin &b)> edit;
        // The defaults describe a refused edit of 1001 at equal capacity with a played old graph.
        // Rows that expect the proof to hold must spell out every field up to `expected`.
        std::uint64_t effectId = 1001;
        std::size_t nextFrames = 256;
        bool fresh = false;
        bool expected = false;
    };
    const Case cases[] = {
        {"named plug-in bypassed", [](Config &, Config &, ScriptedPlugin &, ScriptedPlugin &) {}, 1001, 256, false,
         true},
        {"named plug-in engaged",
         [](Config &old, Config &next, ScriptedPlugin &, ScriptedPlugin &) {
             // Turns the prepared edit round: the old graph is bypassed and the new one runs the
             // plug-in. The proof has to hold in both directions.
             old.channels[0].effects[0].bypass = true;
             next.channels[0].effects[0].bypass = false;
         },
         1001, 256, false, true},
        {"another bypass changed too",
         [](Config &, Config &next, ScriptedPlugin &, ScriptedPlugin &) { next.channels[1].effects[0].bypass = true; }},
        {"a stage of the same instance switched with it",
         [](Config &old, Config &next, ScriptedPlugin &, ScriptedPlugin &) {
             // Both graphs get the same sourceEffect, so the sharing itself is no change. Stage
             // 1002 now counts as part of instance 1001, and its bypass moves together with the
             // named one, which is why this row holds while "another bypass changed too" does not.
             old.channels[1].effects[0].sourceEffect = next.channels[1].effects[0].sourceEffect = 1001;
             next.channels[1].effects[0].bypass = true;
         },
         1001, 256, false, true},
        {"only the stage sharing the instance switched",
         [](Config &old, Config &next, ScriptedPlugin &, ScriptedPlugin &) {
             // Takes back the prepared bypass, so effect 1001 itself stays engaged in both graphs.
             // The one switch left is on stage 1002, which shares the instance; that is not enough
             // when the named effect has not moved.
             next.channels[0].effects[0].bypass = false;
             old.channels[1].effects[0].sourceEffect = next.channels[1].effects[0].sourceEffect = 1001;
             next.channels[1].effects[0].bypass = true;
         }},
        {"other block capacity", [](Config &, Config &, ScriptedPlugin &, ScriptedPlugin &) {}, 1001, 512},
        {"no effect named", [](Config &, Config &, ScriptedPlugin &, ScriptedPlugin &) {}, 0},
        {"nothing switched",
         [](Config &, Config &next, ScriptedPlugin &, ScriptedPlugin &) { next.channels[0].effects[0].bypass = false; }},
        {"plug-in may not fall back to dry",
         [](Config &, Config &, ScriptedPlugin &a, ScriptedPlugin &) { a.setDryFallbackAllowed(false); }},
        {"plug-in not ready",
         [](Config &, Config &, ScriptedPlugin &a, ScriptedPlugin &) { a.setStatus(plugins::PluginStatus::Crashed); }},
        {"history does not cover the new delays", [](Config &, Config &, ScriptedPlugin &, ScriptedPlugin &) {},
         1001, 256, true},
        {"a send gain changed",
         [](Config &, Config &next, ScriptedPlugin &, ScriptedPlugin &) { next.sends[1].linearGain = 0.5f; }},
        {"a send became a duck target",
         [](Config &, Config &next, ScriptedPlugin &, ScriptedPlugin &) { next.sends[1].duckTarget = true; }},
        {"a channel muted",
         [](Config &, Config &next, ScriptedPlugin &, ScriptedPlugin &) { next.channels[1].muted = true; }},
        {"a mix gain changed",
         [](Config &, Config &next, ScriptedPlugin &, ScriptedPlugin &) { next.mixes[0].linearGain = 0.5f; }},
        {"a sink moved",
         [](Config &, Config &next, ScriptedPlugin &, ScriptedPlugin &) { next.sinkBindings[0].channel = 2; }},
        {"a source became the microphone",
         [](Config &, Config &next, ScriptedPlugin &, ScriptedPlugin &) { next.sources[1].microphone = true; }},
        {"an effect gain changed",
         [](Config &old, Config &next, ScriptedPlugin &, ScriptedPlugin &) {
             // The old chain receives its copy before the gain is changed, so both graphs hold
             // effect 1003 at the same place and differ only in its gain value.
             Effect gain = effectOf(EffectType::Gain, 1003);
             old.channels[1].effects.push_back(gain);
             gain.gain = 0.5f;
             next.channels[1].effects.push_back(gain);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Doubles are made anew for each row, because the edits script them and playing leaves
        // history in them. Both configurations refer to the same two doubles, as a real edit keeps
        // its plug-in instances.
        auto a = plugin(64), b = plugin(32);
        Config old = routes(2);
        // Gives both graphs one sink binding, which the "a sink moved" row needs in order to have
        // something to change.
        old.sinkBindings = {{401, 301, 7, 0}};
        old.channels[0].effects = {pluginEffect(1001, a)};
        old.channels[1].effects = {pluginEffect(1002, b)};
        Config next = old;
        // Must come after the copy and before the row's edit: the copy keeps `old` engaged, and
        // the edit may still undo or extend this switch.
        next.channels[0].effects[0].bypass = true;
        c.edit(old, next, *a, *b);
        Pair p = pairOf(old, next, c.nextFrames, c.fresh);
        ASSERT_TRUE(p.old && p.next);
        EXPECT_EQ(p.next->impl().exactVstTransition(p.old->impl(), c.effectId, false), c.expected);
        // Only a row that held can show that the stream matters, since the others are refused
        // already. The stage touched belongs to 1002 on the other channel, so a changed stream
        // refuses the proof even where the named effect's own stage is as before.
        if (c.expected) {
            // The same edit once the old stage ran another stream of its plug-in.
            p.old->impl().channels[1].stages[0].streamGeneration += 1;
            EXPECT_FALSE(p.next->impl().exactVstTransition(p.old->impl(), c.effectId, false));
        }
    }
}

// Here the last argument of exactVstTransition is true, which asks for a built-in switch. No
// bypass is prepared in advance: each row builds the switched stage on channel 101 through
// `switched` and then adds its own disturbance.
TEST(ExactVstTransition, BuiltinSwitchesOfDenoiseNativeAndVoiceChangerStagesWithSteadyNeighbours)
{
    // Channel 101 holds the switched built-in stage 1001, channel 102 a latency-free plug-in that stays.
    struct Case {
        const char *name;
        std::function<void(Config &old, Config &next, ScriptedPlugin &steady)> edit;
        bool fresh = false;
        bool expected = false;
    };
    // Takes the effect by value, so setting the bypass does not alter the caller's object: the old
    // graph gets it as passed in, the new one bypassed. It replaces the whole chain of channel
    // 101, so a row must call it before it adjusts that chain.
    auto switched = [](Config &old, Config &next, Effect effect) {
        old.channels[0].effects = {effect};
        effect.bypass = true;
        next.channels[0].effects = {effect};
    };
    const Effect denoise = effectOf(EffectType::Denoise, 1001);
    Effect voiceChanger = effectOf(EffectType::VoiceChanger, 1001);
    voiceChanger.voiceChanger.semitones = 4.0f; // shifting, so it has a latency to switch
    const Case cases[] = {
        {"noise suppressor bypassed", [&](Config &o, Config &n, ScriptedPlugin &) { switched(o, n, denoise); }, false,
         true},
        {"noise suppressor with other settings",
         [&](Config &o, Config &n, ScriptedPlugin &) {
             // The setting is changed in the new graph alone, after the switch has been written.
             // The edit is then a bypass and a new strength at once, which is no longer one exact
             // switch.
             switched(o, n, denoise);
             n.channels[0].effects[0].denoise.strength = 0.5f;
         }},
        {"noise suppressor gating",
         [&](Config &o, Config &n, ScriptedPlugin &) {
             // The gate is on in both graphs, so the bypass is still the only difference. The row
             // shows that a gating suppressor is refused for what it is, not for a change.
             Effect gated = denoise;
             gated.gateEnabled = true;
             switched(o, n, gated);
         }},
        {"noise suppressor that has not yet primed its dry path",
         [&](Config &o, Config &n, ScriptedPlugin &) { switched(o, n, denoise); }, true},
        {"native module bypassed",
         [&](Config &o, Config &n, ScriptedPlugin &) { switched(o, n, testing::nativeEffect(1001, 100)); }, false,
         true},
        {"voice changer bypassed", [&](Config &o, Config &n, ScriptedPlugin &) { switched(o, n, voiceChanger); },
         false, true},
        {"voice changer with another setting",
         [&](Config &o, Config &n, ScriptedPlugin &) {
             // The new graph shifts by 3 semitones against 4 in the old one, so the bypass comes
             // with another setting.
             switched(o, n, voiceChanger);
             n.channels[0].effects[0].voiceChanger.semitones = 3.0f;
         }},
        {"steady plug-in that may not fall back to dry",
         [&](Config &o, Config &n, ScriptedPlugin &steady) {
             // The steady plug-in is not switched at all, yet its refusal to fall back to dry is
             // enough to stop the proof for the suppressor.
             switched(o, n, denoise);
             steady.setDryFallbackAllowed(false);
         }},
        {"plug-in switched under a built-in proof",
         [&](Config &o, Config &n, ScriptedPlugin &) {
             // The plug-in takes 1001 as its source and is bypassed with the suppressor. In the
             // plug-in test a second stage of the same instance may switch along; under a built-in
             // proof it may not.
             switched(o, n, denoise);
             o.channels[1].effects[0].sourceEffect = n.channels[1].effects[0].sourceEffect = 1001;
             n.channels[1].effects[0].bypass = true;
         }},
        {"a built-in stage of another kind on the path",
         [&](Config &o, Config &n, ScriptedPlugin &) {
             // The gain stage is identical in both graphs. Its mere presence refuses the proof,
             // although the suppressor's switch is otherwise the valid one from the first row.
             switched(o, n, denoise);
             o.channels[1].effects.push_back(effectOf(EffectType::Gain, 1003));
             n.channels[1].effects.push_back(effectOf(EffectType::Gain, 1003));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto steady = plugin(0);
        Config old = routes(2);
        old.channels[1].effects = {pluginEffect(1002, steady)};
        Config next = old;
        c.edit(old, next, *steady);
        // With `fresh` the old graph has rendered nothing, which is how the unprimed row gets a
        // suppressor without dry history. The other rows play it first.
        Pair p = pairOf(old, next, 256, c.fresh);
        ASSERT_TRUE(p.old && p.next);
        EXPECT_EQ(p.next->impl().exactVstTransition(p.old->impl(), 1001, true), c.expected);
    }
}

// Differences reach the graphs in two ways: `edit` changes the configuration before the build,
// `state` reaches into the finished graphs for faults and private sources. Effect chains and sinks
// may differ without spoiling the match.
TEST(OrdinaryVoiceRoutesMatch, SameRoutingGainsAndMutesWithoutFaultsOrDucking)
{
    struct Case {
        const char *name;
        std::function<void(Config &next)> edit;
        // Called after both graphs are built, since it writes to their running state. It can touch
        // either side, so faults are tried on the old graph as well as on the new one.
        std::function<void(SessionGraph::Impl &old, SessionGraph::Impl &next)> state;
        std::size_t nextFrames = 256;
        bool expected = false;
    };
    auto none = [](Config &) {};
    auto same = [](SessionGraph::Impl &, SessionGraph::Impl &) {};
    const Case cases[] = {
        {"identical", none, same, 256, true},
        {"effect chains differ",
         [](Config &n) { n.channels[0].effects.push_back(effectOf(EffectType::SoftClip, 1001)); }, same, 256, true},
        {"sinks differ", [](Config &n) { n.sinkBindings.clear(); }, same, 256, true},
        {"other block capacity", none, same, 512},
        {"source replaced", [](Config &n) { n.sources[1].nodeId = 9; n.channels[1].sourceIds = {9}; }, same},
        {"source private only in the new graph", none,
         [](SessionGraph::Impl &, SessionGraph::Impl &n) { n.privateSources[1] = true; }},
        {"channel gain", [](Config &n) { n.channels[1].linearGain = 0.5f; }, same},
        {"channel muted", [](Config &n) { n.channels[1].muted = true; }, same},
        {"channel sources", [](Config &n) { std::swap(n.channels[0].sourceIds, n.channels[1].sourceIds); }, same},
        {"old channel faulted", none, [](SessionGraph::Impl &o, SessionGraph::Impl &) { o.channels[0].faulted = true; }},
        {"send gain", [](Config &n) { n.sends[0].linearGain = 0.5f; }, same},
        {"send muted", [](Config &n) { n.sends[0].muted = true; }, same},
        {"send duck target", [](Config &n) { n.sends[0].duckTarget = true; }, same},
        {"new send faulted", none, [](SessionGraph::Impl &, SessionGraph::Impl &n) { n.sends[1].faulted = true; }},
        {"mix gain", [](Config &n) { n.mixes[0].linearGain = 0.5f; }, same},
        {"mix muted", [](Config &n) { n.mixes[0].muted = true; }, same},
        {"mix ducking", [](Config &n) {
             // Ducking is switched on only in the new graph, with channel 101 as its trigger.
             n.mixes[0].duckSettings.enabled = true;
             n.mixes[0].duckSettings.triggerChannelId = 101;
         }, same},
        {"old mix faulted", none, [](SessionGraph::Impl &o, SessionGraph::Impl &) { o.mixes[0].faulted = true; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config old = routes(2);
        old.sinkBindings = {{401, 301, 7, 0}};
        Config next = old;
        c.edit(next);
        // The last argument leaves the old graph unplayed. The identical row still has to match,
        // so this comparison must not depend on any history.
        Pair p = pairOf(old, next, c.nextFrames, true);
        ASSERT_TRUE(p.old && p.next);
        c.state(p.old->impl(), p.next->impl());
        EXPECT_EQ(p.next->impl().ordinaryVoiceRoutesMatch(p.old->impl()), c.expected);
    }
}

TEST(NarrowDenoiseSendPdc, AnotherChannelsSendKeepsItsLineWhenOnlyTheSlowestRoutesNoiseSuppressorSwitched)
{
    // Channel 101's noise suppressor 1001 is bypassed; its plain send 201 is the mix's slowest route, so send
    // 202 from channel 102 moves from the suppressor's latency to 0.
    struct Case {
        const char *name;
        std::function<void(Config &old, Config &next)> edit;
        // Runs last, after the dry path has been marked primed, so a row can take away one
        // condition that would otherwise be met.
        std::function<void(SessionGraph::Impl &old, SessionGraph::Impl &next)> state;
        std::uint64_t denoiseEffect = 1001;
        bool expected = false;
    };
    auto none = [](Config &, Config &) {};
    auto same = [](SessionGraph::Impl &, SessionGraph::Impl &) {};
    const Case cases[] = {
        {"only the suppressor switched", none, same, 1001, true},
        {"no proof", none, same, 0},
        {"history short of the old delay", none,
         [](SessionGraph::Impl &o, SessionGraph::Impl &) { o.sends[1].historyFrames = std::uint64_t(o.sends[1].targetDelay) - 1; }},
        {"suppressor's dry path not primed", none,
         [](SessionGraph::Impl &, SessionGraph::Impl &n) { n.channels[0].stages[0].dryPrimed = 0; }},
        {"microphone muted", none, [](SessionGraph::Impl &, SessionGraph::Impl &n) { n.privacyApplied = true; }},
        {"the slowest route has a stage of its own",
         [](Config &, Config &n) { n.sends[0].effects = {effectOf(EffectType::Gain, 1002)}; }, same},
        {"the suppressor's channel changed its gain", [](Config &, Config &n) { n.channels[0].linearGain = 0.5f; }, same},
        {"a plug-in that may not fall back to dry on the kept path",
         [](Config &o, Config &n) {
             // Without latency the plug-in leaves the timing of channel 102 unchanged. Both graphs
             // hold the same double, so only its refusal to fall back to dry sets this row apart.
             auto p = plugin(0);
             p->setDryFallbackAllowed(false);
             o.channels[1].effects = n.channels[1].effects = {pluginEffect(1003, p)};
         },
         same},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config old = routes(2);
        old.channels[0].effects = {effectOf(EffectType::Denoise, 1001)};
        Config next = old;
        next.channels[0].effects[0].bypass = true;
        c.edit(old, next);
        Pair p = pairOf(old, next);
        ASSERT_TRUE(p.old && p.next);
        SessionGraph::Impl &o = p.old->impl();
        SessionGraph::Impl &n = p.next->impl();
        // Without a delay on send 202 there would be no line worth keeping. The short-history row
        // also relies on this: it subtracts 1 from the delay as an unsigned number, and 0 would
        // wrap to a huge history.
        ASSERT_GT(o.sends[1].targetDelay, 0);
        // What the stage carry-over leaves: the suppressor's dry path continues primed.
        Impl::Stage &switched = n.channels[0].stages[0];
        // The new graph was only prepared, so its stage has no primed frames of its own. Setting
        // them to the full latency meets the condition that the unprimed row then breaks with 0.
        switched.dryPrimed = std::uint64_t(switched.intrinsicLatency());
        c.state(o, n);
        // The check is called directly, without adoptState, so the context of a hand-over has to
        // be set by hand first. An effect id of 0 stands for a hand-over without proof.
        n.previousGraph = &o;
        n.denoiseTransitionEffectId = c.denoiseEffect;
        EXPECT_EQ(n.narrowDenoiseSendPdc(o, n.sends[1], o.sends[1]), c.expected);
        // Ends the context again, because previousGraph points into a graph that `p` destroys at
        // the end of this round. The check above is an EXPECT, so a wrong answer still reaches
        // these lines.
        n.previousGraph = nullptr;
        n.denoiseTransitionEffectId = 0;
    }
}

} // namespace
} // namespace parv::session
