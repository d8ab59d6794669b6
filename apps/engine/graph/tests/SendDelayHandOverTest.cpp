// The send delay lines' hand-over between a running graph and its replacement: which lines and delay states
// carry over, the reversed crossfade, tap fades that follow a voice changer's bypass fade, the engage hold,
// and rendering through the switch.

#include "BlockTestGraphs.h"
#include "GraphBuilders.h"
#include "ScriptedPluginEffects.h"

#include "audio/tests/StepDetector.h"
#include "graph/DenoiseTransitionProof.h"
#include "graph/SendDelay.h"

#include "parv/testing/RealtimeGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace parv::session {
namespace {

namespace hs = testing::hostsound;
using namespace blocktest;
using testing::ScriptedPlugin;
using Impl = SessionGraph::Impl;

double toneAt(std::uint64_t frame) { return 0.25 * std::sin(0.05 * double(frame)); }

// Plays a slow tone into every source, `frames` at a time from frame `at` on, and appends what send `send`
// delivered to the mix.
void play(SessionGraph &graph, std::uint64_t &at, std::uint64_t frames, std::vector<float> *sendOut = nullptr,
          std::size_t send = 1)
{
    std::vector<float> tone(2 * frames);
    for (std::uint64_t f = 0; f < frames; ++f)
        tone[2 * f] = tone[2 * f + 1] = float(toneAt(at + f));
    ASSERT_TRUE(runBlock(graph, tone.data(), frames));
    at += frames;
    if (sendOut) {
        const std::vector<float> &b = graph.impl().sends[send].buffer;
        for (std::uint64_t f = 0; f < frames; ++f)
            sendOut->push_back(b[2 * f]);
    }
}

float largestStep(const std::vector<float> &x)
{
    float step = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i)
        step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

struct Context {
    std::uint64_t vst = 0, builtin = 0, denoise = 0;
    bool ordinary = false;
};

// The send pass as adoptState runs it: context set, sends matched by id, the pass under the real-time trap.
void handOver(SessionGraph &next, SessionGraph &old, Context context = {})
{
    Impl &n = next.impl();
    Impl &o = old.impl();
    std::vector<std::uint32_t> matched(n.sends.size(), Impl::kUnmatched);
    for (std::size_t i = 0; i < n.config.sends.size(); ++i)
        for (std::size_t k = 0; k < o.config.sends.size(); ++k)
            if (o.config.sends[k].nodeId == n.config.sends[i].nodeId)
                matched[i] = std::uint32_t(k);
    n.previousGraph = &o;
    n.vstTransitionEffectId = context.vst;
    n.builtinTransitionEffectId = context.builtin;
    n.denoiseTransitionEffectId = context.denoise;
    n.ordinaryRoutes = context.ordinary;
    {
        testing::RealtimeGuard guard;
        n.handOverSendDelays(o, matched.data());
        EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
    }
    n.previousGraph = nullptr;
    n.vstTransitionEffectId = n.builtinTransitionEffectId = n.denoiseTransitionEffectId = 0;
    n.ordinaryRoutes = false;
}

// The whole hand-over with a proof for serial 7, under the real-time trap.
void adopt(SessionGraph &next, SessionGraph &old, const DenoiseTransitionProof *proof)
{
    testing::RealtimeGuard guard;
    if (proof)
        next.adoptState(old, *proof, 7);
    else
        next.adoptState(old);
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
}

TEST(SendDelayHandOver, ANoiseSuppressorSwitchOnTheSlowestRouteLeavesTheOtherRoutesLineRunning)
{
    // Channel 101's suppressor sets the mix's compensation; bypassing it takes send 202 from its latency to 0.
    // Send 202's own path is the same either way: with the proof or without it the line keeps running and
    // crossfades.
    for (const bool proven : {true, false}) {
        SCOPED_TRACE(proven ? "proven" : "no proof");
        Config old = routes(2);
        old.channels[0].effects = {effectOf(EffectType::Denoise, 1001)};
        Config next = old;
        next.channels[0].effects[0].bypass = true;
        auto og = build(old), ng = build(next);
        ASSERT_TRUE(og && ng);
        std::uint64_t at = 0;
        std::vector<float> heard;
        for (int b = 0; b < 12; ++b)
            play(*og, at, 256, &heard);
        ASSERT_GT(og->impl().sends[1].targetDelay, 0);
        const float *line = og->impl().sends[1].delayLine.data();

        const DenoiseTransitionProof proof{0, 0, 7, 1001, false, false};
        adopt(*ng, *og, proven ? &proof : nullptr);
        EXPECT_EQ(ng->impl().sends[1].delayLine.data(), line);
        for (int b = 0; b < 4; ++b)
            play(*ng, at, 256, &heard);
        EXPECT_EQ(ng->impl().sends[1].currentDelay, 0);
        EXPECT_LT(largestStep(heard), 0.0125f + 0.5f / 384.0f + 1e-3f);
    }
}

TEST(SendDelayHandOver, OtherRoutesRampInStepWithAVoiceChangersModeChange)
{
    // Channel 101's voice changer starts shifting in another mode, which gives it a latency; send 202 follows
    // its transition: it waits while the new processor primes, then ramps to the new compensation.
    Config old = routes(2);
    old.channels[0].effects = {effectOf(EffectType::VoiceChanger, 1001)};
    Config next = old;
    next.channels[0].effects[0].voiceChanger.mode = 1;
    next.channels[0].effects[0].voiceChanger.semitones = 4.0f;
    auto og = build(old), ng = build(next);
    ASSERT_TRUE(og && ng);
    std::uint64_t at = 0;
    std::vector<float> heard;
    for (int b = 0; b < 12; ++b)
        play(*og, at, 256, &heard);
    const float *line = og->impl().sends[1].delayLine.data();

    adopt(*ng, *og, nullptr);
    const Impl::Stage &changer = ng->impl().channels[0].stages[0];
    ASSERT_TRUE(changer.transitionActive && changer.modeChange) << "the carry-over started the transition";
    const Impl::SendState &s = ng->impl().sends[1];
    const std::int64_t latency = changer.intrinsicLatency();
    ASSERT_GT(latency, 0);
    EXPECT_EQ(s.delayLine.data(), line);
    EXPECT_TRUE(s.rampActive);
    EXPECT_FALSE(s.rampFirstStage);
    EXPECT_EQ(s.previousDelay, 0);
    EXPECT_EQ(s.currentDelay, latency);
    EXPECT_EQ(s.rampWait, std::uint64_t(latency + changer.fadeFrames) - std::min<std::uint64_t>(
                                   changer.primeCount, std::uint64_t(latency + changer.fadeFrames)));
    EXPECT_EQ(s.rampPosition, changer.fadeCount);

    for (int b = 0; b < 12; ++b)
        play(*ng, at, 256, &heard);
    EXPECT_FALSE(s.rampActive);
    EXPECT_EQ(s.previousDelay, latency);
    EXPECT_EQ(s.currentDelay, latency);
    EXPECT_LT(largestStep(heard), 0.0125f + 0.5f * 1.5f / 384.0f + 1e-3f);
}

TEST(SendDelayHandOver, APluginInsertedOnAnotherRouteLeavesNoGapOnTheRoutesThatMustWaitLonger)
{
    // Inserting plug-in 1002 (32 frames) on channel 101 raises send 202's compensation from 64 to 96 in a
    // new, longer line. Its own path unchanged, the route's history is copied into that line: it plays on at
    // 64 until the line holds 96 frames, then crossfades, instead of falling silent for 96 frames.
    Config old = routes(2);
    old.channels[0].effects = {pluginEffect(1001, plugin(64))};
    Config next = old;
    next.channels[0].effects.push_back(pluginEffect(1002, plugin(32)));
    auto og = build(old), ng = build(next);
    ASSERT_TRUE(og && ng);
    std::uint64_t at = 0;
    std::vector<float> heard;
    for (int b = 0; b < 4; ++b)
        play(*og, at, 256, &heard);

    adopt(*ng, *og, nullptr);
    const Impl::SendState &s = ng->impl().sends[1];
    ASSERT_TRUE(ng->impl().channels[0].stages[1].engagePending) << "the new plug-in waits for its dry path";
    EXPECT_EQ(s.targetDelay, 96);
    EXPECT_EQ(s.historyFrames, 64u);
    EXPECT_EQ(s.previousDelay, 64);
    EXPECT_EQ(s.currentDelay, 64);

    const std::size_t switched = heard.size();
    for (int b = 0; b < 4; ++b)
        play(*ng, at, 256, &heard);
    EXPECT_EQ(s.currentDelay, 96) << "at the target once the line has filled";
    // No stretch of 48 frames after the switch is silent (the tone's level there is at least 0.1).
    for (std::size_t f = switched; f + 48 <= heard.size(); f += 24) {
        float peak = 0.0f;
        for (std::size_t k = f; k < f + 48; ++k)
            peak = std::max(peak, std::fabs(heard[k]));
        EXPECT_GT(peak, 0.05f) << "gap at frame " << f;
    }
}

TEST(SendDelayHandOver, AnIdleVoiceChangerEngagedByProofHoldsItsFadeAndTheOtherRoutesInStep)
{
    // Channel 101's voice changer sat bypassed and idle; engaging it restarts its processor, so its fade
    // holds at the dry side until the processor's output is real, and send 202's tap fade must hold with it.
    Config old = routes(2);
    Effect changer = effectOf(EffectType::VoiceChanger, 1001, true);
    changer.voiceChanger.semitones = 4.0f;
    old.channels[0].effects = {changer};
    Config next = old;
    next.channels[0].effects[0].bypass = false;
    auto og = build(old), ng = build(next);
    ASSERT_TRUE(og && ng);
    std::uint64_t at = 0;
    for (int b = 0; b < 12; ++b)
        play(*og, at, 256);
    ASSERT_TRUE(og->impl().channels[0].stages[0].voiceChangerDry) << "idle while bypassed";

    const DenoiseTransitionProof proof{0, 0, 7, 1001, true, false};
    adopt(*ng, *og, &proof);
    const Impl::Stage &stage = ng->impl().channels[0].stages[0];
    const Impl::SendState &s = ng->impl().sends[1];
    const std::uint64_t hold = std::uint64_t(stage.intrinsicLatency() + stage.fadeFrames);
    ASSERT_EQ(stage.bypassCounter, hold);
    ASSERT_TRUE(s.fadeMode);
    EXPECT_EQ(s.fadeHold, hold);
    EXPECT_EQ(s.fadeDelays[0], 0u);
    EXPECT_EQ(s.fadeDelays[1], std::uint64_t(stage.intrinsicLatency()));

    for (int b = 0; b < 32; ++b) {
        SCOPED_TRACE(b);
        play(*ng, at, 128);
        EXPECT_EQ(s.fadeHold, stage.bypassCounter);
        EXPECT_EQ(s.fadeLevel, stage.voiceChangerBypassFade.level);
    }
    EXPECT_FALSE(s.fadeMode);
    EXPECT_EQ(stage.voiceChangerBypassFade.level, 1.0f);
}

TEST(SendDelayHandOver, ACrossfadeMovingAwayFromTheNewTargetTurnsRoundWithoutAJump)
{
    // Plug-in 1001 on channel 101 delays by 64 frames; bypassing it takes send 202's target from 64 to 0.
    auto a = plugin(64);
    Config old = routes(2);
    old.channels[0].effects = {pluginEffect(1001, a)};
    Config next = old;
    next.channels[0].effects[0].bypass = true;
    auto og = build(old), ng = build(next);
    ASSERT_TRUE(og && ng);

    // The old send started at delay 0 (as after an edit that engaged the plug-in) and crossfades to 64 once
    // its line holds 64 frames; the next edit comes with 100 frames of that crossfade left.
    Impl::SendState &o = og->impl().sends[1];
    ASSERT_EQ(sendFadeFrames(48000), 384);
    ASSERT_EQ(o.targetDelay, 64);
    o.previousDelay = o.currentDelay = 0;
    std::uint64_t at = 0;
    std::vector<float> heard;
    while (o.crossfadeRemaining != 100 && at < 1024)
        play(*og, at, 1, &heard);
    ASSERT_EQ(o.crossfadeRemaining, 100);
    const float *oldLine = o.delayLine.data();

    handOver(*ng, *og, {1001, 0, 0, false});
    const Impl::SendState &s = ng->impl().sends[1];
    EXPECT_EQ(s.delayLine.data(), oldLine) << "the running line changed owner";
    EXPECT_EQ(s.targetDelay, 0);
    EXPECT_EQ(s.previousDelay, 64);
    EXPECT_EQ(s.currentDelay, 0);
    EXPECT_EQ(s.crossfadeRemaining, 284);

    // The mix hears the same tone throughout: no step larger than the tone's own plus the fade's slope.
    for (int b = 0; b < 4; ++b)
        play(*ng, at, 256, &heard);
    EXPECT_EQ(s.currentDelay, 0);
    EXPECT_EQ(s.previousDelay, 0);
    EXPECT_LT(largestStep(heard), 0.0125f + 0.5f / 384.0f + 1e-4f);
}

TEST(SendDelayHandOver, EachSendKeepsWhatItsPathAllows)
{
    // Channel 101: plug-in 1001 (64 frames, running) and 1002 (32 frames, bypassed); channel 102 plain. Send
    // 202 is compensated by 64 frames in a line of 97 (room for 1002 being switched on).
    struct Case {
        const char *name;
        std::function<void(Config &next)> edit;
        Context context;
        bool lineKept;          // the old line itself; else, where the state is kept, its frames copied
        bool stateKept;         // delays and history continue
        std::uint64_t history;  // what the line holds: all of it, the share a shorter line holds, the capped
                                // history, or nothing on a fresh line
    };
    const Case cases[] = {
        {"proven plug-in switch changes the target", [](Config &n) { n.channels[0].effects[0].bypass = true; },
         {1001, 0, 0, false}, true, true, 96},
        {"unproven target change, same path", [](Config &n) { n.channels[0].effects[0].bypass = true; }, {}, true,
         true, 96},
        {"unproven target change, path timing moved",
         [](Config &n) {
             n.channels[0].effects[0].bypass = true;
             n.channels[1].effects.push_back(effectOf(EffectType::SoftClip, 1004));
         },
         {}, false, false, 0},
        {"same target, same path", [](Config &n) { n.channels[0].effects.push_back(effectOf(EffectType::Gain, 1003)); },
         {}, true, true, 96},
        {"same target, path timing moved",
         [](Config &n) {
             n.channels[0].effects.push_back(effectOf(EffectType::SoftClip, 1003));
             n.channels[1].effects.push_back(effectOf(EffectType::SoftClip, 1004));
         },
         {}, true, false, 64},
        {"line of another length",
         [](Config &n) { n.channels[0].effects[1] = pluginEffect(1002, plugin(48), true); }, {1001, 0, 0, false},
         false, true, 96},
        {"shorter line that holds every delay played",
         [](Config &n) { n.channels[0].effects[1] = pluginEffect(1002, plugin(16), true); }, {}, false, true, 80},
        {"line of another length, path timing moved",
         [](Config &n) {
             n.channels[0].effects[1] = pluginEffect(1002, plugin(48), true);
             n.channels[1].effects.push_back(effectOf(EffectType::SoftClip, 1004));
         },
         {}, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config old = routes(2);
        old.channels[0].effects = {pluginEffect(1001, plugin(64)), pluginEffect(1002, plugin(32), true)};
        Config next = old;
        c.edit(next);
        auto og = build(old), ng = build(next);
        ASSERT_TRUE(og && ng);
        std::uint64_t at = 0;
        for (int b = 0; b < 4; ++b)
            play(*og, at, 256);
        Impl::SendState &o = og->impl().sends[1];
        ASSERT_EQ(o.delayLine.size(), 2u * 97u);
        ASSERT_EQ(o.historyFrames, 96u);
        // A crossfade in flight shows whether the delay state travelled.
        o.previousDelay = 10;
        o.crossfadeRemaining = 7;
        const float *oldLine = o.delayLine.data();
        const std::uint64_t oldWrite = o.delayWrite;
        const std::vector<float> oldFrames = o.delayLine;

        handOver(*ng, *og, c.context);
        const Impl::SendState &s = ng->impl().sends[1];
        EXPECT_EQ(s.delayLine.data() == oldLine, c.lineKept);
        if (c.lineKept)
            EXPECT_EQ(s.delayWrite, oldWrite);
        if (c.stateKept) {
            EXPECT_EQ(s.previousDelay, 10);
            EXPECT_EQ(s.currentDelay, 64);
            EXPECT_EQ(s.crossfadeRemaining, 7);
            EXPECT_EQ(s.historyFrames, c.history);
            // The frames behind the write are the old line's, whichever line holds them.
            const std::uint64_t frames = s.delayLine.size() / 2;
            for (std::uint64_t back = 1; back <= c.history; ++back) {
                const std::uint64_t now = 2 * ((s.delayWrite / 2 + frames - back) % frames);
                const std::uint64_t then = 2 * ((oldWrite / 2 + 97 - back) % 97);
                ASSERT_EQ(s.delayLine[now], oldFrames[then]) << back << " frames back";
                ASSERT_EQ(s.delayLine[now + 1], oldFrames[then + 1]) << back << " frames back";
            }
        } else {
            EXPECT_EQ(s.previousDelay, s.targetDelay);
            EXPECT_EQ(s.currentDelay, s.targetDelay);
            EXPECT_EQ(s.crossfadeRemaining, 0);
            EXPECT_EQ(s.historyFrames, c.history);
        }
    }
}

TEST(SendDelayHandOver, ASlowerRouteAddedOrRemovedMovesTheOtherRoutesDelayWithoutAGap)
{
    // Channel 101 holds plug-in 1001 (480 frames); adding its send 201 to the mix raises send 202's compensation
    // from 0 to 480 in a new line, removing it takes that back to 0 and the line away. Send 202's own path never
    // changes: it must play on from its own history and crossfade to the new delay, never from an empty line.
    constexpr double kHz = 997.0;
    constexpr std::uint64_t kBlock = 256;
    Config with = routes(2);
    with.channels[0].effects = {pluginEffect(1001, plugin(480))};
    Config without = with;
    without.sends.erase(without.sends.begin());
    for (const bool adding : {true, false}) {
        SCOPED_TRACE(adding ? "send added" : "send removed");
        auto og = build(adding ? without : with), ng = build(adding ? with : without);
        ASSERT_TRUE(og && ng);
        const std::size_t oldSend = adding ? 0 : 1, newSend = adding ? 1 : 0;
        std::uint64_t at = 0;
        std::vector<float> heard;
        auto run = [&](SessionGraph &graph, std::size_t send, int blocks) {
            for (int b = 0; b < blocks; ++b) {
                std::vector<float> tone(2 * kBlock);
                for (std::uint64_t f = 0; f < kBlock; ++f)
                    tone[2 * f] = tone[2 * f + 1] = float(0.25 * std::sin(2.0 * M_PI * kHz * double(at + f) / 48000.0));
                ASSERT_TRUE(runBlock(graph, tone.data(), kBlock));
                at += kBlock;
                const std::vector<float> &out = graph.impl().sends[send].buffer;
                for (std::uint64_t f = 0; f < kBlock; ++f)
                    heard.push_back(out[2 * f]);
            }
        };
        run(*og, oldSend, 8);
        ASSERT_EQ(og->impl().sends[oldSend].targetDelay, adding ? 0 : 480);
        const float *line = og->impl().sends[oldSend].delayLine.data();
        adopt(*ng, *og, nullptr);
        const Impl::SendState &s = ng->impl().sends[newSend];
        ASSERT_EQ(s.targetDelay, adding ? 480 : 0);
        // The new line could not play the delay the route still plays: the old one stays with it.
        if (!adding)
            EXPECT_EQ(s.delayLine.data(), line);
        run(*ng, newSend, 12);
        EXPECT_EQ(s.currentDelay, s.targetDelay);
        EXPECT_EQ(s.previousDelay, s.targetDelay);

        if (!adding) {
            // Settled at 0, the next rebuild leaves the longer line behind and plays straight through.
            auto again = build(without);
            ASSERT_TRUE(again);
            ASSERT_TRUE(again->impl().sends[0].delayLine.empty());
            adopt(*again, *ng, nullptr);
            EXPECT_TRUE(again->impl().sends[0].delayLine.empty());
            run(*again, 0, 4);
        }

        const hs::SineJudgement j = hs::judgeSine(std::vector<float>(heard.begin() + 2 * kBlock, heard.end()), kHz);
        EXPECT_TRUE(j.clean()) << hs::describe(j);
    }
}

TEST(SendDelayHandOver, VoiceChangerBypassSwitchMovesTheDelayWithTheStagesOwnFade)
{
    // Channel 101's voice changer 1001 is switched; send 202 waits for it while it runs.
    for (const bool engage : {false, true}) {
        SCOPED_TRACE(engage ? "engaged" : "bypassed");
        Config old = routes(2);
        old.channels[0].effects = {effectOf(EffectType::VoiceChanger, 1001, engage)};
        old.channels[0].effects[0].voiceChanger.semitones = 4.0f;
        Config next = old;
        next.channels[0].effects[0].bypass = !engage;
        auto og = build(old), ng = build(next);
        ASSERT_TRUE(og && ng);
        std::uint64_t at = 0;
        std::vector<float> heard;
        for (int b = 0; b < 12; ++b)
            play(*og, at, 256, &heard);
        const Impl::SendState &o = og->impl().sends[1];
        const std::int64_t latency = ng->impl().channels[0].stages[0].intrinsicLatency();
        ASSERT_GT(latency, 0);
        ASSERT_EQ(o.targetDelay, engage ? 0 : latency);

        // The stage's fade as the carry-over leaves it: held for the dry path to fill, then moving.
        Impl::Stage &stage = ng->impl().channels[0].stages[0];
        stage.voiceChangerBypassFade = {true, true, !engage, engage, engage, 0, engage ? 0.0f : 1.0f};
        stage.bypassCounter = 40;
        handOver(*ng, *og, {0, 1001, 0, false});
        const Impl::SendState &s = ng->impl().sends[1];
        EXPECT_TRUE(s.fadeMode);
        EXPECT_FALSE(s.rampActive);
        EXPECT_EQ(s.crossfadeRemaining, 0);
        EXPECT_TRUE(s.fadePresent && s.fadeActive);
        EXPECT_EQ(s.fadeFrom, !engage);
        EXPECT_EQ(s.fadeTo, engage);
        EXPECT_EQ(s.fadeHold, 40u);
        // Level 0 reads the delay that matches the stage's dry path, level 1 its processed path, whichever way
        // the switch goes.
        EXPECT_EQ(s.fadeDelays[0], 0u);
        EXPECT_EQ(s.fadeDelays[1], std::uint64_t(latency));

        for (int b = 0; b < 4; ++b)
            play(*ng, at, 256, &heard);
        EXPECT_FALSE(s.fadeMode);
        EXPECT_EQ(s.previousDelay, s.targetDelay);
        EXPECT_EQ(s.currentDelay, s.targetDelay);
        EXPECT_LT(largestStep(heard), 0.0125f + 2.0f * 0.5f * 1.875f / 384.0f);
    }
}

TEST(SendDelayHandOver, ATwoStageRampEndsItsFirstStageOnTheTapItFadedTo)
{
    // A ramp carried from a voice changer's nested fade: first from 0 to 32 frames, then on to the target 64.
    Config config = routes(2);
    config.channels[0].effects = {pluginEffect(1001, plugin(64))};
    auto graph = build(config);
    ASSERT_TRUE(graph);
    std::uint64_t at = 0;
    std::vector<float> heard;
    play(*graph, at, 256, &heard);
    Impl::SendState &s = graph->impl().sends[1];
    ASSERT_EQ(s.targetDelay, 64);
    s.previousDelay = 0;
    s.currentDelay = 32;
    s.rampActive = s.rampFirstStage = true;
    s.rampFirstPosition = s.rampPosition = s.rampWait = 0;
    const std::size_t start = heard.size();
    for (int b = 0; b < 4; ++b)
        play(*graph, at, 256, &heard);
    EXPECT_FALSE(s.rampActive);
    EXPECT_EQ(s.previousDelay, 64);
    EXPECT_EQ(s.currentDelay, 64);
    // Each stage moves by at most the tone's step plus the smoothstep's slope over the taps' difference.
    const std::vector<float> ramp(heard.begin() + std::ptrdiff_t(start), heard.end());
    EXPECT_LT(largestStep(ramp), 0.0125f + 0.5f * 1.5f / 384.0f + 1e-3f);
}

TEST(SendDelayHandOver, ANewPluginOnAnotherRouteHoldsUnfilledLinesAtADelayTheirHistoryCovers)
{
    // The edit inserts plug-in 1003 on channel 101, whose line grows; send 202's target stays but its
    // channel's path moved, so only its history travels, and that has not filled to the target yet.
    struct Case {
        const char *name;
        std::int64_t oldDelay;     // where the old send was still playing
        std::uint64_t oldHistory;  // what its line held
        bool pending;              // the new plug-in waits to be engaged
        std::int64_t expected;
    };
    const Case cases[] = {
        {"old delay covered by the history", 32, 50, true, 32},
        {"old delay beyond the history", 64, 50, true, 0},
        {"line already filled", 32, 96, true, 64},
        {"no plug-in waiting", 32, 50, false, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config old = routes(2);
        old.channels[0].effects = {pluginEffect(1001, plugin(64)), pluginEffect(1002, plugin(32), true)};
        Config next = old;
        next.channels[0].effects.push_back(pluginEffect(1003, plugin(0)));
        next.channels[1].effects.push_back(effectOf(EffectType::SoftClip, 1004));
        next.channels[0].effects.push_back(effectOf(EffectType::SoftClip, 1005));
        auto og = build(old), ng = build(next);
        ASSERT_TRUE(og && ng);
        std::uint64_t at = 0;
        play(*og, at, 256);
        Impl::SendState &o = og->impl().sends[1];
        o.previousDelay = o.currentDelay = c.oldDelay;
        o.historyFrames = c.oldHistory;
        ng->impl().channels[0].stages[2].engagePending = c.pending;

        handOver(*ng, *og);
        const Impl::SendState &s = ng->impl().sends[1];
        ASSERT_EQ(s.targetDelay, 64);
        EXPECT_EQ(s.historyFrames, std::min<std::uint64_t>(c.oldHistory, 64));
        EXPECT_EQ(s.previousDelay, c.expected);
        EXPECT_EQ(s.currentDelay, c.expected);
    }
}

} // namespace
} // namespace parv::session
