/*
 * Checks what SessionGraph::prepare derives from a configuration by reading the Impl state
 * directly, without processing any audio. Many tests take the same two-channel graph, change a
 * setting or a chain, prepare it and compare delays, line sizes, latencies, analyzers or flags
 * with worked-out numbers. The budget tests push the memory for delay lines to its exact bound and
 * one frame past it. The reset test overwrites prepared state by hand and expects reset to bring
 * the prepared values back.
 */
#include "graph/tests/GraphBuilders.h"

#include "graph/DelayBudget.h"
#include "graph/SessionGraphImpl.h"

#include <parv/testing/ScriptedPlugin.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace parv;
using namespace parv::session;
using namespace parv::testing;

namespace {

std::size_t lineFrames(const SessionGraph::Impl::SendState &send)
{
    // Lines hold two interleaved samples per frame, so the frame count is half the vector's size.
    return send.delayLine.size() / 2;
}

// Channel 10 (source 1) and channel 11 (source 2), sent as 30 and 31 into mix 20.
ConfigBuilder twoChannels()
{
    ConfigBuilder b;
    b.source(1).source(2);
    b.channel(10, {1});
    b.channel(11, {2});
    b.mix(20);
    b.send(30, 10, 20);
    b.send(31, 11, 20);
    return b;
}

struct PlanCase {
    const char *name;
    // Called without a check for empty, so every case must supply a function.
    std::function<void(Config &)> edit;
    std::array<std::int64_t, 2> delays;
    std::array<std::size_t, 2> lines; // frames of each send's delay line, 0 for none
    std::int32_t mixLatency;
};

class LatencyPlan : public ::testing::TestWithParam<PlanCase> {};

// A send's delay is the largest latency among the audible sends into the mix minus its own. Its
// line must cover more: the largest latency that any bypass state can give, minus the smallest its
// own path can have, plus one frame. Where that difference is 0 there is no line at all.
TEST_P(LatencyPlan, AlignsSendsAndSizesLinesForEveryBypassState)
{
    Config config = twoChannels().config;
    GetParam().edit(config);
    auto graph = prepared(config);
    ASSERT_TRUE(graph);
    const auto &impl = graph->impl();
    for (std::size_t s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(impl.sends[s].targetDelay, GetParam().delays[s]);
        // Current and previous delay start at the target, so a fresh graph has no delay change to
        // fade through.
        EXPECT_EQ(impl.sends[s].currentDelay, GetParam().delays[s]);
        EXPECT_EQ(impl.sends[s].previousDelay, GetParam().delays[s]);
        // A new line holds nothing but silence, so the count of silent frames starts at the full
        // delay.
        EXPECT_EQ(impl.sends[s].silentFrames, std::uint64_t(GetParam().delays[s]));
        EXPECT_EQ(lineFrames(impl.sends[s]), GetParam().lines[s]);
        EXPECT_EQ(impl.sendMeters[s].latencyFrames, impl.sends[s].latency);
    }
    EXPECT_EQ(impl.mixes[0].latency, GetParam().mixLatency);
    EXPECT_EQ(impl.mixMeters[0].latencyFrames, GetParam().mixLatency);
}

// In the aligned case send 31 carries 960 frames of latency, so send 30 waits 960. Send 31 waits 0
// but still gets 961 frames of line, because bypassing its module would drop its path to 0 while
// the mix's worst case stays 960.
INSTANTIATE_TEST_SUITE_P(
    Sends, LatencyPlan,
    ::testing::Values(
        PlanCase{"aligned", [](Config &c) { c.channels[1].effects = {nativeEffect(40, 960)}; }, {960, 0}, {961, 961},
                 960},
        PlanCase{"mutedSendKeepsWorstCaseLine",
                 [](Config &c) {
                     // The muted send no longer counts towards the mix latency, so send 30 needs
                     // no delay now. The line sizes ignore the mute and stay at 961.
                     c.channels[1].effects = {nativeEffect(40, 960)};
                     c.sends[1].muted = true;
                 },
                 {0, 0}, {961, 961}, 0},
        PlanCase{"mutedChannelCountsAsMutedSend",
                 [](Config &c) {
                     c.channels[1].effects = {nativeEffect(40, 960)};
                     c.channels[1].muted = true;
                 },
                 {0, 0}, {961, 961}, 0},
        PlanCase{"bypassedModuleAddsNoDelayButLine", [](Config &c) { c.channels[1].effects = {nativeEffect(40, 960, true)}; },
                 {0, 0}, {961, 961}, 0},
        // A fixed latency on both bypass states: the late send needs no line at all.
        PlanCase{"fixedLatency", [](Config &c) { c.channels[1].effects = {effectOf(40, EffectType::SoftClip)}; },
                 {64, 0}, {65, 0}, 64},
        PlanCase{"sendChainCounts",
                 [](Config &c) {
                     // Send 30 has 100 frames through its own chain and send 31 has 64 through its
                     // channel, so send 31 waits 36. The module can be bypassed, so send 30 needs
                     // 100 - 0 + 1 = 101 frames of line; the 64 are fixed, so send 31 needs 100 -
                     // 64 + 1 = 37.
                     c.channels[1].effects = {effectOf(40, EffectType::SoftClip)};
                     c.sends[0].effects = {nativeEffect(41, 100)};
                 },
                 {0, 36}, {101, 37}, 100},
        PlanCase{"mixChainAdds", [](Config &c) { c.mixes[0].effects = {effectOf(40, EffectType::SoftClip)}; }, {0, 0},
                 {0, 0}, 64}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LatencyPlan, ABypassedVoiceChangerReservesAtLeastItsDecisionWindow)
{
    Config config = twoChannels().config;
    config.channels[1].effects = {effectOf(40, EffectType::VoiceChanger, true)};
    auto graph = prepared(config);
    ASSERT_TRUE(graph);
    const auto &impl = graph->impl();
    // While bypassed the voice changer adds no latency, so neither send is delayed; only the
    // reserved space grows.
    EXPECT_EQ(impl.sends[0].targetDelay, 0);
    EXPECT_EQ(impl.sends[1].targetDelay, 0);
    // A lower bound, since the stage's own latency may be above 1536 and would then make the line
    // longer.
    EXPECT_GE(lineFrames(impl.sends[0]), 1536u + 1);
    const std::int32_t intrinsic = impl.channels[1].stages[0].intrinsicLatency();
    // The expected maximum is computed from the stage's reported latency, so the test still holds
    // if that figure changes. The minimum of 0 belongs to the bypassed state.
    EXPECT_EQ(impl.channels[1].maxLatency, std::max(intrinsic, 1536));
    EXPECT_EQ(impl.channels[1].minLatency, 0);
}

struct LimiterCase {
    const char *name;
    bool truePeak;
    float lookaheadMs;
    std::int32_t latency;
};

class LimiterLatency : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(LimiterLatency, BuiltInLimiterAddsItsLookAheadOnlyWithTruePeak)
{
    Config config = twoChannels().config;
    config.mixes[0].truePeak = GetParam().truePeak;
    config.mixes[0].lookaheadMs = GetParam().lookaheadMs;
    // ConfigBuilder::mix leaves protection off, and the meter flag checked below must follow this
    // setting.
    config.mixes[0].protectionEnabled = true;
    auto graph = prepared(config);
    ASSERT_TRUE(graph);
    const auto &impl = graph->impl();
    EXPECT_EQ(impl.mixes[0].latency, GetParam().latency);
    EXPECT_EQ(impl.mixMeters[0].limiterLatencyFrames, GetParam().latency);
    EXPECT_EQ(impl.mixMeters[0].truePeak, GetParam().truePeak);
    EXPECT_TRUE(impl.mixMeters[0].protection);
}

// With true peak the latency is the look-ahead in frames at 48000 Hz plus a fixed 32: 5 ms gives
// 240 + 32 = 272, 2 ms gives 96 + 32 = 128, 1 ms gives 48 + 32 = 80. Without true peak the
// look-ahead setting adds nothing.
INSTANTIATE_TEST_SUITE_P(Mixes, LimiterLatency,
                         ::testing::Values(LimiterCase{"plain5ms", false, 5.0f, 0},
                                           LimiterCase{"truePeak5ms", true, 5.0f, 272},
                                           LimiterCase{"truePeak2ms", true, 2.0f, 128},
                                           LimiterCase{"truePeak1ms", true, 1.0f, 80}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LimiterLatency, AnLspLimiterReportsTheUnitsLatencyOnTopOfTheChain)
{
    // Both settings must report a latency here, unlike the built-in limiter, which has none
    // without true peak.
    for (bool truePeak : {false, true}) {
        SCOPED_TRACE(truePeak);
        Config config = twoChannels().config;
        // A known 100 frames ahead of the limiter shows that the mix latency is a sum, while the
        // limiter meter reports the unit's share alone.
        config.channels[1].effects = {nativeEffect(40, 100)};
        config.mixes[0].openSourceDynamics = true;
        config.mixes[0].truePeak = truePeak;
        auto graph = prepared(config);
        ASSERT_TRUE(graph);
        const auto &mix = graph->impl().mixes[0];
        ASSERT_NE(mix.limiter, nullptr);
        EXPECT_GT(mix.lspLatency, 0);
        EXPECT_EQ(mix.latency, 100 + mix.lspLatency);
        EXPECT_EQ(graph->impl().mixMeters[0].limiterLatencyFrames, mix.lspLatency);
    }
}

struct LoudnessCase {
    int rate;
    bool asked;
    bool expected;
};

TEST(MixEquipment, LoudnessMetersExistOnlyAtTheMeteredRatesWhenAsked)
{
    // Each row is rate, asked, expected. At 32000 Hz the request is ignored without failing the
    // preparation, and at 48000 Hz nothing is built unless asked for.
    const LoudnessCase cases[] = {{32000, true, false}, {44100, true, true},  {48000, true, true},
                                  {96000, true, true},  {48000, false, false}};
    for (const LoudnessCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " asked " << c.asked);
        Config config = twoChannels().config;
        config.meterLoudness = c.asked;
        auto graph = prepared(config, c.rate);
        ASSERT_TRUE(graph);
        // The meter flag and the meter object must agree, so both are checked against the same
        // expectation.
        EXPECT_EQ(graph->impl().mixMeters[0].hasLoudness, c.expected);
        EXPECT_EQ(graph->impl().mixes[0].loudness != nullptr, c.expected);
    }
}

struct DuckCase {
    const char *name;
    bool onlyVoice;
    std::function<std::vector<Effect>()> triggerChain;
    // Whether the trigger channel is expected to get its own speech analyzer.
    bool analyzer;
};

class VoiceOnlyDuck : public ::testing::TestWithParam<DuckCase> {};

// The ducker must hear speech: the trigger channel gets an analyzer unless one of its own stages
// already writes a speech probability. A bypassed denoise stage writes none.
TEST_P(VoiceOnlyDuck, TriggerGetsASpeechAnalyzerUnlessAStageEstimatesSpeech)
{
    Config config = twoChannels().config;
    config.channels[0].effects = GetParam().triggerChain();
    config.mixes[0].duckSettings.enabled = true;
    config.mixes[0].duckSettings.onlyVoice = GetParam().onlyVoice;
    // Channel 10 is channels[0], the one listened to; the send marked below comes from channel 11,
    // so trigger and ducked signal are different channels.
    config.mixes[0].duckSettings.triggerChannelId = 10;
    config.sends[1].duckTarget = true;
    auto graph = prepared(config);
    ASSERT_TRUE(graph);
    const auto &impl = graph->impl();
    EXPECT_TRUE(impl.mixes[0].duck);
    // The tap is needed for level ducking too, so its size does not depend on onlyVoice; the
    // per-frame speech probabilities do.
    EXPECT_EQ(impl.channels[0].sidechainTap.size(), 2 * impl.maxFrames);
    EXPECT_EQ(impl.channels[0].speechProbability.size(), GetParam().onlyVoice ? impl.maxFrames : 0u);
    // No real probability is negative, so -1 cannot be mistaken for an estimate before a stage or
    // analyzer has written one.
    for (float p : impl.channels[0].speechProbability)
        EXPECT_EQ(p, -1.0f);
    EXPECT_EQ(impl.channels[0].speechAnalyzer != nullptr, GetParam().analyzer);
    EXPECT_TRUE(impl.channels[1].sidechainTap.empty());
    EXPECT_FALSE(impl.channels[1].speechAnalyzer);
}

Effect voiceWithDenoise(bool bypass)
{
    Effect e = effectOf(41, EffectType::Voice, bypass);
    e.voice.denoise = true;
    return e;
}

// The bypassed chains hold the same stages as their active twins. Only the bypass flag differs,
// and it alone decides that the trigger needs an analyzer.
INSTANTIATE_TEST_SUITE_P(
    Triggers, VoiceOnlyDuck,
    ::testing::Values(
        DuckCase{"levelDuck", false, [] { return std::vector<Effect>{}; }, false},
        DuckCase{"emptyChain", true, [] { return std::vector<Effect>{}; }, true},
        DuckCase{"denoiseStage", true, [] { return std::vector<Effect>{effectOf(40, EffectType::Denoise)}; }, false},
        DuckCase{"bypassedDenoiseStage", true,
                 [] { return std::vector<Effect>{effectOf(40, EffectType::Denoise, true)}; }, true},
        DuckCase{"voiceChainDenoising", true, [] { return std::vector<Effect>{voiceWithDenoise(false)}; }, false},
        DuckCase{"bypassedVoiceChain", true, [] { return std::vector<Effect>{voiceWithDenoise(true)}; }, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DelayBudget, ChargesLinesUpToTheFrameAndByteBounds)
{
    struct Case {
        std::uint64_t used;
        std::uint64_t frames;
        bool fits;
    };
    // A frame costs 8 bytes, two float samples, and the longest line fills the budget by itself: 8
    // bytes already in use make it fail. A zero-length charge fits a full budget but not one
    // already exceeded. The last row would overflow 64 bits when multiplied by 8 and must still be
    // refused.
    const Case cases[] = {
        {0, kMaxDelayLineFrames, true},
        {0, kMaxDelayLineFrames + 1, false},
        {8, kMaxDelayLineFrames, false},
        {kDelayBudgetBytes - 8, 1, true},
        {kDelayBudgetBytes, 0, true},
        {kDelayBudgetBytes, 1, false},
        {kDelayBudgetBytes + 8, 0, false},
        {0, ~std::uint64_t(0) / 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.used << " + " << c.frames);
        std::uint64_t used = c.used;
        EXPECT_EQ(chargeDelayLine(used, c.frames), c.fits);
        // A refused charge must leave the running total untouched.
        EXPECT_EQ(used, c.fits ? c.used + 8 * c.frames : c.used);
    }
}

// 44 modules whose dry delays hold 8388608 frames together: exactly the 64 MiB budget.
Config budgetConfig(std::uint32_t lastLatency)
{
    ConfigBuilder b;
    b.source(1);
    // The channels hold 16, 16 and 12 modules with ids 100 to 143. No sends are added, so send
    // delay lines take no share of the budget.
    for (std::uint64_t c = 0; c < 3; ++c) {
        Channel &channel = b.channel(10 + c, {1});
        for (std::uint64_t i = 0; i < (c < 2 ? 16u : 12u); ++i) {
            // Only the twelfth module of the third channel takes the variable latency, which lets
            // a caller tune the total by single frames.
            const bool last = c == 2 && i == 11;
            channel.effects.push_back(nativeEffect(100 + 16 * c + i, last ? lastLatency : 192000));
        }
    }
    b.mix(20);
    return b.config;
}

TEST(DelayBudget, ExactlySixtyFourMebibytesPassAndEightBytesMoreFail)
{
    // 43 modules of 192000 frames make 8256000, which leaves 132608 for the last one. Changing the
    // module count or their latency means changing this sum and the ones in the tests below.
    const std::uint32_t exact = 8388608 - 43 * 192000;
    {
        auto graph = prepared(budgetConfig(exact));
        ASSERT_TRUE(graph);
        EXPECT_EQ(graph->impl().preparationBytes, kDelayBudgetBytes);
    }
    Error error = Error::Ok;
    // One more frame is 8 more bytes. prepare is called directly because prepared() would record
    // the expected null graph as a test failure.
    EXPECT_FALSE(SessionGraph::prepare(budgetConfig(exact + 1), 48000, 256, &error));
    EXPECT_EQ(error, Error::PreparationResources);
}

TEST(Preparation, AFailureReleasesEverySharedInstanceAndReportsItsCode)
{
    auto plugin = std::make_shared<ScriptedPlugin>(ScriptedPlugin::Options{48000, 1024, false, 32});
    // The modules alone are already one frame over the budget, so preparation fails for lack of
    // resources whatever the plug-in needs.
    Config config = budgetConfig(8388608 - 43 * 192000 + 1);
    Effect vst = effectOf(99, EffectType::Vst3);
    vst.plugin = plugin;
    vst.latencyFrames = 32;
    auto &lastChain = config.channels[2].effects;
    lastChain.insert(lastChain.begin(), vst);
    const auto native = config.channels[1].effects[0].native;
    // Counted after the configuration has taken its own references, so equal counts after the
    // failure mean that preparation kept none.
    const long pluginUses = plugin.use_count();
    const long nativeUses = native.use_count();

    Error error = Error::Ok;
    EXPECT_FALSE(SessionGraph::prepare(config, 48000, 256, &error));
    EXPECT_EQ(error, Error::PreparationResources);
    EXPECT_EQ(plugin.use_count(), pluginUses);
    EXPECT_EQ(native.use_count(), nativeUses);
    // A failed preparation must not invalidate a plug-in instance that the caller still holds.
    EXPECT_EQ(plugin->invalidateCalls(), 0u);

    // The configuration is still over budget, yet the zero id is the error reported, so ids are
    // checked before resources are charged.
    config.channels[0].nodeId = 0;
    error = Error::Ok;
    EXPECT_FALSE(SessionGraph::prepare(config, 48000, 256, &error));
    EXPECT_EQ(error, Error::ZeroId);
    // The error pointer is optional; with null the failure shows only in the empty result.
    EXPECT_FALSE(SessionGraph::prepare(config, 48000, 256, nullptr));
}

TEST(Preparation, CopiesTheConfigurationIntoNodesMetersAndPrivacyFlags)
{
    ConfigBuilder b = twoChannels();
    b.config.sources[0].microphone = true;
    // The sources are listed in reverse on purpose: the indices checked below must keep this
    // order, {2, 1} becoming positions {1, 0}.
    b.channel(12, {2, 1}).linearGain = 0.5f;
    b.config.mixes[0].linearGain = 0.25f;
    b.config.mixes[0].ceilingDb = -6.0f;
    b.config.mixes[0].releaseMs = 100.0f;
    auto graph = prepared(b.config, 48000, 128);
    ASSERT_TRUE(graph);
    const auto &impl = graph->impl();
    EXPECT_EQ(impl.maxFrames, 128u);
    // 384 frames are 8 ms at 48000 Hz, the time constant that the GainGlide test follows in the
    // output.
    EXPECT_FLOAT_EQ(impl.gainSmoothing, float(1.0 - std::exp(-1.0 / 384.0)));
    EXPECT_EQ(impl.auditionBuffer.size(), 256u);
    EXPECT_EQ(impl.duckInspection.meter.sidechainDb, -180.0f);
    EXPECT_TRUE(impl.privateSources[0]);
    EXPECT_FALSE(impl.privateSources[1]);
    EXPECT_EQ(impl.channels[2].sourceIndices, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(impl.channels[2].gain, 0.5f);
    EXPECT_EQ(impl.mixes[0].gain, 0.25f);
    EXPECT_EQ(impl.channels[2].buffer.size(), 256u);
    // One duck gain per frame, shared by both samples of it, unlike the audio buffers with two
    // values per frame. It starts at 1, which means no ducking.
    EXPECT_EQ(impl.mixes[0].duckGain, std::vector<float>(128, 1.0f));
    EXPECT_EQ(impl.mixes[0].monitorInput.size(), 256u);
    // -6 dB as a linear factor is 10^(-6/20), about 0.501187.
    EXPECT_NEAR(impl.mixes[0].ceiling, 0.501187f, 1e-6f);
    // 100 ms at 48000 Hz are 4800 frames, used as the time constant of a per-frame one-pole.
    EXPECT_NEAR(impl.mixes[0].release, 1.0 - std::exp(-1.0 / 4800.0), 1e-7);
    EXPECT_EQ(impl.sends[1].channelIndex, 1u);
    EXPECT_EQ(impl.sends[1].mixIndex, 0u);
    const std::uint64_t ids[] = {10, 11, 12};
    for (std::size_t c = 0; c < 3; ++c)
        EXPECT_EQ(impl.channelMeters[c].id, ids[c]);
    EXPECT_EQ(impl.mixMeters[0].id, 20u);
    // Source 1 is a microphone: channels 10 and 12, send 30 and the mix carry it; channel 11 does not.
    EXPECT_TRUE(impl.channels[0].privacyDependent);
    EXPECT_FALSE(impl.channels[1].privacyDependent);
    EXPECT_TRUE(impl.channels[2].privacyDependent);
    EXPECT_TRUE(impl.sends[0].privacyDependent);
    EXPECT_FALSE(impl.sends[1].privacyDependent);
    EXPECT_TRUE(impl.mixes[0].privacyDependent);
}

// A plug-in or native stage keyed by another channel gets a tap on it and a line that brings the key to the
// stage's own time: the latency ahead of the stage.
TEST(Sidechains, KeyLinesMatchTheLatencyAheadOfTheStage)
{
    Config config = twoChannels().config;
    Effect keyed = nativeEffect(41, 0);
    keyed.sidechainChannel = 10;
    config.channels[1].effects = {effectOf(40, EffectType::SoftClip), keyed};
    config.sends[1].effects = {keyed};
    config.sends[1].effects[0].id = 42;
    // Copying the effect also copies its pointer to the module, so the send's stage gets a module
    // of its own as well as a new id.
    config.sends[1].effects[0].native = nativeEffect(42, 0).native;
    auto graph = prepared(config);
    ASSERT_TRUE(graph);
    const auto &impl = graph->impl();
    EXPECT_EQ(impl.channels[0].sidechainTap.size(), 2 * impl.maxFrames);
    EXPECT_TRUE(impl.channels[1].sidechainTap.empty());
    const auto &channelStage = impl.channels[1].stages[1];
    EXPECT_EQ(channelStage.sidechainIndex, 0u);
    EXPECT_EQ(channelStage.sidechainInput.size(), 2 * impl.maxFrames);
    // The SoftClip stage ahead delays the signal by 64 frames, so the key waits as long: 64 frames
    // of two samples.
    EXPECT_EQ(channelStage.sidechainDelay.size(), 2u * 64);
    // This stage comes first in the send's chain, but the channel's 64 frames lie ahead of it and
    // count too. The keyed stage in the channel adds 0.
    EXPECT_EQ(impl.sends[1].stages[0].sidechainDelay.size(), 2u * 64);
    // An index equal to the number of channels marks a stage without a key.
    EXPECT_EQ(impl.channels[1].stages[0].sidechainIndex, impl.channels.size());
}

} // namespace

namespace {

bool silent(const std::vector<float> &values)
{
    // An empty vector also passes as silent, so this check alone does not prove that a buffer
    // exists.
    return std::all_of(values.begin(), values.end(), [](float x) { return x == 0.0f; });
}

// Whatever a run leaves behind, reset returns to the prepared state: silent lines and buffers, every send
// at its target delay, limiters at rest, meters without limiter readings.
TEST(GraphReset, LeavesEveryLineSilentAndEverySendAtItsTargetDelay)
{
    Config config = twoChannels().config;
    // The latency gives send 30 a target of 960 and both sends a line, so reset has real delay
    // state to restore.
    config.channels[1].effects = {nativeEffect(40, 960)};
    config.mixes[0].truePeak = true;
    config.mixes[0].duckSettings.enabled = true;
    config.mixes[0].duckSettings.onlyVoice = true;
    config.mixes[0].duckSettings.triggerChannelId = 10;
    auto graph = prepared(config);
    ASSERT_TRUE(graph);
    auto &impl = graph->impl();
    for (auto &send : impl.sends) {
        std::fill(send.delayLine.begin(), send.delayLine.end(), 1.0f);
        std::fill(send.buffer.begin(), send.buffer.end(), 1.0f);
        // The values written here differ from the prepared ones, so a field that reset forgets
        // shows up below.
        send.currentDelay = send.targetDelay + 7;
        send.previousDelay = 3;
        send.delayWrite = 10;
        send.historyFrames = send.crossfadeRemaining = 5;
        send.rampActive = send.fadeMode = true;
        send.faultLatched = true;
    }
    auto &trigger = impl.channels[0];
    std::fill(trigger.sidechainTap.begin(), trigger.sidechainTap.end(), 1.0f);
    std::fill(trigger.speechProbability.begin(), trigger.speechProbability.end(), 0.9f);
    auto &mix = impl.mixes[0];
    std::fill(mix.monitorInput.begin(), mix.monitorInput.end(), 1.0f);
    mix.limiterGain = 0.5f;
    mix.truePeakState->gain = 0.25;
    impl.mixMeters[0].limiterActive = true;
    impl.mixMeters[0].gainReductionDb = 6.0f;
    // The flag is turned against the configuration, which asks for true peak; reset must set it
    // back to true and not merely clear it.
    impl.mixMeters[0].truePeak = false;
    impl.auditionActive = true;
    impl.inspection.captured = true;

    graph->reset();

    for (const auto &send : impl.sends) {
        EXPECT_TRUE(silent(send.delayLine));
        EXPECT_TRUE(silent(send.buffer));
        EXPECT_EQ(send.currentDelay, send.targetDelay);
        EXPECT_EQ(send.previousDelay, send.targetDelay);
        EXPECT_EQ(send.silentFrames, std::uint64_t(send.targetDelay));
        EXPECT_EQ(send.delayWrite, 0u);
        EXPECT_EQ(send.historyFrames + std::uint64_t(send.crossfadeRemaining), 0u);
        EXPECT_FALSE(send.rampActive || send.fadeMode || send.faultLatched);
    }
    EXPECT_EQ(impl.sends[0].targetDelay, 960);
    EXPECT_TRUE(silent(trigger.sidechainTap));
    // The probabilities return to -1, not to 0, which would read as a real estimate of no speech.
    EXPECT_EQ(trigger.speechProbability, std::vector<float>(impl.maxFrames, -1.0f));
    EXPECT_TRUE(silent(mix.monitorInput));
    EXPECT_EQ(mix.limiterGain, 1.0f);
    EXPECT_EQ(mix.truePeakState->gain, 1.0);
    EXPECT_FALSE(impl.mixMeters[0].limiterActive);
    EXPECT_EQ(impl.mixMeters[0].gainReductionDb, 0.0f);
    EXPECT_TRUE(impl.mixMeters[0].truePeak);
    // 2 ms of look-ahead at 48000 Hz plus 32, as in the truePeak2ms case. The latency belongs to
    // the configuration, so it stays while the activity readings are cleared.
    EXPECT_EQ(impl.mixMeters[0].limiterLatencyFrames, 96 + 32);
    EXPECT_FALSE(impl.auditionActive);
    EXPECT_FALSE(impl.inspection.captured);
}

} // namespace

namespace {

TEST(Preparation, NodesCopiedFromAnotherJoinItsMeterGroup)
{
    ConfigBuilder b;
    b.source(1).source(2).source(3);
    b.channel(10, {1});
    b.channel(11, {2}).originId = 10;
    b.channel(12, {3});
    // A channel without sources can still be a copy and joins the group like the others.
    b.channel(13).originId = 10;
    b.mix(20);
    b.send(30, 10, 20);
    b.send(31, 11, 20).originId = 30;
    b.send(32, 12, 20);
    auto graph = prepared(b.config, 48000, 64);
    ASSERT_TRUE(graph);
    const auto &impl = graph->impl();
    ASSERT_EQ(impl.channelMeterGroups.size(), 1u);
    EXPECT_EQ(impl.channelMeterGroups[0].parent, 0u);
    // Parent and members are positions, not ids: channels 11 and 13 sit at 1 and 3. Channel 12 has
    // no origin and stays outside.
    EXPECT_EQ(impl.channelMeterGroups[0].members, (std::vector<std::uint64_t>{1, 3}));
    ASSERT_EQ(impl.sendMeterGroups.size(), 1u);
    EXPECT_EQ(impl.sendMeterGroups[0].parent, 0u);
    EXPECT_EQ(impl.sendMeterGroups[0].members, (std::vector<std::uint64_t>{1}));
    // Two samples for each of the 64 frames. The scratch buffer is allocated only where a group
    // exists, as the plain graph below confirms.
    EXPECT_EQ(impl.meterScratch.size(), 128u);

    auto plain = prepared(twoChannels().config);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->impl().channelMeterGroups.empty());
    EXPECT_TRUE(plain->impl().meterScratch.empty());
}

} // namespace
