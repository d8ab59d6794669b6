// Stage carry-over between graphs: the comparison predicates as tables, and what a rebuilt node keeps of the
// running one (processors, transitions, fades, delay lines), checked by ownership and by rendered sound.

#include "graph/BypassFadeSteps.h"
#include "effects/NativeModuleInstance.h"
#include "graph/SessionGraphImpl.h"
#include "graph/StageMatching.h"
#include "graph/tests/GraphBuilders.h"

#include <parv/testing/RealtimeGuard.h>
#include <parv/testing/ScriptedPlugin.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parv::session {
namespace {

using Impl = SessionGraph::Impl;
using Stage = Impl::Stage;
using Node = Impl::Node;
using testing::effectOf;
using testing::nativeEffect;

// Every push renders blocks of exactly this size, which is also the largest size the graphs are
// prepared for by default. Buffers are interleaved stereo, so one block is 512 floats.
constexpr std::size_t kBlock = 256;
// Node ids stay clear of the small effect ids the tests use.
constexpr std::uint64_t kSource = 1001, kKeySource = 1002, kExtraSource = 1003;
// kSend + 1 is used as a second send id in configurations with two channels, so 1031 has to stay
// free too.
constexpr std::uint64_t kChannel = 1010, kKeyChannel = 1011, kMix = 1020, kSend = 1030;

// One channel with the given chain, sent into one unprotected mix.
Config chainConfig(std::vector<Effect> effects)
{
    testing::ConfigBuilder b;
    b.source(kSource);
    b.channel(kChannel, {kSource}).effects = std::move(effects);
    b.mix(kMix);
    b.send(kSend, kChannel, kMix);
    return b.config;
}

// Prepares at 48000 Hz, the rate that Feed and the processors built directly by the tests also
// assume; changing one means changing them all. The reason for a failure is reported here because
// the caller gets only the pointer.
std::unique_ptr<SessionGraph> prepared(const Config &config, std::size_t maxFrames = kBlock)
{
    Error error = Error::Ok;
    auto graph = SessionGraph::prepare(config, 48000, maxFrames, &error);
    EXPECT_TRUE(graph) << "preparation failed with code " << int(error);
    return graph;
}

// A continuous test signal: two sines and a little deterministic noise, the same on every run.
struct Feed {
    // Position and seed live on across calls, so handing the same Feed first to the old graph and
    // then to the new one gives an uninterrupted input across the switch. Two fresh Feeds yield
    // identical signals, which is what lets a reference graph run in lockstep.
    std::uint64_t frame = 0;
    std::uint32_t seed = 12345;
    std::vector<float> next(std::size_t frames)
    {
        std::vector<float> x(2 * frames);
        for (std::size_t f = 0; f < frames; ++f, ++frame) {
            // The unsigned arithmetic wraps modulo 2^32 by definition, which keeps the sequence
            // the same on each run. The upper 24 bits divided by 2^24 lie in [0, 1), so the noise
            // lies in [-0.025, 0.025) and the left signal never exceeds 0.425 in size.
            seed = seed * 1664525u + 1013904223u;
            // Time is derived from the frame count instead of being summed up, so rounding errors
            // do not build up and the block size does not influence the samples.
            const double t = double(frame) / 48000.0;
            const double noise = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.05;
            x[2 * f] = float(0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.1 * std::sin(2.0 * M_PI * 1375.0 * t) + noise);
            x[2 * f + 1] = float(0.25 * std::sin(2.0 * M_PI * 330.0 * t) + noise);
        }
        return x;
    }
};

// Pushes blocks of the feed into every source of the graph (every source gets the same signal) and
// returns the mix output.
std::vector<float> push(SessionGraph &graph, Feed &feed, std::size_t blocks)
{
    // With blocks at 0 the graph is not processed at all and the result is empty; one test relies
    // on this to get a node that has never rendered.
    std::vector<float> out;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::vector<float> x = feed.next(kBlock);
        // Room for the three source ids defined above. A configuration with a fourth source needs
        // a larger array, since the loop below does not check the bound.
        SourceBlock sources[3];
        std::size_t count = 0;
        for (const Source &source : graph.impl().config.sources)
            sources[count++] = {source.nodeId, x.data(), false};
        EXPECT_TRUE(graph.process(sources, count, kBlock, SafetyState{}, nullptr));
        // The output is copied out of the graph's memory before the next block is processed. The
        // appended result is interleaved, so n blocks return 512 * n floats.
        const float *y = graph.mixOutput(kMix);
        out.insert(out.end(), y, y + 2 * kBlock);
    }
    return out;
}

// Carries every node of `before` into the node of `now` at the same index, as the hand-over does when the
// routing is unchanged; the carry-over must neither allocate nor lock.
void carryNodes(SessionGraph &now, SessionGraph &before, bool ordinaryRoutes = false)
{
    // Sets up by hand the context that adoptNode and its predicates read, runs the adoption for
    // channels, then sends, then mixes, and takes the context away again. Processors are exchanged
    // between the graphs, so a test must note the old stage's pointers and positions before
    // calling this.
    Impl &n = now.impl();
    Impl &b = before.impl();
    n.previousGraph = &b;
    // Voice-changer transitions depend on this flag: with it a mode change starts a transition,
    // without it the stage starts fresh. It is false by default, so tests that need a transition
    // have to pass true.
    n.ordinaryRoutes = ordinaryRoutes;
    {
        // The guard's scope holds just the adoption loops, so the setup around them is not
        // counted.
        parv::testing::RealtimeGuard guard;
        // Nodes are paired by index up to the shorter list. That is right only while both
        // configurations list their channels, sends and mixes in the same order.
        for (std::size_t i = 0; i < n.channels.size() && i < b.channels.size(); ++i)
            n.adoptNode(n.channels[i], b.channels[i], n.channelMeters[i], b.channelMeters[i]);
        for (std::size_t i = 0; i < n.sends.size() && i < b.sends.size(); ++i)
            n.adoptNode(n.sends[i], b.sends[i], n.sendMeters[i], b.sendMeters[i]);
        for (std::size_t i = 0; i < n.mixes.size() && i < b.mixes.size(); ++i)
            n.adoptNode(n.mixes[i], b.mixes[i], n.mixMeters[i], b.mixMeters[i]);
        // The counts have to be read while the guard is still in scope. The message is built only
        // when the expectation fails, so its own allocations cannot spoil a good run.
        EXPECT_TRUE(guard.clean()) << "allocations " << guard.allocations() << ", frees " << guard.frees()
                                   << ", locks " << guard.locks();
    }
    // The pointer is borrowed for the duration of the adoption. Clearing it means later renders of
    // the new graph cannot reach into the old one.
    n.previousGraph = nullptr;
    n.ordinaryRoutes = false;
}

// Searches the first channel only, so the effect under test has to sit in the chain of the channel
// that was configured first.
Stage &stageOf(SessionGraph &graph, std::uint64_t id)
{
    for (Stage &s : graph.impl().channels[0].stages)
        if (s.effect.id == id)
            return s;
    ADD_FAILURE() << "no stage " << id;
    // The function must return a reference even when nothing matches. The static stage outlives
    // the call, so the caller can go on after the failure has been recorded.
    static Stage none;
    return none;
}

// The one processor a stage of a built-in kind owns.
const void *processorOf(const Stage &s)
{
    // Returns the first pointer that is set, or null if the stage owns none of these nine. Callers
    // use the address purely as an identity and never dereference it, which is why one untyped
    // pointer can stand for all kinds.
    for (const void *p : {(const void *)s.voice.get(), (const void *)s.module.get(), (const void *)s.stereo.get(),
                          (const void *)s.softClip.get(), (const void *)s.adaptiveEq.get(),
                          (const void *)s.transform.get(), (const void *)s.voiceChanger.get(),
                          (const void *)s.denoise.get(), (const void *)s.resonance.get()})
        if (p)
            return p;
    return nullptr;
}

Effect gainEffect(std::uint64_t id, float gain = 1.0f)
{
    Effect e = effectOf(id, EffectType::Gain);
    e.gain = gain;
    return e;
}

// The ring mix follows the mode: 0.5 in mode 1 and 0 otherwise. Changing the mode therefore
// changes two settings at once, while changing semitones or wet leaves the mode alone.
Effect changerEffect(std::uint64_t id, std::uint32_t mode, float semitones = 3.0f, float wet = 1.0f)
{
    Effect e = effectOf(id, EffectType::VoiceChanger);
    e.voiceChanger.mode = mode;
    e.voiceChanger.semitones = semitones;
    e.voiceChanger.ringMix = mode == 1 ? 0.5f : 0.0f;
    e.voiceChanger.wet = wet;
    return e;
}

Effect denoiseEffect(std::uint64_t id, bool bypass = false)
{
    Effect e = effectOf(id, EffectType::Denoise, bypass);
    return e;
}

Effect reverbEffect(std::uint64_t id)
{
    Effect e = effectOf(id, EffectType::Reverb);
    e.voice.reverb = true;
    e.voice.reverbMix = 0.5f;
    return e;
}

// Each call makes a new instance. Two effects share a plug-in only if the same pointer is passed
// to both, and the tests use this difference to tell an edited effect from a replaced instance.
std::shared_ptr<parv::testing::ScriptedPlugin> scriptedPlugin(std::uint32_t latency)
{
    parv::testing::ScriptedPlugin::Options options;
    options.latencyFrames = latency;
    return std::make_shared<parv::testing::ScriptedPlugin>(options);
}

// The latency in the configuration is read from the instance, so the two cannot disagree.
Effect pluginEffect(std::uint64_t id, const std::shared_ptr<parv::testing::ScriptedPlugin> &plugin)
{
    Effect e = effectOf(id, EffectType::Vst3);
    e.plugin = plugin;
    e.latencyFrames = std::int32_t(plugin->latencyFrames());
    return e;
}

// ---- predicates ----

Stage bareStage(const Effect &effect)
{
    // No processor is created and the running state keeps its defaults. That is enough for
    // predicates that look at settings and flags, and whatever else a row needs is set by its
    // adjust function.
    Stage s;
    s.effect = effect;
    return s;
}

// A bare node of bare stages, for the predicates that compare nodes.
Node nodeOf(const std::vector<Effect> &effects)
{
    Node node;
    for (const Effect &e : effects)
        node.stages.push_back(bareStage(e));
    return node;
}

TEST(StageCarryOverPredicates, OrdinaryPrefixMatchesByKind)
{
    // nativeEffect makes a new instance per call, as the row with another instance relies on. The
    // copies made from this one all share its instance, so those rows differ only in what is
    // edited below.
    const Effect native = nativeEffect(7, 32);
    Effect nativeWithEvents = native;
    nativeWithEvents.parameterEvents = {{1, 0, 0.5, 1}};
    Effect otherEvents = nativeWithEvents;
    otherEvents.parameterEvents[0].value = 0.25;
    Effect keyed = gainEffect(1);
    // This effect is compared with itself further down and still must not match, which shows that
    // having a sidechain is enough to rule a stage out.
    keyed.sidechainChannel = 11;
    Effect slotCopy = gainEffect(1);
    // The effect id stays 1 and only the source effect differs, so the row proves that equal ids
    // are not sufficient for a match.
    slotCopy.sourceEffect = 99;

    struct Row {
        const char *what;
        Effect now, before;
        std::function<void(Stage &, Stage &)> adjust;
        bool expected;
    };
    const auto none = [](Stage &, Stage &) {};
    // The two flags sit on different sides: the new stage must have adopted the module and the old
    // stage must have delivered its events. The two rows that set just one of them show that
    // neither is enough alone.
    const auto adopted = [](Stage &s, Stage &p) {
        s.nativeAdopted = true;
        p.eventsDelivered = true;
    };
    const std::vector<Row> rows = {
        {"gain unchanged", gainEffect(1, 0.5f), gainEffect(1, 0.5f), none, true},
        {"gain value changed", gainEffect(1, 0.5f), gainEffect(1, 0.7f), none, false},
        {"gain bypass changed", effectOf(1, EffectType::Gain, true), gainEffect(1), none, false},
        {"other id", gainEffect(2), gainEffect(1), none, false},
        {"sidechain", keyed, keyed, none, false},
        {"other instance key", slotCopy, gainEffect(1), none, false},
        {"equalizer is never ordinary", effectOf(1, EffectType::Equalizer), effectOf(1, EffectType::Equalizer), none,
         false},
        {"native adopted, events delivered", nativeWithEvents, nativeWithEvents, adopted, true},
        {"native not adopted", native, native, [](Stage &, Stage &p) { p.eventsDelivered = true; }, false},
        {"native events not delivered", native, native, [](Stage &s, Stage &) { s.nativeAdopted = true; }, false},
        {"native faulted",
         native,
         native,
         [&](Stage &s, Stage &p) {
             // Starts from the state that matches and then adds the fault, so the fault is the
             // only possible reason for the refusal.
             adopted(s, p);
             p.nativeFaulted = true;
         },
         false},
        {"native events differ", nativeWithEvents, otherEvents, adopted, false},
        {"native other instance", nativeEffect(7, 32), native, adopted, false},
        {"voice changer same settings", changerEffect(3, 0), changerEffect(3, 0), none, true},
        {"voice changer wet changed", changerEffect(3, 0, 3.0f, 0.5f), changerEffect(3, 0), none, false},
        {"voice changer mode changed", changerEffect(3, 1), changerEffect(3, 0), none, false},
        {"voice changer old transition running", changerEffect(3, 0), changerEffect(3, 0),
         [](Stage &, Stage &p) { p.transitionActive = true; }, false},
    };
    for (const Row &row : rows) {
        // Fresh stages for each row, so flags set by one row's adjust function cannot leak into
        // the next.
        Stage s = bareStage(row.now);
        Stage p = bareStage(row.before);
        row.adjust(s, p);
        EXPECT_EQ(Impl::ordinaryPrefixMatches(s, p), row.expected) << row.what;
    }
}

// A new voice-changer stage running a mode-change transition out of the old stage's settings.
void inTransitionFrom(Stage &s, const Stage &p)
{
    // The outgoing processor is built with the old stage's settings and the same settings are
    // recorded beside it. The old stage is only read here; in a real hand-over its own processor
    // becomes the outgoing one.
    s.transitionCrossfade = s.modeChange = s.transitionActive = true;
    s.previousSettings = p.effect.voiceChanger;
    s.previousVoiceChanger = std::make_unique<effects::VoiceChangerProcessor>(48000, p.effect.voiceChanger);
}

TEST(StageCarryOverPredicates, SameNodeTimebaseWithAndWithoutTransitions)
{
    // The predicate is a member of the graph, so a graph has to exist, but its own chain is empty.
    // The nodes being compared are built by hand and do not belong to it.
    auto graph = prepared(chainConfig({}));
    const Impl &impl = graph->impl();

    struct Row {
        const char *what;
        std::vector<Effect> now, before;
        std::function<void(Node &, Node &)> adjust;
        // allowTransitions works in both directions. It refuses changed gains and equalizers that
        // pass without it, because every stage must then be ordinary, yet it accepts a voice
        // changer in transition whose latency differs, which is refused without it.
        bool allowTransitions, ignoreInputLatency, expected;
    };
    const auto none = [](Node &, Node &) {};
    // Only the new node gets the latency, so the two inputs are 64 frames apart. The pair of rows
    // using this shows that ignoreInputLatency removes exactly this objection.
    const auto laterInput = [](Node &n, Node &) { n.inputLatency = 64; };
    const auto changerTransition = [](Node &n, Node &p) { inTransitionFrom(n.stages[1], p.stages[1]); };
    // Bare stages carry equal default latencies, so a difference has to be planted. 512 against
    // 256 frames would shift whatever follows the voice changer, unless a transition is allowed to
    // bridge it.
    const auto changerLatencies = [](Node &n, Node &p) {
        n.stages[1].voiceChangerLatency = 512;
        p.stages[1].voiceChangerLatency = 256;
    };
    const std::vector<Effect> gains = {gainEffect(1), gainEffect(2)};
    // The voice changer sits at index 1 behind an unchanged gain, which is the index the two
    // adjust functions above rely on.
    const std::vector<Effect> changer0 = {gainEffect(1), changerEffect(3, 0)};
    const std::vector<Effect> changer1 = {gainEffect(1), changerEffect(3, 1)};
    const std::vector<Row> rows = {
        {"same gains", gains, gains, none, false, false, true},
        {"same gains, ordinary", gains, gains, none, true, false, true},
        {"gain values differ: same timebase, not ordinary", {gainEffect(1), gainEffect(2, 0.5f)}, gains, none, false,
         false, true},
        {"gain values differ, ordinary wanted", {gainEffect(1), gainEffect(2, 0.5f)}, gains, none, true, false,
         false},
        {"input latency differs", gains, gains, laterInput, false, false, false},
        {"input latency ignored", gains, gains, laterInput, false, true, true},
        {"one stage more", {gainEffect(1), gainEffect(2), gainEffect(4)}, gains, none, false, false, false},
        {"equalizers: same timebase", {effectOf(5, EffectType::Equalizer)}, {effectOf(5, EffectType::Equalizer)},
         none, false, false, true},
        {"equalizers are not ordinary", {effectOf(5, EffectType::Equalizer)}, {effectOf(5, EffectType::Equalizer)},
         none, true, false, false},
        {"voice changer mode changed, no transition", changer1, changer0, none, false, false, false},
        {"voice changer mode changed in transition", changer1, changer0, changerTransition, false, false, true},
        {"mode change with other latency, transitions allowed", changer1, changer0,
         [&](Node &n, Node &p) {
             changerTransition(n, p);
             changerLatencies(n, p);
         },
         true, false, true},
        {"mode change with other latency, no transitions", changer1, changer0,
         [&](Node &n, Node &p) {
             changerTransition(n, p);
             changerLatencies(n, p);
         },
         false, false, false},
        {"other plug-in instance", {pluginEffect(6, scriptedPlugin(0))}, {pluginEffect(6, scriptedPlugin(0))}, none,
         false, false, false},
    };
    for (const Row &row : rows) {
        Node n = nodeOf(row.now), p = nodeOf(row.before);
        row.adjust(n, p);
        EXPECT_EQ(impl.sameNodeTimebase(n, p, row.allowTransitions, row.ignoreInputLatency), row.expected)
            << row.what;
    }
}

// Unlike a bare stage this one owns a real processor, prepared from the same settings as its
// effect. The gate is part of the effect and not of the denoise settings, so it can be switched
// without changing those.
Stage denoiseStage(std::uint64_t id, bool bypass, bool gate = false)
{
    Effect e = denoiseEffect(id, bypass);
    e.gateEnabled = gate;
    Stage s = bareStage(e);
    s.denoise = DenoiseProcessor::prepare(e.denoise, 48000, nullptr);
    return s;
}

TEST(StageCarryOverPredicates, DenoiseInputTransitionCountsOneBypassChange)
{
    auto graph = prepared(chainConfig({}));
    Impl &impl = graph->impl();
    const Effect native = nativeEffect(4, 16);

    struct Row {
        const char *what;
        std::function<void(Node &, Node &)> build;
        // Both indices are inclusive: with last at 1, stages 0 and 1 are examined. They must also
        // be equal, as the row with 0 and 1 shows.
        std::size_t last, previousLast;
        // The effect id whose bypass change counts as proven, written into the graph before the
        // call. 0 stands for none, and an id other than that of the toggled stage is no help
        // either.
        std::uint64_t proven;
        bool expected;
    };
    // Appends one stage to each node so that both stay the same length. The stages are taken by
    // value and moved because they own their processors.
    const auto pair = [](Node &n, Node &p, Stage s, Stage q) {
        n.stages.push_back(std::move(s));
        p.stages.push_back(std::move(q));
    };
    const std::vector<Row> rows = {
        {"one change", [&](Node &n, Node &p) { pair(n, p, denoiseStage(2, true), denoiseStage(2, false)); }, 0, 0, 2,
         true},
        {"no change", [&](Node &n, Node &p) { pair(n, p, denoiseStage(2, false), denoiseStage(2, false)); }, 0, 0, 2,
         false},
        {"two changes",
         [&](Node &n, Node &p) {
             // The two pairs toggle in opposite directions, so the total is two changes. One
             // proven id covers a single change, even though both stages here carry id 2.
             pair(n, p, denoiseStage(2, true), denoiseStage(2, false));
             pair(n, p, denoiseStage(2, false), denoiseStage(2, true));
         },
         1, 1, 2, false},
        {"nothing proven", [&](Node &n, Node &p) { pair(n, p, denoiseStage(2, true), denoiseStage(2, false)); }, 0, 0,
         0, false},
        {"another denoiser proven", [&](Node &n, Node &p) { pair(n, p, denoiseStage(2, true), denoiseStage(2, false)); },
         0, 0, 9, false},
        {"gate on", [&](Node &n, Node &p) { pair(n, p, denoiseStage(2, true, true), denoiseStage(2, false, true)); }, 0,
         0, 2, false},
        {"settings changed",
         [&](Node &n, Node &p) {
             Stage s = denoiseStage(2, true);
             // Edits the effect after its processor was prepared, so the settings differ between
             // the two stages on top of the bypass change that would be accepted alone.
             s.effect.denoise.strength = 0.5f;
             pair(n, p, std::move(s), denoiseStage(2, false));
         },
         0, 0, 2, false},
        {"unequal last", [&](Node &n, Node &p) { pair(n, p, denoiseStage(2, true), denoiseStage(2, false)); }, 0, 1, 2,
         false},
        {"native module in front, then the change",
         [&](Node &n, Node &p) {
             // The same native effect is used on both sides, hence the same instance and the same
             // bypass. An unchanged native module may stand in front of the toggled stage, while
             // the unchanged gain in the next row may not.
             pair(n, p, bareStage(native), bareStage(native));
             pair(n, p, denoiseStage(2, true), denoiseStage(2, false));
         },
         1, 1, 2, true},
        {"gain in front",
         [&](Node &n, Node &p) {
             pair(n, p, bareStage(gainEffect(1)), bareStage(gainEffect(1)));
             pair(n, p, denoiseStage(2, true), denoiseStage(2, false));
         },
         1, 1, 2, false},
        {"native module in front toggled too",
         [&](Node &n, Node &p) {
             // A copy keeps the instance, so the bypass flag is the only difference in front of
             // the noise suppressor, and it is already enough to refuse.
             Effect bypassed = native;
             bypassed.bypass = true;
             pair(n, p, bareStage(bypassed), bareStage(native));
             pair(n, p, denoiseStage(2, true), denoiseStage(2, false));
         },
         1, 1, 2, false},
    };
    for (const Row &row : rows) {
        Node n, p;
        row.build(n, p);
        impl.denoiseTransitionEffectId = row.proven;
        EXPECT_EQ(impl.denoiseInputTransition(n, p, row.last, row.previousLast), row.expected) << row.what;
    }
    impl.denoiseTransitionEffectId = 0;
}

TEST(StageCarryOverPredicates, FadeStepsSettleAndRetarget)
{
    Impl::BypassFade fade;
    // In a fade, true is the end where the effect is heard and false the bypassed end. Settling at
    // true therefore means level 1 with nothing running.
    settleFadeAt(fade, true);
    EXPECT_TRUE(fade.present);
    EXPECT_FALSE(fade.running);
    EXPECT_EQ(fade.level, 1.0f);

    retargetFade(fade, false); // a resting fade starts towards the new end
    EXPECT_TRUE(fade.running);
    EXPECT_TRUE(fade.from);
    EXPECT_FALSE(fade.to);
    EXPECT_EQ(fade.counter, 0);

    // The counter decides what a change of mind does. At 1 the fade is dropped and rests at its
    // old end again; at 100, further down, it is too far along for that.
    fade.counter = 1;
    retargetFade(fade, true); // barely begun: called back
    EXPECT_FALSE(fade.running);
    EXPECT_TRUE(fade.to);
    EXPECT_TRUE(fade.target);

    // The fade was called back to rest at true, so this starts a new run towards false, which the
    // next lines then interrupt late.
    retargetFade(fade, false);
    fade.counter = 100;
    retargetFade(fade, true); // well under way: finishes, then turns
    EXPECT_TRUE(fade.running);
    // The end of the current run and the last requested end are stored separately. The run still
    // goes to false while the target already says true, which is how the turn is remembered until
    // the run is over.
    EXPECT_FALSE(fade.to);
    EXPECT_TRUE(fade.target);
}

// What a voice changer's input route must keep for a transition to start, node by node.
TEST(StageCarryOverPredicates, OrdinaryVoiceInputMatchesByNode)
{
    // Builds the same two-channel graph for the old and the new side. Both channels feed the mix,
    // so the mix has an input besides the one the row varies.
    const auto twoChannels = [](std::vector<Effect> chain, bool muted) {
        testing::ConfigBuilder b;
        b.source(kSource).source(kKeySource);
        Channel &channel = b.channel(kChannel, {kSource});
        channel.effects = std::move(chain);
        channel.muted = muted;
        b.channel(kKeyChannel, {kKeySource});
        b.mix(kMix);
        b.send(kSend, kChannel, kMix);
        b.send(kSend + 1, kKeyChannel, kMix);
        return b.config;
    };
    struct Row {
        const char *what;
        std::vector<Effect> chain;
        bool muted, ordinaryRoutes, crossfading;
        // The three nodes are judged separately. An equalizer in the chain leaves the channel's
        // own input matching but fails the send and the mix behind it; muting the channel or a
        // crossfading old send fails the channel and its send but leaves the mix matching.
        bool channel, send, mix; // expected for the first channel, its send and the mix
    };
    const std::vector<Row> rows = {
        {"ordinary route", {gainEffect(1)}, false, true, false, true, true, true},
        {"routes not ordinary", {gainEffect(1)}, false, false, false, false, false, false},
        {"old send still crossfading", {gainEffect(1)}, false, true, true, false, false, true},
        {"equalizer in front is not ordinary", {effectOf(2, EffectType::Equalizer)}, false, true, false, true, false,
         false},
        {"channel muted", {gainEffect(1)}, true, true, false, false, false, true},
    };
    for (const Row &row : rows) {
        auto old = prepared(twoChannels(row.chain, row.muted));
        Feed feed;
        // The old graph has to have rendered before it is compared. Planted state such as the
        // crossfade counter is written after this, so that rendering cannot change it.
        push(*old, feed, 2);
        auto now = prepared(twoChannels(row.chain, row.muted));
        Impl &n = now->impl();
        if (row.crossfading)
            old->impl().sends[0].crossfadeRemaining = 10;
        // The predicates are called directly here and not through carryNodes, so their context has
        // to be set up and cleared by hand.
        n.previousGraph = &old->impl();
        n.ordinaryRoutes = row.ordinaryRoutes;
        EXPECT_EQ(n.ordinaryVoiceInputMatches(n.channels[0]), row.channel) << row.what << ": channel";
        EXPECT_EQ(n.ordinaryVoiceInputMatches(n.sends[0]), row.send) << row.what << ": send";
        EXPECT_EQ(n.ordinaryVoiceInputMatches(n.mixes[0]), row.mix) << row.what << ": mix";
        n.previousGraph = nullptr;
        n.ordinaryRoutes = false;
    }
}

TEST(StageCarryOverPredicates, SameDenoiseRouteInputComparesTheStagesInFront)
{
    auto graph = prepared(chainConfig({}));
    Impl &impl = graph->impl();
    // Both plug-ins have zero latency and each row uses the same instance on both sides, which
    // leaves the permission for dry fallback as the only difference between the two plug-in rows.
    auto refusing = scriptedPlugin(0);
    refusing->setDryFallbackAllowed(false);
    auto allowing = scriptedPlugin(0);

    struct Row {
        const char *what;
        std::vector<Effect> now, before;
        // Only the stages before these positions are compared, so with 0 and 0 the chain in front
        // is empty. Different positions are refused.
        std::size_t index, previousIndex;
        std::function<void(Node &, Node &)> adjust;
        bool expected;
    };
    const auto none = [](Node &, Node &) {};
    const std::vector<Row> rows = {
        {"nothing in front", {denoiseEffect(2)}, {denoiseEffect(2)}, 0, 0, none, true},
        {"gain value changed in front", {gainEffect(1, 0.5f), denoiseEffect(2)}, {gainEffect(1), denoiseEffect(2)}, 1,
         1, none, true},
        {"other index", {gainEffect(1), denoiseEffect(2)}, {denoiseEffect(2)}, 1, 0, none, false},
        {"other stage in front", {gainEffect(3), denoiseEffect(2)}, {gainEffect(1), denoiseEffect(2)}, 1, 1, none,
         false},
        {"plug-in in front allows dry fallback", {pluginEffect(5, allowing), denoiseEffect(2)},
         {pluginEffect(5, allowing), denoiseEffect(2)}, 1, 1, none, true},
        {"plug-in in front refuses dry fallback", {pluginEffect(5, refusing), denoiseEffect(2)},
         {pluginEffect(5, refusing), denoiseEffect(2)}, 1, 1, none, false},
        {"old node faulted", {denoiseEffect(2)}, {denoiseEffect(2)}, 0, 0, [](Node &, Node &p) { p.faulted = true; },
         false},
        {"input latency differs", {denoiseEffect(2)}, {denoiseEffect(2)}, 0, 0,
         [](Node &n, Node &) { n.inputLatency = 32; }, false},
    };
    for (const Row &row : rows) {
        Node n = nodeOf(row.now), p = nodeOf(row.before);
        row.adjust(n, p);
        EXPECT_EQ(impl.sameDenoiseRouteInput(n, p, row.index, row.previousIndex), row.expected) << row.what;
    }
    // This flag belongs to the graph and not to a node, so it is checked apart from the table. Two
    // empty nodes at position 0 have nothing in front that could differ, so the refusal comes from
    // the flag.
    impl.privacyApplied = true;
    Node n, p;
    EXPECT_FALSE(impl.sameDenoiseRouteInput(n, p, 0, 0)) << "privacy applied";
    impl.privacyApplied = false;
}

// ---- carry-over of running graphs ----

// A stage of a kind moved or kept, with a gain stage beside it: is its running state carried?
TEST(StageCarryOver, MovedStagesCarryOnlyTimingFreeKinds)
{
    struct Kind {
        const char *what;
        std::function<Effect()> make;
        // Decides whether state was carried, given the new stage and the old processor's address.
        // The native module is judged by its adoption flag instead of an address, because both
        // configurations refer to the same instance.
        std::function<bool(const Stage &now, const void *old)> carried;
    };
    const auto sameProcessor = [](const Stage &s, const void *old) { return processorOf(s) == old; };
    // Created once outside the table: if make called nativeEffect each time, the old and the new
    // graph would hold different instances and adoption would fail for that reason.
    const Effect native = nativeEffect(2, 32);
    const std::vector<Kind> kinds = {
        {"reverb", [] { return reverbEffect(2); }, sameProcessor},
        {"equalizer", [] { return effectOf(2, EffectType::Equalizer); }, sameProcessor},
        {"stereo", [] { return effectOf(2, EffectType::Stereo); }, sameProcessor},
        {"noise suppressor", [] { return denoiseEffect(2); }, sameProcessor},
        {"voice changer", [] { return changerEffect(2, 0); }, sameProcessor},
        {"native module", [&] { return native; }, [](const Stage &s, const void *) { return s.nativeAdopted; }},
    };
    struct Edit {
        const char *what;
        bool moved;
    };
    for (const Kind &kind : kinds) {
        for (const Edit &edit : {Edit{"kept in place", false}, Edit{"moved behind the gain", true}}) {
            const std::vector<Effect> before = {kind.make(), gainEffect(1)};
            const std::vector<Effect> after =
                edit.moved ? std::vector<Effect>{gainEffect(1), kind.make()} : std::vector<Effect>{kind.make(), gainEffect(1)};
            auto old = prepared(chainConfig(before));
            Feed feed;
            push(*old, feed, 4);
            // Taken before the carry-over, which moves the processor away. The old graph is still
            // alive when the new one is prepared, so a fresh processor cannot happen to get the
            // same address.
            const void *oldProcessor = processorOf(stageOf(*old, 2));
            auto now = prepared(chainConfig(after));
            carryNodes(*now, *old);
            // The expectation is tied to the label texts of the table, so renaming one of these
            // three rows without changing this line flips what is expected of it.
            const bool timingFree = std::string(kind.what) == "reverb" || std::string(kind.what) == "equalizer"
                || std::string(kind.what) == "stereo";
            // Kept in place, every kind must be carried. Moved behind the gain, the reverb,
            // equalizer and stereo stages still are, while the noise suppressor, voice changer and
            // native module must start anew.
            EXPECT_EQ(kind.carried(stageOf(*now, 2), oldProcessor), !edit.moved || timingFree)
                << kind.what << ", " << edit.what;
        }
    }
}

// The path in front of a noise suppressor decides whether it continues.
TEST(StageCarryOver, NoiseSuppressorNeedsAnUnchangedPathInFront)
{
    struct Row {
        const char *what;
        std::vector<Effect> before, after;
        bool carried;
    };
    // Changing the value of a gain leaves the timing of the signal alone, so the suppressor goes
    // on. The other two rows put 64 frames of latency in front of it, and its stored past would no
    // longer line up with its input.
    const std::vector<Row> rows = {
        {"gain in front changed its value", {gainEffect(1), denoiseEffect(2)}, {gainEffect(1, 0.5f), denoiseEffect(2)},
         true},
        {"latency effect replaced the gain in front", {gainEffect(1), denoiseEffect(2)},
         {nativeEffect(3, 64), denoiseEffect(2)}, false},
        {"latency effect inserted in front", {denoiseEffect(2)}, {nativeEffect(3, 64), denoiseEffect(2)}, false},
    };
    for (const Row &row : rows) {
        auto old = prepared(chainConfig(row.before));
        Feed feed;
        push(*old, feed, 4);
        const void *oldProcessor = stageOf(*old, 2).denoise.get();
        auto now = prepared(chainConfig(row.after));
        carryNodes(*now, *old);
        const Stage &s = stageOf(*now, 2);
        EXPECT_EQ(s.denoise.get() == oldProcessor, row.carried) << row.what;
        if (!row.carried) {
            EXPECT_EQ(s.dryPrimed, 0u) << row.what << ": its dry path restarts";
        }
    }
}

// Bypassing a noise suppressor without a proven transition: a fresh processor, passing dry, its level
// starting where the old stage's fade stood.
TEST(StageCarryOver, BypassedNoiseSuppressorStartsFreshFromTheOldFadeLevel)
{
    auto old = prepared(chainConfig({denoiseEffect(2)}));
    Feed feed;
    push(*old, feed, 4);
    Stage &p = stageOf(*old, 2);
    // Plants a fade caught midway, at counter 40 and level 0.4. The level is neither 0 nor 1, so
    // finding it in the new stage can only mean that it was carried over.
    p.bypassFade = {true, true, true, false, false, 40, 0.4f};
    const void *oldProcessor = p.denoise.get();

    // No transition id is set on this graph, so the bypass change counts as unproven although
    // everything else matches.
    auto now = prepared(chainConfig({denoiseEffect(2, true)}));
    carryNodes(*now, *old);
    const Stage &s = stageOf(*now, 2);
    EXPECT_NE(s.denoise.get(), oldProcessor);
    EXPECT_TRUE(s.denoiseDry);
    // The level continues at 0.4, so the switch to the dry signal is not a jump. The remaining
    // expectations make sure that no other fade is left half set up in the new stage.
    EXPECT_FLOAT_EQ(s.wet, 0.4f);
    EXPECT_EQ(s.denoiseFadeHold, 0);
    EXPECT_EQ(s.denoiseFadeLevel, 0.0f);
}

// Largest step between neighbouring left samples, the previous block's last sample included.
float largestStep(const std::vector<float> &x, float before)
{
    // Only even indices are visited, which are the left samples of the interleaved signal. Passing
    // the last left sample of the preceding render as before makes a click exactly at the seam
    // count; an empty signal gives 0.
    float step = 0.0f;
    for (std::size_t i = 0; i < x.size(); i += 2) {
        step = std::max(step, std::fabs(x[i] - before));
        before = x[i];
    }
    return step;
}

// A proven bypass toggle of the noise suppressor fades from the old state to the new one against the running
// processor, so bypassing it neither jumps to the undelayed dry signal nor restarts the processor.
TEST(StageCarryOver, ProvenNoiseSuppressorToggleFadesAgainstTheRunningProcessor)
{
    auto old = prepared(chainConfig({denoiseEffect(2)}));
    Feed feed;
    push(*old, feed, 30); // the dry path has primed
    const std::vector<float> steady = push(*old, feed, 10);
    const void *running = stageOf(*old, 2).denoise.get();
    auto now = prepared(chainConfig({denoiseEffect(2, true)}));
    // Marks the bypass change of effect 2 as proven. This one id makes the difference from the
    // previous test, where the same edit ends with a fresh processor.
    now->impl().builtinTransitionEffectId = 2;
    carryNodes(*now, *old);
    now->impl().builtinTransitionEffectId = 0;
    const Stage &s = stageOf(*now, 2);
    EXPECT_EQ(s.denoise.get(), running);
    EXPECT_FALSE(s.denoiseDry);
    EXPECT_TRUE(s.bypassFade.present);
    EXPECT_TRUE(s.bypassFade.running);
    // The fade runs from heard to bypassed, and its target agrees with the end it is heading for,
    // so no turn is pending.
    EXPECT_TRUE(s.bypassFade.from);
    EXPECT_FALSE(s.bypassFade.to);
    EXPECT_FALSE(s.bypassFade.target);

    // The same feed continues, so the input has no seam and any larger step in the output has to
    // come from the switch.
    const std::vector<float> switched = push(*now, feed, 10);
    // The bypassed chain rendered on its own from the start, over the same frames as the steady
    // render of the old graph.
    auto bypassedAlone = prepared(chainConfig({denoiseEffect(2, true)}));
    Feed aloneFeed;
    push(*bypassedAlone, aloneFeed, 30);
    const std::vector<float> dry = push(*bypassedAlone, aloneFeed, 10);
    // The allowance is the larger of the two steady signals' own steps, since the fade blends one
    // into the other. Each signal's first sample is passed as its predecessor so that its start
    // does not count as a step.
    const float steadyStep = std::max(largestStep(steady, steady[0]), largestStep(dry, dry[0]));
    // The element two from the end is the last left sample; the very last one belongs to the right
    // side. The factor leaves 10 percent for the blend itself.
    EXPECT_LE(largestStep(switched, steady[steady.size() - 2]), 1.1f * steadyStep);
}

TEST(StageCarryOver, VoiceChangerWetChangeKeepsAndReconfiguresTheProcessor)
{
    auto old = prepared(chainConfig({changerEffect(2, 0)}));
    Feed feed;
    push(*old, feed, 30);
    const void *oldProcessor = stageOf(*old, 2).voiceChanger.get();
    // Mode and pitch stay the same and only wet goes from 1 to 0.4, so the running processor can
    // take the change itself.
    auto now = prepared(chainConfig({changerEffect(2, 0, 3.0f, 0.4f)}));
    // The route is declared ordinary, so a transition would be possible. That none starts below is
    // therefore due to the kind of change and not to the route.
    carryNodes(*now, *old, true);
    const Stage &s = stageOf(*now, 2);
    EXPECT_EQ(s.voiceChanger.get(), oldProcessor);
    EXPECT_FALSE(s.transitionActive);
    EXPECT_FALSE(s.previousVoiceChanger);
}

// A mode change on an ordinary route: the running processor stays audible until the new one has primed;
// a second change before that keeps the still-audible one as the outgoing processor.
TEST(StageCarryOver, VoiceChangerModeChangeKeepsTheAudibleProcessorUntilTheNewOnePrimes)
{
    const std::vector<Effect> first = {changerEffect(2, 0, 3.0f)};
    auto old = prepared(chainConfig(first));
    // This twin is never switched. It renders the first settings from its own feed, block for
    // block alongside the graphs under test, and so supplies what the outgoing processor should
    // sound like.
    auto reference = prepared(chainConfig(first));
    Feed feed, referenceFeed;
    push(*old, feed, 30);
    push(*reference, referenceFeed, 30);
    const effects::VoiceChangerProcessor *running = stageOf(*old, 2).voiceChanger.get();

    auto second = prepared(chainConfig({changerEffect(2, 1, 3.0f)}));
    carryNodes(*second, *old, true);
    {
        const Stage &s = stageOf(*second, 2);
        ASSERT_TRUE(s.transitionActive);
        EXPECT_TRUE(s.modeChange);
        EXPECT_TRUE(s.transitionCrossfade);
        EXPECT_FALSE(s.transitionPrimed);
        // The old processor itself has moved into the outgoing slot, with its history, instead of
        // being rebuilt from its settings.
        EXPECT_EQ(s.previousVoiceChanger.get(), running);
        EXPECT_TRUE(sameVoiceChangerSettings(s.previousSettings, first[0].voiceChanger));
    }
    // A single block of 256 frames, kept short so that the new processor has not primed when the
    // settings change again. The assertion below checks that this still holds.
    std::vector<float> switched = push(*second, feed, 1);
    std::vector<float> expected = push(*reference, referenceFeed, 1);

    // Changed again before the new processor primed: the first one is still the audible, outgoing one.
    auto third = prepared(chainConfig({changerEffect(2, 0, -4.0f)}));
    ASSERT_FALSE(stageOf(*second, 2).transitionPrimed);
    carryNodes(*third, *second, true);
    const Stage &t = stageOf(*third, 2);
    ASSERT_TRUE(t.transitionActive);
    // The processor of the second graph was never heard, so it is the one that is dropped. Had it
    // become the outgoing one, the sound would have jumped to it.
    EXPECT_EQ(t.previousVoiceChanger.get(), running);
    EXPECT_TRUE(sameVoiceChangerSettings(t.previousSettings, first[0].voiceChanger));

    // Rounding down keeps the comparison within the priming time. If latency and fade came to 1000
    // frames, 3 blocks or 768 frames would be compared, and the new processor would not yet be
    // part of them.
    const std::size_t priming = std::size_t(t.voiceChangerLatency + t.fadeFrames);
    const std::size_t blocks = priming / kBlock;
    const std::vector<float> more = push(*third, feed, blocks);
    const std::vector<float> moreExpected = push(*reference, referenceFeed, blocks);
    switched.insert(switched.end(), more.begin(), more.end());
    expected.insert(expected.end(), moreExpected.begin(), moreExpected.end());
    ASSERT_EQ(switched.size(), expected.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < switched.size(); ++i)
        worst = std::max(worst, double(std::fabs(switched[i] - expected[i])));
    EXPECT_LT(worst, 1e-6) << "the old processor must be heard unchanged while the new one primes";

    // Once primed and faded, the new processor is heard alone.
    push(*third, feed, 8);
    // Eight more blocks are 2048 frames, which have to cover the rest of the priming and the whole
    // fade. A longer latency or fade would need more blocks here.
    EXPECT_FALSE(stageOf(*third, 2).transitionActive);
}

// Without an ordinary route no transition can start: a mode change starts the stage fresh.
TEST(StageCarryOver, VoiceChangerModeChangeOffAnOrdinaryRouteStartsFresh)
{
    auto old = prepared(chainConfig({changerEffect(2, 0)}));
    Feed feed;
    push(*old, feed, 30);
    const void *oldProcessor = stageOf(*old, 2).voiceChanger.get();
    auto now = prepared(chainConfig({changerEffect(2, 1)}));
    // The edit is the same kind of mode change as in the previous test; the false passed here is
    // what takes the transition away.
    carryNodes(*now, *old, false);
    const Stage &s = stageOf(*now, 2);
    EXPECT_FALSE(s.transitionActive);
    EXPECT_NE(s.voiceChanger.get(), oldProcessor);
    EXPECT_FALSE(s.previousVoiceChanger);
}

TEST(StageCarryOver, ReplacedPluginCarriesOnlyItsDryPathAndEngage)
{
    struct Row {
        const char *what;
        bool fallbackAllowed;
        bool dryCarried;
    };
    for (const Row &row : {Row{"dry fallback allowed", true, true}, Row{"dry fallback refused", false, false}}) {
        auto first = scriptedPlugin(64);
        auto old = prepared(chainConfig({pluginEffect(5, first)}));
        Feed feed;
        push(*old, feed, 4);
        first->setDryFallbackAllowed(row.fallbackAllowed); // refused from now on: the old node never faulted
        Stage &p = stageOf(*old, 5);
        // Distinct values are planted in the running stage so that each can be recognised later:
        // 0.3 should arrive with the dry path, whereas 0.7 belongs to the replaced plug-in and
        // must not.
        p.engagePending = true;
        p.engage = 0.3f;
        p.wet = 0.7f;
        // The address of the samples shows whether the delay memory itself was handed over. A copy
        // would have a different address.
        const float *oldDry = p.dryDelay.data();
        const std::uint64_t oldPosition = p.dryDelayPosition;
        const std::uint64_t oldPrimed = p.dryPrimed;

        // The new instance has the same 64 frames of latency as the old one, so the old dry delay
        // has the right length and can go on filling in for it.
        auto now = prepared(chainConfig({pluginEffect(5, scriptedPlugin(64))}));
        carryNodes(*now, *old);
        const Stage &s = stageOf(*now, 5);
        EXPECT_FALSE(s.pluginAdopted) << row.what;
        EXPECT_TRUE(s.engagePending) << row.what << ": the old stage was still waiting";
        // Permission to fall back to the dry signal decides this: when the old plug-in refuses it,
        // its delay stays behind and the new stage has to fill its own.
        EXPECT_EQ(s.dryDelay.data() == oldDry, row.dryCarried) << row.what;
        if (row.dryCarried) {
            EXPECT_EQ(s.dryDelayPosition, oldPosition);
            EXPECT_EQ(s.dryPrimed, oldPrimed);
            EXPECT_FLOAT_EQ(s.engage, 0.3f);
        }
        EXPECT_EQ(s.wet, 0.0f) << row.what << ": the plug-in's own levels are not carried";
    }
}

// A commit that replaces the instance while the path in front of it changed (here an effect before it is
// removed) cannot carry the dry delay, and an old instance whose worker restarted cannot play on: the node
// plays its input until the fresh delay has filled instead of the delay's silence, then the aligned dry
// signal, then the new instance faded in.
TEST(StageCarryOver, ReplacedPluginWithoutItsDryPathPlaysItsInputUntilTheDelayFills)
{
    // 300 frames is more than one block, so the delay is still filling when the first block after
    // the switch ends and the stretch to be covered spans two blocks.
    auto first = scriptedPlugin(300);
    auto old = prepared(chainConfig({gainEffect(4, 0.8f), pluginEffect(5, first)}));
    Feed feed;
    push(*old, feed, 8);
    first->bumpStreamGeneration();
    // The gain of 0.8 is gone from the chain, so the old dry delay holds a signal that no longer
    // matches the new input.
    auto now = prepared(chainConfig({pluginEffect(5, scriptedPlugin(300))}));
    carryNodes(*now, *old);
    EXPECT_TRUE(stageOf(*now, 5).engagePending);
    const std::vector<float> y = push(*now, feed, 8);
    // Counts consecutive samples that are exactly zero, across both sides. A delay heard while
    // still empty would give about 300 frames, or 600 zeros in a row, while the limit of 4
    // tolerates a chance zero.
    std::size_t run = 0, longest = 0;
    for (float v : y) {
        run = v == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_LT(longest, 4u) << "no run of exact zeros after the commit";
    EXPECT_GT(stageOf(*now, 5).engage, 0.9f) << "the stage engages once its delay has filled";
}

TEST(StageCarryOver, SidechainEffectWhoseKeyChannelGainedASourceCarriesNothing)
{
    // Created once and copied into both configurations, so the instance is the same and only the
    // key channel can prevent adoption.
    const Effect native = [] {
        Effect e = nativeEffect(5, 16);
        e.sidechainChannel = kKeyChannel;
        return e;
    }();
    const auto configWith = [&](std::vector<std::uint64_t> keySources) {
        testing::ConfigBuilder b;
        // The extra source is declared in both variants even where no channel uses it. The source
        // lists are then equal, and the only difference is which of them feed the key channel.
        b.source(kSource).source(kKeySource).source(kExtraSource);
        b.channel(kChannel, {kSource}).effects = {native};
        b.channel(kKeyChannel, std::move(keySources));
        b.mix(kMix);
        b.send(kSend, kChannel, kMix);
        return b.config;
    };
    struct Row {
        const char *what;
        std::vector<std::uint64_t> keySources;
        bool carried;
    };
    for (const Row &row : {Row{"same key sources", {kKeySource}, true},
                          Row{"key channel gained a source", {kKeySource, kExtraSource}, false}}) {
        auto old = prepared(configWith({kKeySource}));
        Feed feed;
        push(*old, feed, 4);
        Stage &p = stageOf(*old, 5);
        // Read before the carry-over. The check below also demands that it is not 0, because a
        // fresh stage starting at 0 would otherwise look the same as a carried one.
        const std::uint64_t position = p.nativePosition;
        auto now = prepared(configWith(row.keySources));
        carryNodes(*now, *old);
        const Stage &s = stageOf(*now, 5);
        EXPECT_EQ(s.nativeAdopted, row.carried) << row.what;
        EXPECT_EQ(s.nativePosition == position && position != 0, row.carried) << row.what;
    }
}

TEST(StageCarryOver, PluginAddedToANodeWithoutStagesWaitsForItsDryDelay)
{
    struct Row {
        const char *what;
        std::size_t blocksBefore;
        bool pending;
    };
    for (const Row &row : {Row{"old node rendered", 2, true}, Row{"old node never rendered", 0, false}}) {
        auto old = prepared(chainConfig({}));
        Feed feed;
        // With 0 blocks the old node has never produced sound. There is then nothing to protect
        // from a gap, and the plug-in does not have to wait.
        push(*old, feed, row.blocksBefore);
        auto now = prepared(chainConfig({pluginEffect(5, scriptedPlugin(64))}));
        carryNodes(*now, *old);
        const Stage &s = stageOf(*now, 5);
        EXPECT_EQ(s.engagePending, row.pending) << row.what;
        if (row.pending) {
            // The plug-in starts fully disengaged and is brought in later, so its latency is not
            // heard as a hole in a signal that was already playing.
            EXPECT_EQ(s.engage, 0.0f);
        }
    }
}

// Whether a native module keeps processing while bypassed, from the old stage and the proven transition.
TEST(StageCarryOver, NativeModuleKeepsRunningOnlyWhereABypassChangeCanCrossFade)
{
    const Effect native = nativeEffect(5, 0);
    struct Row {
        const char *what;
        bool oldKeepsRunning, toggled;
        // The ids of the proven transitions. The built-in one is the module's own id 5, whereas 9
        // belongs to no stage of this graph: a VST3 transition elsewhere lets a running module go
        // on but does not start one.
        std::uint64_t builtin, vst;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"kept running, unchanged", true, false, 0, 0, true},
        {"kept running, toggled without proof", true, true, 0, 0, false},
        {"not running, unchanged", false, false, 0, 0, false},
        {"toggled under a proven built-in transition", false, true, 5, 0, true},
        {"unchanged under a proven built-in transition", false, false, 5, 0, false},
        {"kept running, toggled under a proven VST3 transition", true, true, 0, 9, true},
        {"toggled under a proven VST3 transition", false, true, 0, 9, false},
    };
    for (const Row &row : rows) {
        auto old = prepared(chainConfig({native}));
        Feed feed;
        push(*old, feed, 2);
        // Set after rendering and just before the carry-over, so the row's value is what the new
        // stage finds.
        stageOf(*old, 5).nativeKeepRunning = row.oldKeepsRunning;
        Effect edited = native;
        edited.bypass = row.toggled;
        auto now = prepared(chainConfig({edited}));
        now->impl().builtinTransitionEffectId = row.builtin;
        now->impl().vstTransitionEffectId = row.vst;
        carryNodes(*now, *old);
        // Cleared once the adoption is done, since the ids are meant for that single hand-over.
        now->impl().builtinTransitionEffectId = now->impl().vstTransitionEffectId = 0;
        const Stage &s = stageOf(*now, 5);
        // The module is adopted in every row, toggled or not. What varies is only whether it goes
        // on processing while it is bypassed.
        EXPECT_TRUE(s.nativeAdopted) << row.what;
        EXPECT_EQ(s.nativeKeepRunning, row.expected) << row.what;
    }
}

// A noise suppressor's running fade: copied while the route holds and nothing toggles, otherwise restarted
// where it can be.
TEST(StageCarryOver, NoiseSuppressorFadeFollowsRouteAndBypass)
{
    // A fade halfway between its ends. Counter 40 and level 0.6 fit neither a settled nor a
    // default fade, so the three outcomes below can be told apart.
    const Impl::BypassFade running{true, true, false, true, true, 40, 0.6f};
    struct Row {
        const char *what;
        std::vector<Effect> before, after;
        bool primeDry;
        Impl::BypassFade expected;
        // A negative value means that the row makes no claim about the wet level.
        float wet;
    };
    // A running fade needs a filled dry path to blend with. Without one the new stage settles at
    // level 1 at once, and when the bypass toggles unproven the fade is cleared and 0.6 lives on
    // as the wet level.
    const std::vector<Row> rows = {
        {"route kept, same state: copied", {denoiseEffect(2)}, {denoiseEffect(2)}, true, running, -1.0f},
        {"route kept but dry path unprimed: settled", {denoiseEffect(2)}, {denoiseEffect(2)}, false,
         {true, false, true, true, true, 0, 1.0f}, -1.0f},
        {"toggled: its level becomes the wet level", {denoiseEffect(2)}, {denoiseEffect(2, true)}, true,
         Impl::BypassFade{}, 0.6f},
    };
    for (const Row &row : rows) {
        auto old = prepared(chainConfig(row.before));
        Feed feed;
        // 40 blocks are 10240 frames and enough for the dry path to prime, while a single block of
        // 256 leaves it unfilled.
        push(*old, feed, row.primeDry ? 40 : 1);
        stageOf(*old, 2).bypassFade = running;
        auto now = prepared(chainConfig(row.after));
        carryNodes(*now, *old);
        const Stage &s = stageOf(*now, 2);
        const Impl::BypassFade &f = s.bypassFade;
        EXPECT_EQ(f.present, row.expected.present) << row.what;
        EXPECT_EQ(f.running, row.expected.running) << row.what;
        EXPECT_EQ(f.from, row.expected.from) << row.what;
        EXPECT_EQ(f.to, row.expected.to) << row.what;
        EXPECT_EQ(f.counter, row.expected.counter) << row.what;
        EXPECT_EQ(f.level, row.expected.level) << row.what;
        if (row.wet >= 0.0f) {
            EXPECT_FLOAT_EQ(s.wet, row.wet) << row.what;
        }
    }
}

// Bypassing a running voice changer carries the processor and fades it out from where it stood.
TEST(StageCarryOver, VoiceChangerBypassToggleFadesTheCarriedProcessor)
{
    auto old = prepared(chainConfig({changerEffect(2, 0)}));
    Feed feed;
    push(*old, feed, 30);
    const void *oldProcessor = stageOf(*old, 2).voiceChanger.get();
    Effect bypassed = changerEffect(2, 0);
    bypassed.bypass = true;
    auto now = prepared(chainConfig({bypassed}));
    // Unlike a change of mode, a bypass change needs no second processor, so no transition starts
    // even on an ordinary route.
    carryNodes(*now, *old, true);
    const Stage &s = stageOf(*now, 2);
    EXPECT_EQ(s.voiceChanger.get(), oldProcessor);
    EXPECT_TRUE(s.voiceChangerBypassFade.present);
    EXPECT_TRUE(s.voiceChangerBypassFade.running);
    EXPECT_TRUE(s.voiceChangerBypassFade.from);
    EXPECT_FALSE(s.voiceChangerBypassFade.to);
    EXPECT_FALSE(s.transitionActive);
}

// A reverb and an equalizer carried by the hand-over into a rebuilt chain continue exactly as if nothing had
// been rebuilt.
TEST(StageCarryOver, CarriedReverbAndEqualizerContinueTheUnswitchedRender)
{
    Effect eq = effectOf(3, EffectType::Equalizer);
    // The equalizer is switched on and one band raised by 6 dB, so that it really shapes the sound
    // and a lost filter state would show in the comparison.
    eq.voice.eq = true;
    eq.voice.eqDb[2] = 6.0f;
    const std::vector<Effect> chain = {reverbEffect(2), eq};
    auto old = prepared(chainConfig(chain));
    // A twin that is never rebuilt, fed the same signal, gives the expected output sample by
    // sample.
    auto reference = prepared(chainConfig(chain));
    Feed feed, referenceFeed;
    push(*old, feed, 20);
    push(*reference, referenceFeed, 20);

    std::vector<Effect> edited = chain;
    edited.push_back(gainEffect(9)); // a new zero-latency stage behind them
    auto now = prepared(chainConfig(edited));
    {
        parv::testing::RealtimeGuard guard;
        // Goes through the complete hand-over instead of carryNodes, so the matching of nodes
        // between the two graphs is exercised as well.
        now->adoptState(*old);
        EXPECT_TRUE(guard.clean());
    }
    const std::vector<float> switched = push(*now, feed, 20);
    const std::vector<float> expected = push(*reference, referenceFeed, 20);
    double worst = 0.0, level = 0.0;
    for (std::size_t i = 0; i < switched.size(); ++i) {
        worst = std::max(worst, double(std::fabs(switched[i] - expected[i])));
        level = std::max(level, double(std::fabs(expected[i])));
    }
    // Guards the comparison against passing for the wrong reason: two silent renders would also
    // agree to within 1e-6.
    EXPECT_GT(level, 0.05);
    EXPECT_LT(worst, 1e-6);
}

// Every built-in processor kind is exchanged into the new stage and reconfigured there, on the producer
// thread, without allocating (carryNodes checks that).
TEST(StageCarryOver, EveryProcessorKindIsCarriedWithoutAllocating)
{
    std::vector<Effect> chain;
    std::uint64_t id = 1;
    for (EffectType type : {EffectType::Voice, EffectType::Expander, EffectType::Equalizer, EffectType::Compressor,
                            EffectType::Deesser, EffectType::Reverb, EffectType::Stereo, EffectType::SoftClip,
                            EffectType::AdaptiveEq, EffectType::Transform, EffectType::Pitch, EffectType::Resonance,
                            EffectType::VoiceChanger})
        chain.push_back(effectOf(id++, type));
    // The gate is enabled so that the stage also gets the expander behind the suppressor, which
    // the last loop looks for in the new graph.
    Effect gated = denoiseEffect(id++);
    gated.gateEnabled = true;
    chain.push_back(gated);
    Effect linear = effectOf(id++, EffectType::Equalizer);
    linear.linearPhase = true;
    chain.push_back(linear);

    auto old = prepared(chainConfig(chain));
    Feed feed;
    push(*old, feed, 4);
    std::vector<const void *> before;
    // Recorded in chain order before the exchange, so position i here belongs to stage i of the
    // new graph.
    for (const Stage &p : old->impl().channels[0].stages)
        before.push_back(processorOf(p));

    std::vector<Effect> edited = chain;
    // Index 6 is the stereo stage, the seventh kind in the list above. Adding a kind before it
    // shifts this index.
    edited[6].stereo.width = 0.5f; // a settings change the carried processor takes through configure
    auto now = prepared(chainConfig(edited));
    carryNodes(*now, *old);
    const std::vector<Stage> &stages = now->impl().channels[0].stages;
    // Has to stop the test on failure, because the loop below indexes the recorded pointers with
    // the new graph's stage count.
    ASSERT_EQ(stages.size(), before.size());
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (stages[i].linearPhaseEq)
            continue; // it adopts the history instead
        EXPECT_EQ(processorOf(stages[i]), before[i]) << "stage " << i << " of kind " << int(stages[i].effect.type);
    }
    for (const Stage &s : stages)
        if (s.denoise) {
            EXPECT_TRUE(s.postDenoiseExpander);
        }
}

} // namespace
} // namespace parv::session
