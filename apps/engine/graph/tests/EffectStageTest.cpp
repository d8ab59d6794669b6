/*
 * Builds small sessions and reaches through impl() into their stages, to check how each effect
 * kind is held, timed, paired, faded and reset. One table of kinds drives the timing tests and the
 * comparison of a reset stage with a fresh one, and also supplies the chains for the real-time
 * check. Several tests step a stage frame by frame instead of sending blocks through the graph.
 * The stages belong to the graph, so a reference to one is good only while that graph lives.
 */
#include "graph/tests/GraphBuilders.h"

#include "graph/SessionGraphImpl.h"

#include <parv/testing/RealtimeGuard.h>
#include <parv/testing/ScriptedPlugin.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace parv;
using namespace parv::session;
using namespace parv::testing;

namespace {

using Stage = SessionGraph::Impl::Stage;

// A new instance on every call, so a test that needs to count calls has to keep the pointer it
// gets.
std::shared_ptr<ScriptedPlugin> plugin(std::uint32_t latency, std::uint32_t tail)
{
    ScriptedPlugin::Options options;
    options.latencyFrames = latency;
    options.tailFrames = tail;
    return std::make_shared<ScriptedPlugin>(options);
}

// Latency is given twice, once by the instance and once by the effect. Callers here pass the same
// number to both.
Effect vst(std::uint64_t id, bool bypass, std::shared_ptr<ScriptedPlugin> instance, std::int32_t latency)
{
    Effect e = effectOf(id, EffectType::Vst3, bypass);
    e.plugin = std::move(instance);
    e.latencyFrames = latency;
    return e;
}

// One effect kind with what its stage must look like. Expected values are functions of the built
// stage, so a row can either fix a number or ask the processor for the one it computed.
struct KindCase {
    const char *name;
    std::function<Effect(bool bypass)> make;
    std::function<bool(const Stage &)> processor; // the stage holds what runs its kind
    // Latency in frames while the effect is active; the stage reports it as intrinsic whether it
    // is bypassed or not.
    std::function<std::int32_t(const Stage &)> intrinsic;
    // True when a bypassed stage reports no latency, false when it goes on delaying its signal by
    // the full amount.
    bool bypassRemovesLatency;
    std::function<std::int32_t(const Stage &)> tail;
    // Sample rate to build at; just the plain voice row departs from 48000.
    int rate = 48000;
};

// Turns a plain number into a table entry that ignores the stage. The value is captured by copy,
// because the closure outlives this call.
std::function<std::int32_t(const Stage &)> fixed(std::int32_t value)
{
    return [value](const Stage &) { return value; };
}

Effect kind(EffectType type, bool bypass)
{
    return effectOf(40, type, bypass);
}

Effect denoisingVoice(bool bypass)
{
    Effect e = kind(EffectType::Voice, bypass);
    e.voice.denoise = true;
    return e;
}

// A few rows look alike but hold different rules. An endless plug-in tail, 0xffffffff frames, is
// reported as the largest 32-bit signed value, 2147483647, whereas a native module with an
// infinite tail reports 0. The make functions run when a test calls them, so the active and the
// bypassed graph of the timing test each get their own plug-in.
const KindCase kKinds[] = {
    {"voiceDenoising", denoisingVoice, [](const Stage &s) { return s.voice && s.voice->denoiseActive; }, fixed(960),
     false, fixed(0)},
    {"voicePlain", [](bool b) { return kind(EffectType::Voice, b); },
     [](const Stage &s) { return s.voice && !s.voice->denoiseActive; }, fixed(0), false, fixed(0), 44100},
    {"gain", [](bool b) { return kind(EffectType::Gain, b); }, [](const Stage &) { return true; }, fixed(0), false,
     fixed(0)},
    {"expander", [](bool b) { return kind(EffectType::Expander, b); }, [](const Stage &s) { return bool(s.module); },
     fixed(0), false, [](const Stage &s) { return s.module->tailFrames(); }},
    {"equalizer", [](bool b) { return kind(EffectType::Equalizer, b); }, [](const Stage &s) { return bool(s.module); },
     fixed(0), false, [](const Stage &s) { return s.module->tailFrames(); }},
    {"linearPhaseEqualizer",
     [](bool b) {
         // The same kind as the row before, but this flag makes the stage hold a linear-phase
         // equaliser in place of a module, and then latency and tail come from that object.
         Effect e = kind(EffectType::Equalizer, b);
         e.linearPhase = true;
         return e;
     },
     [](const Stage &s) { return s.linearPhaseEq && !s.module; },
     [](const Stage &s) { return s.linearPhaseEq->latencyFrames(); }, false,
     [](const Stage &s) { return s.linearPhaseEq->tailFrames(); }},
    {"compressor", [](bool b) { return kind(EffectType::Compressor, b); },
     [](const Stage &s) { return bool(s.module); }, fixed(0), false,
     [](const Stage &s) { return s.module->tailFrames(); }},
    {"deesser", [](bool b) { return kind(EffectType::Deesser, b); }, [](const Stage &s) { return bool(s.module); },
     fixed(0), false, [](const Stage &s) { return s.module->tailFrames(); }},
    {"reverb", [](bool b) { return kind(EffectType::Reverb, b); }, [](const Stage &s) { return bool(s.module); },
     fixed(0), false, [](const Stage &s) { return s.module->tailFrames(); }},
    {"stereo", [](bool b) { return kind(EffectType::Stereo, b); }, [](const Stage &s) { return bool(s.stereo); },
     fixed(0), false, fixed(0)},
    {"softClip", [](bool b) { return kind(EffectType::SoftClip, b); }, [](const Stage &s) { return bool(s.softClip); },
     fixed(64), false, fixed(128)},
    {"adaptiveEq", [](bool b) { return kind(EffectType::AdaptiveEq, b); },
     [](const Stage &s) { return bool(s.adaptiveEq); }, fixed(0), false, fixed(24000)},
    {"transform", [](bool b) { return kind(EffectType::Transform, b); },
     [](const Stage &s) { return bool(s.transform); }, [](const Stage &s) { return s.transform->latencyFrames(); },
     false, [](const Stage &s) { return s.transform->tailFrames(); }},
    {"pitch", [](bool b) { return kind(EffectType::Pitch, b); }, [](const Stage &s) { return bool(s.transform); },
     [](const Stage &s) { return s.transform->latencyFrames(); }, false,
     [](const Stage &s) { return s.transform->tailFrames(); }},
    {"denoise", [](bool b) { return kind(EffectType::Denoise, b); },
     [](const Stage &s) { return s.denoise && !s.postDenoiseExpander; },
     [](const Stage &s) { return std::int32_t(s.denoise->latencyFrames()); }, true,
     [](const Stage &s) { return std::int32_t(s.denoise->tailFrames()); }},
    // The gate's expander adds neither latency nor tail of its own.
    {"denoiseWithGate",
     [](bool b) {
         // With the gate the stage holds an expander next to the denoiser; the plain denoise row
         // checks that it is absent otherwise.
         Effect e = kind(EffectType::Denoise, b);
         e.gateEnabled = true;
         return e;
     },
     [](const Stage &s) { return s.denoise && s.postDenoiseExpander; },
     [](const Stage &s) { return std::int32_t(s.denoise->latencyFrames()); }, true,
     [](const Stage &s) { return std::int32_t(s.denoise->tailFrames()); }},
    {"resonance", [](bool b) { return kind(EffectType::Resonance, b); },
     [](const Stage &s) { return bool(s.resonance); }, fixed(0), false,
     [](const Stage &s) { return s.resonance->tailFrames(); }},
    {"vst3", [](bool b) { return vst(40, b, plugin(100, 5000), 100); },
     [](const Stage &s) { return s.effect.plugin && s.inputCopy.size() == s.alignedDry.size(); }, fixed(100), true,
     fixed(5000)},
    {"vst3EndlessTail", [](bool b) { return vst(40, b, plugin(0, 0xffffffffu), 0); },
     [](const Stage &s) { return bool(s.effect.plugin); }, fixed(0), true, fixed(2147483647)},
    {"native", [](bool b) { return nativeEffect(40, 300, b, 500); },
     [](const Stage &s) { return s.effect.native && !s.nativeOutput.empty(); }, fixed(300), true, fixed(500)},
    {"nativeInfiniteTail", [](bool b) { return nativeEffect(40, 0, b, 0, true); },
     [](const Stage &s) { return bool(s.effect.native); }, fixed(0), true, fixed(0)},
    {"voiceChanger", [](bool b) { return kind(EffectType::VoiceChanger, b); },
     [](const Stage &s) { return bool(s.voiceChanger); },
     [](const Stage &s) { return s.voiceChanger->latencyFrames(); }, true,
     [](const Stage &s) { return s.voiceChanger->tailFrames(); }},
};

// Its cases register as Kinds/StageKinds, which keeps them apart from the plain tests that use the
// suite name StageKinds below.
class StageKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(StageKinds, EachKindHoldsItsProcessorAndReportsItsTiming)
{
    const KindCase &c = GetParam();
    // Both states use the same row, so a rule that holds whatever the bypass is written just once.
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypassed" : "active");
        auto graph = prepared(chainConfig({c.make(bypass)}), c.rate);
        ASSERT_TRUE(graph);
        const auto &node = graph->impl().channels[0];
        ASSERT_EQ(node.stages.size(), 1u);
        const Stage &stage = node.stages[0];
        const bool voiceKind = stage.effect.type == EffectType::Voice;
        if (voiceKind && bypass) {
            // A bypassed voice chain gets no state at all.
            EXPECT_FALSE(stage.voice);
            EXPECT_EQ(stage.latency(), 0);
            EXPECT_EQ(graph->impl().allocatedVoiceProcessors, 0u);
            // The remaining checks ask for a voice processor and its latency, which this stage
            // does not have.
            continue;
        }
        EXPECT_TRUE(c.processor(stage));
        EXPECT_EQ(graph->impl().allocatedVoiceProcessors, voiceKind ? 1u : 0u);
        // Read from the processor the stage holds, or from the fixed number of the row, and then
        // compared with what the stage itself says.
        const std::int32_t intrinsic = c.intrinsic(stage);
        EXPECT_EQ(stage.intrinsicLatency(), intrinsic);
        // The plug-in row goes from 100 to 0 when bypassed, while the soft clip stays at 64 in
        // both states.
        EXPECT_EQ(stage.latency(), bypass && c.bypassRemovesLatency ? 0 : intrinsic);
        // The channel has a single stage, so its total must be exactly the latency of that stage.
        EXPECT_EQ(node.latency, stage.latency());
        EXPECT_EQ(stage.tail(), c.tail(stage));
        const bool keepsDryDelay = stage.effect.type != EffectType::Voice && stage.effect.type != EffectType::Gain;
        // The dry delay holds two floats per frame of intrinsic latency: 128 for the soft clip's
        // 64 frames. It keeps that size even when bypass takes the latency away, so the 100-frame
        // plug-in has 200 floats in either state. Voice and gain stages have none.
        EXPECT_EQ(stage.dryDelay.size(), keepsDryDelay ? 2 * std::size_t(intrinsic) : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StageKinds, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// A node reports its present latency and also the least and the most it can reach when effects are
// switched. Only kinds whose bypass removes their latency widen that range.
TEST(StageKinds, BypassSwitchableKindsWidenTheNodesLatencyRange)
{
    Config config = chainConfig({effectOf(40, EffectType::SoftClip, true), nativeEffect(41, 300, true),
                                 effectOf(42, EffectType::Denoise), vst(43, true, plugin(100, 0), 100)});
    auto graph = prepared(config);
    ASSERT_TRUE(graph);
    const auto &node = graph->impl().channels[0];
    const std::int32_t denoise = node.stages[2].intrinsicLatency();
    // The module and the plug-in are bypassed and count as 0 now, while the bypassed soft clip
    // still counts its 64 frames.
    EXPECT_EQ(node.latency, 64 + denoise);
    // With all switchable kinds bypassed, denoise included, the soft clip's 64 frames are what
    // remains.
    EXPECT_EQ(node.minLatency, 64);
    // With everything active the 300 frames of the module and the 100 of the plug-in are added.
    EXPECT_EQ(node.maxLatency, 64 + 300 + denoise + 100);
}

// A chain and what its first stage must show. Effects get ids from 40 upwards in chain order, so
// partner 41 is the second effect and 0 means there is none.
struct PairCase {
    const char *name;
    std::vector<std::pair<EffectType, bool>> chain; // kind and bypass
    std::size_t stages;
    std::uint64_t partner;
    // The bypass of the second effect alone; that of the first one belongs to the stage itself.
    bool partnerBypassed;
    // Starting wet level: 1 as long as one of the two halves is active, 0 when nothing in the
    // stage is.
    float wet;
};

class TransformPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(TransformPairs, ANeighbouringTransformAndPitchShareOneStage)
{
    std::vector<Effect> chain;
    for (std::size_t i = 0; i < GetParam().chain.size(); ++i)
        chain.push_back(effectOf(40 + i, GetParam().chain[i].first, GetParam().chain[i].second));
    auto graph = prepared(chainConfig(chain));
    ASSERT_TRUE(graph);
    const auto &node = graph->impl().channels[0];
    ASSERT_EQ(node.stages.size(), GetParam().stages);
    // Every chain in the table begins with a transform or a pitch effect, so the stage to look at
    // is always the first.
    const Stage &stage = node.stages[0];
    EXPECT_EQ(stage.partnerEffectId, GetParam().partner);
    EXPECT_EQ(stage.partnerBypassed, GetParam().partnerBypassed);
    EXPECT_EQ(stage.wet, GetParam().wet);
    EXPECT_TRUE(stage.transform);
}

// Order does not matter for pairing, and a gain stage never joins: it stays a stage of its own,
// which is why two cases expect 2. With the transform bypassed and the pitch active the shared
// stage must run, so its wet level is 1.
INSTANTIATE_TEST_SUITE_P(
    Chains, TransformPairs,
    ::testing::Values(PairCase{"pair", {{EffectType::Transform, false}, {EffectType::Pitch, false}}, 1, 41, false, 1.0f},
                      PairCase{"pairBeforeGain",
                               {{EffectType::Pitch, false}, {EffectType::Transform, false}, {EffectType::Gain, false}},
                               2, 41, false, 1.0f},
                      PairCase{"firstBypassed", {{EffectType::Transform, true}, {EffectType::Pitch, false}}, 1, 41,
                               false, 1.0f},
                      PairCase{"bothBypassed", {{EffectType::Transform, true}, {EffectType::Pitch, true}}, 1, 41, true,
                               0.0f},
                      PairCase{"loneBypassed", {{EffectType::Transform, true}, {EffectType::Gain, false}}, 2, 0, false,
                               0.0f}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StageKinds, FixedTransitionsLastEightMilliseconds)
{
    // Fractions of a frame are dropped: 44100 * 0.008 is 352.8 and gives 352, while 48000 * 0.008
    // is exactly 384.
    const std::pair<int, std::int32_t> rates[] = {{8000, 64}, {44100, 352}, {48000, 384}, {96000, 768}};
    for (const auto &[rate, frames] : rates) {
        SCOPED_TRACE(rate);
        auto graph = prepared(chainConfig({effectOf(40, EffectType::Stereo)}), rate);
        ASSERT_TRUE(graph);
        EXPECT_EQ(graph->impl().channels[0].stages[0].fadeFrames, frames);
    }
}

// Stereo noise within half of full scale, left and right independent. The same seed gives the same
// samples within one run, and the tests compare runs with each other, never with stored values, as
// the standard library's distribution may differ between platforms.
std::vector<float> noise(std::size_t frames, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> samples(2 * frames);
    for (float &x : samples)
        x = uniform(generator);
    return samples;
}

// Steps the stage one stereo frame at a time and in place: the two input samples are also where
// the output goes. An odd last sample would be left untouched.
void run(Stage &stage, std::vector<float> &samples)
{
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2)
        stage.process(samples[i], samples[i + 1], samples[i], samples[i + 1]);
}

// The earlier voice changer stays audible until the new one has run for its latency plus one fade, then a
// smoothstep of one fade hands over.
TEST(VoiceChangerTransition, HoldsThePreviousVoiceThenCrossesOverInOneFade)
{
    Effect effect = effectOf(40, EffectType::VoiceChanger);
    effect.voiceChanger.semitones = 5.0f;
    auto graph = prepared(chainConfig({effect}));
    ASSERT_TRUE(graph);
    Stage &stage = graph->impl().channels[0].stages[0];
    // Puts the stage by hand into the state of a settings change: a processor with the old
    // settings and both transition flags set.
    effects::VoiceChangerSettings earlier;
    earlier.semitones = -7.0f;
    stage.previousVoiceChanger = std::make_unique<effects::VoiceChangerProcessor>(48000, earlier);
    stage.transitionActive = stage.transitionCrossfade = true;
    // Two separate processors run alongside with the old and the new settings. They get the same
    // input from the same first frame, so they predict both voices inside the stage.
    effects::VoiceChangerProcessor previous(48000, earlier);
    effects::VoiceChangerProcessor next(48000, effect.voiceChanger);

    // The new voice needs its latency before it gives output that belongs to the input, and one
    // more fade on top, before it may be heard.
    const std::uint64_t hold = std::uint64_t(stage.voiceChangerLatency) + std::uint64_t(stage.fadeFrames);
    const std::uint64_t fade = std::uint64_t(stage.fadeFrames);
    // Long enough for the hold, the fade and then a further fade plus 64 frames in which the new
    // voice must be heard alone.
    const std::vector<float> input = noise(hold + 2 * fade + 64, 3);
    std::size_t differing = 0;
    for (std::uint64_t f = 0; f < input.size() / 2; ++f) {
        float l = input[2 * f], r = input[2 * f + 1];
        float pl = l, pr = r, nl = l, nr = r;
        previous.process(pl, pr);
        next.process(nl, nr);
        stage.processVoiceChanger(l, r);
        float el = nl, er = nr;
        // During the hold x is 0 and only the old voice is expected. Halfway through the fade x =
        // 0.5 gives s = (3 - 1) * 0.25 = 0.5, an equal blend, and at frame hold + fade s reaches
        // 1. After that the expected value is simply the new voice.
        if (f <= hold + fade) {
            const float x = f < hold ? 0.0f : float(f - hold) / float(fade);
            const float s = (3.0f - 2.0f * x) * x * x;
            el = pl + (nl - pl) * s;
            er = pr + (nr - pr) * s;
        }
        ASSERT_NEAR(l, el, 1e-6f) << "frame " << f;
        ASSERT_NEAR(r, er, 1e-6f) << "frame " << f;
        // Counts the frames where the two voices really differ; if they were alike, any blend of
        // them would pass.
        differing += std::fabs(pl - nl) > 1e-4f;
    }
    EXPECT_FALSE(stage.transitionActive);
    EXPECT_GT(differing, 100u) << "the two voices must differ for the test to mean anything";
}

// Every processor's reset brings its stage back to what a fresh build gives: the same output sample for sample.
TEST(StageReset, AResetStageSoundsLikeAFreshOne)
{
    for (const KindCase &c : kKinds) {
        SCOPED_TRACE(c.name);
        const Config config = chainConfig({c.make(false)});
        auto used = prepared(config, c.rate);
        auto fresh = prepared(config, c.rate);
        ASSERT_TRUE(used && fresh);
        Stage &stage = used->impl().channels[0].stages[0];
        Stage &reference = fresh->impl().channels[0].stages[0];
        std::vector<float> history = noise(4096, 1);
        // Fills filters, delays and envelopes with 4096 frames of other noise, so the reset has
        // something to clear.
        run(stage, history);
        stage.reset();
        // Both stages get identical input and are compared for exact equality, so any trace of the
        // earlier noise shows up as a difference.
        std::vector<float> a = noise(2048, 2), b = a;
        run(stage, a);
        run(reference, b);
        for (std::size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ(a[i], b[i]) << "sample " << i;
    }
}

// The state a stage must be in after reset, depending on its kind and bypass. At most one of the
// four flags is set in any case.
struct SettleCase {
    const char *name;
    std::function<Effect()> make;
    bool passThrough, denoiseDry, voiceChangerDry, nativeDry;
    float wet;
};

class StageSettle : public ::testing::TestWithParam<SettleCase> {};

TEST_P(StageSettle, ResetSettlesTheDryPathOfTheBypassState)
{
    auto graph = prepared(chainConfig({GetParam().make()}));
    ASSERT_TRUE(graph);
    Stage &stage = graph->impl().channels[0].stages[0];
    // A marker value. A case that expects 0.5 says that reset leaves the wet level alone; one that
    // expects 0 says that reset sets it.
    stage.wet = 0.5f;
    stage.reset();
    EXPECT_EQ(stage.passThrough, GetParam().passThrough);
    EXPECT_EQ(stage.denoiseDry, GetParam().denoiseDry);
    // The fade level follows from the flag: 0 when the stage has settled on its dry path,
    // otherwise 1.
    EXPECT_EQ(stage.denoiseFadeLevel, GetParam().denoiseDry ? 0.0f : 1.0f);
    EXPECT_EQ(stage.voiceChangerDry, GetParam().voiceChangerDry);
    EXPECT_EQ(stage.nativeDry, GetParam().nativeDry);
    EXPECT_EQ(stage.wet, GetParam().wet);
}

// What a bypassed stage may skip depends on its latency. The stereo stage has none and passes its
// input through, and a native module without latency goes dry. The same module with 64 frames sets
// no flag and keeps its wet level, just as the soft clip does.
INSTANTIATE_TEST_SUITE_P(
    Stages, StageSettle,
    ::testing::Values(
        SettleCase{"bypassedStereo", [] { return effectOf(40, EffectType::Stereo, true); }, true, false, false, false, 0.0f},
        SettleCase{"activeStereo", [] { return effectOf(40, EffectType::Stereo); }, false, false, false, false, 0.5f},
        // A bypassed stage with latency keeps running so its dry path stays aligned.
        SettleCase{"bypassedSoftClip", [] { return effectOf(40, EffectType::SoftClip, true); }, false, false, false,
                   false, 0.5f},
        SettleCase{"bypassedDenoise", [] { return effectOf(40, EffectType::Denoise, true); }, false, true, false, false,
                   0.0f},
        SettleCase{"activeDenoise", [] { return effectOf(40, EffectType::Denoise); }, false, false, false, false, 0.5f},
        SettleCase{"bypassedVoiceChanger", [] { return effectOf(40, EffectType::VoiceChanger, true); }, false, false,
                   true, false, 0.0f},
        SettleCase{"bypassedNative", [] { return nativeEffect(40, 0, true); }, false, false, false, true, 0.0f},
        SettleCase{"bypassedNativeWithLatency", [] { return nativeEffect(40, 64, true); }, false, false, false, false,
                   0.5f}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StageReset, PlugInStagesRestartTheirStreamBookkeeping)
{
    auto instance = plugin(100, 0);
    auto graph = prepared(chainConfig({vst(40, false, instance, 100)}));
    ASSERT_TRUE(graph);
    Stage &stage = graph->impl().channels[0].stages[0];
    // A plug-in stage starts fully dry even though it is active.
    EXPECT_EQ(stage.wet, 0.0f);
    EXPECT_EQ(stage.pluginLatencyFrames, 100);
    EXPECT_EQ(instance->invalidateCalls(), 0u) << "building a graph must not touch a running plug-in";
    // Both values are spoiled first, so the checks after the reset cannot pass on what was already
    // there.
    stage.wet = 1.0f;
    stage.pluginLatencyFrames = 0;
    stage.reset();
    EXPECT_EQ(stage.wet, 0.0f);
    // The latency comes back to the 100 frames that both the effect and the plug-in were given.
    EXPECT_EQ(stage.pluginLatencyFrames, 100);
    EXPECT_EQ(instance->invalidateCalls(), 1u);
}

// Every stage kind at once, for the real-time check of reset and per-frame processing.
Config everyKind()
{
    std::vector<Effect> first, second;
    // The plain voice row is left out because a graph has one rate and that row needs 44100. The
    // first 16 remaining effects go to the channel and the other five to the mix, so both kinds of
    // node get processed.
    for (const KindCase &c : kKinds)
        if (c.rate == 48000)
            (first.size() < 16 ? first : second).push_back(c.make(false));
    ConfigBuilder b;
    b.source(1);
    b.channel(10, {1}).effects = first;
    b.channel(11, {1});
    b.mix(20).effects = second;
    b.send(30, 10, 20);
    // Every row builds its effect with id 40, which would clash within one session, so ids are
    // handed out again from 100.
    std::uint64_t id = 100;
    for (auto *chain : {&b.config.channels[0].effects, &b.config.mixes[0].effects})
        for (Effect &e : *chain) {
            e.id = id++;
            // Swaps in a new plug-in with the same latency and no tail.
            if (e.type == EffectType::Vst3)
                e.plugin = plugin(std::uint32_t(e.latencyFrames), 0);
            // Builds the module again under its new id and keeps the latency it was prepared with.
            if (e.type == EffectType::NativeModule)
                e.native = nativeEffect(e.id, e.native->prepared.latencyFrames).native;
        }
    return b.config;
}

TEST(StageRealtime, ProcessingResetAndTimingNeitherAllocateNorLock)
{
    auto graph = prepared(everyKind());
    ASSERT_TRUE(graph);
    auto &impl = graph->impl();
    const std::vector<float> input = noise(512, 4);
    std::vector<float> buffer(input.size());
    std::int64_t sum = 0;
    // Starts after the graph, the input and the working buffer exist; from here on nothing may
    // allocate, not even the copy, which reuses the buffer.
    RealtimeGuard guard;
    for (int round = 0; round < 4; ++round) {
        // Channels and mixes are different types, so both are cast to their common node type to go
        // through one loop.
        for (auto *node : {static_cast<SessionGraph::Impl::Node *>(&impl.channels[0]),
                           static_cast<SessionGraph::Impl::Node *>(&impl.mixes[0])})
            for (Stage &stage : node->stages) {
                std::copy(input.begin(), input.end(), buffer.begin());
                run(stage, buffer);
                sum += stage.latency() + stage.intrinsicLatency() + stage.tail();
            }
        // Resetting between rounds puts reset itself under the guard, and the next round then
        // processes stages that have just been reset.
        graph->reset();
    }
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.frees() << " frees, "
                               << guard.locks() << " locks, " << guard.waits() << " waits";
    EXPECT_GT(sum, 0);
}

} // namespace

// A linear-phase band whose design would run for minutes (20 Hz, Q 18, +18 dB) is answered within the design's
// time limit: built, or refused as a want of preparation resources with that error's text.
TEST(EffectStage, NarrowLinearPhaseBandIsAnsweredWithinTheDesignTimeLimit)
{
    Effect effect = effectOf(40, EffectType::Equalizer);
    effect.linearPhase = true;
    effect.voice.enabled = effect.voice.eq = true;
    effect.voice.eqBandEnabled = {true, false, false, false, false, false};
    effect.voice.eqType[0] = 0;
    effect.voice.eqHz[0] = 20.0f;
    effect.voice.eqQ[0] = 18.0f;
    effect.voice.eqDb[0] = 18.0f;
    Error error = Error::Ok;
    // Calls prepare directly, since a null graph is a valid answer here and the error code is
    // needed to judge it.
    auto graph = SessionGraph::prepare(chainConfig({effect}), 48000, 256, &error);
    // Which answer comes depends on how fast the machine is, so both pass; a refusal must carry
    // exactly this error and its text.
    if (!graph) {
        EXPECT_EQ(error, Error::PreparationResources);
        EXPECT_STREQ(errorMessage(error), "effect graph exceeds available preparation resources");
    }
}
