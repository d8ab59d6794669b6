// A plug-in or built-in stage a rebuild replaces or removes, heard on a 997 Hz tone: the old stage plays on in
// the new graph until what follows it can take over and is then crossfaded to it, so the tone never steps and
// never falls silent; the hand-over is allocation- and lock-free, and the old instance is rendered nowhere
// after it.

#include "audio/tests/StepDetector.h"
#include "graph/tests/BlockTestGraphs.h"

#include <parv/testing/RealtimeGuard.h>
#include <parv/testing/ScriptedPlugin.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace parv::session {
namespace {

namespace hs = parv::testing::hostsound;
using blocktest::effectOf;
using blocktest::mixBuffer;

constexpr std::size_t kBlock = 256;
constexpr double kRate = 48000.0;
constexpr double kHz = 997.0;
constexpr double kAmplitude = 0.25;
constexpr std::uint64_t kPlugin = 7, kGain = 8;

std::shared_ptr<parv::testing::ScriptedPlugin> halving(std::uint32_t latency)
{
    parv::testing::ScriptedPlugin::Options options;
    options.latencyFrames = latency;
    options.gain = 0.5f;
    return std::make_shared<parv::testing::ScriptedPlugin>(options);
}

Effect pluginEffect(const std::shared_ptr<parv::testing::ScriptedPlugin> &plugin)
{
    Effect e = effectOf(EffectType::Vst3, kPlugin);
    e.plugin = plugin;
    e.latencyFrames = std::int32_t(plugin->latencyFrames());
    return e;
}

Effect gainEffect(float gain)
{
    Effect e = effectOf(EffectType::Gain, kGain);
    e.gain = gain;
    return e;
}

// One channel into one mix; the chain on the channel or on the mix.
Config chainOn(bool onMix, std::vector<Effect> chain)
{
    Config config = blocktest::routes(1);
    (onMix ? config.mixes[0].effects : config.channels[0].effects) = std::move(chain);
    return config;
}

struct Heard {
    std::vector<float> left; // the mix's left side over both graphs
    bool realtimeClean = true;
};

// Plays the tone through `before` for 40 blocks, hands over to `after` and plays 40 blocks more.
Heard handOver(const Config &before, const Config &after)
{
    Heard heard;
    std::unique_ptr<SessionGraph> old = blocktest::build(before, int(kRate), kBlock);
    std::unique_ptr<SessionGraph> now = blocktest::build(after, int(kRate), kBlock);
    if (!old || !now)
        return heard;
    std::uint64_t at = 0;
    auto play = [&](SessionGraph &graph) {
        for (int b = 0; b < 40; ++b) {
            std::vector<float> x(2 * kBlock);
            for (std::size_t f = 0; f < kBlock; ++f, ++at)
                x[2 * f] = x[2 * f + 1] = float(kAmplitude * std::sin(2.0 * std::numbers::pi * kHz * double(at) / kRate));
            const SourceBlock source{graph.impl().config.sources[0].nodeId, x.data(), false};
            parv::testing::RealtimeGuard guard;
            EXPECT_TRUE(graph.process(&source, 1, kBlock, SafetyState{}, nullptr));
            heard.realtimeClean = heard.realtimeClean && guard.clean();
            const std::vector<float> &y = mixBuffer(graph);
            for (std::size_t f = 0; f < kBlock; ++f)
                heard.left.push_back(y[2 * f]);
        }
    };
    play(*old);
    {
        parv::testing::RealtimeGuard guard;
        now->adoptState(*old);
        heard.realtimeClean = heard.realtimeClean && guard.clean();
    }
    play(*now);
    return heard;
}

TEST(PluginHandOver, AReplacedOrRemovedPluginIsCrossfadedToWhatFollowsIt)
{
    struct Row {
        const char *what;
        bool onMix;
        std::uint32_t latency;
        bool replaced; // else removed
        bool gainAfter;
    };
    const Row rows[] = {
        {"a commit replaces the channel's instance", false, 300, true, false},
        {"a commit replaces the mix's instance", true, 300, true, false},
        {"a commit replaces an instance without latency", false, 0, true, true},
        {"the channel's plug-in is removed", false, 300, false, false},
        {"the mix's plug-in is removed", true, 300, false, false},
        {"a plug-in in front of a gain is removed", false, 0, false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto first = halving(row.latency);
        std::vector<Effect> before = {pluginEffect(first)};
        std::vector<Effect> after;
        if (row.replaced)
            after.push_back(pluginEffect(halving(row.latency)));
        if (row.gainAfter) {
            before.push_back(gainEffect(0.8f));
            after.push_back(gainEffect(0.8f));
        }
        const Heard heard = handOver(chainOn(row.onMix, before), chainOn(row.onMix, after));
        ASSERT_EQ(heard.left.size(), 80 * kBlock);
        EXPECT_TRUE(heard.realtimeClean);
        const std::uint64_t renders = first->renderCalls();

        // Judged from block 20, long settled on the old instance, to the end.
        const std::vector<float> judged(heard.left.begin() + 20 * kBlock, heard.left.end());
        const hs::SineJudgement j = hs::judgeSine(judged, kHz);
        EXPECT_TRUE(j.clean()) << hs::describe(j);
        // What follows plays at the end: the new instance's half, or the plain tone.
        const float expected = float((row.replaced ? 0.5 : 1.0) * (row.gainAfter ? 0.8 : 1.0) * kAmplitude);
        const hs::SineJudgement tail = hs::judgeSine(std::vector<float>(judged.end() - 10 * kBlock, judged.end()), kHz);
        EXPECT_NEAR(tail.amplitude, expected, 0.03 * expected); // the 10 ms RMS of a tone a little off its period
        EXPECT_GT(renders, 41u) << "the old instance plays on after the hand-over";
        EXPECT_LT(renders, 80u) << "and stops once it has handed over";
    }
}

// Built-in stages that change the tone's level or sign, so that switching them at once would step.
Effect builtin(EffectType type, std::uint64_t id)
{
    Effect e = effectOf(type, id);
    e.voice.thresholdDb = -30.0f; // the compressor pulls the -12 dB tone down
    e.voice.ratio = 6.0f;
    e.voice.eqDb = {0.0f, 0.0f, 0.0f, 9.0f, 0.0f, 0.0f}; // the equalizer lifts it
    e.stereo.outputDb = -9.0f;
    e.stereo.invertLeft = true;
    return e;
}

TEST(PluginHandOver, ARemovedOrReplacedBuiltinStageIsCrossfadedToWhatFollowsIt)
{
    struct Row {
        const char *what;
        bool onMix;
        std::vector<Effect> before, after;
    };
    const Effect compressor = builtin(EffectType::Compressor, 11), equalizer = builtin(EffectType::Equalizer, 12);
    const Effect stereo = builtin(EffectType::Stereo, 13), reverb = builtin(EffectType::Reverb, 14);
    const Effect gain = gainEffect(0.8f);
    Effect linear = builtin(EffectType::Equalizer, 16), otherLinear = builtin(EffectType::Equalizer, 17);
    linear.linearPhase = otherLinear.linearPhase = true;
    otherLinear.voice.eqDb = {0.0f, 0.0f, 0.0f, -6.0f, 0.0f, 0.0f};
    Effect clip = builtin(EffectType::SoftClip, 18);
    clip.softClip.outputDb = -8.0f;
    const Row rows[] = {
        {"the channel's compressor is removed", false, {compressor}, {}},
        {"the mix's equalizer is removed", true, {equalizer}, {}},
        {"an inverting stereo stage in front of a gain is removed", false, {stereo, gain}, {gain}},
        {"a reverb behind a gain is removed", false, {gain, reverb}, {gain}},
        {"a stereo stage between two kept stages is removed", false, {equalizer, stereo, compressor},
         {equalizer, compressor}},
        {"a compressor is replaced by an equalizer", false, {gain, compressor}, {gain, equalizer}},
        {"the mix's equalizer is replaced by an inverting stereo stage", true, {equalizer}, {stereo}},
        {"an equalizer is replaced by a gain", false, {equalizer, compressor}, {gain, compressor}},
        {"a linear-phase equalizer is replaced by another", false, {linear}, {otherLinear}},
        {"the mix's linear-phase equalizer is replaced by another", true, {gain, linear}, {gain, otherLinear}},
        {"an oversampling soft clip is removed", false, {clip}, {}},
        {"a linear-phase equalizer is removed", false, {linear, gain}, {gain}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Config before = chainOn(row.onMix, row.before), after = chainOn(row.onMix, row.after);
        const Heard heard = handOver(before, after);
        const Heard steady = handOver(after, after);
        const Heard old = handOver(before, before);
        ASSERT_EQ(heard.left.size(), 80 * kBlock);
        ASSERT_EQ(steady.left.size(), 80 * kBlock);
        EXPECT_TRUE(heard.realtimeClean);

        auto lastBlocks = [](const Heard &h) {
            return hs::judgeSine(std::vector<float>(h.left.end() - 10 * kBlock, h.left.end()), kHz);
        };
        const hs::SineJudgement was = hs::judgeSine(std::vector<float>(old.left.begin() + 30 * kBlock,
                                                                       old.left.begin() + 40 * kBlock), kHz);
        const double expected = lastBlocks(steady).amplitude;
        // The edit is audible: switched at once, the tone would step.
        EXPECT_GT(std::fabs(was.amplitude - expected), 0.1 * expected) << was.amplitude << " -> " << expected;

        const std::vector<float> judged(heard.left.begin() + 20 * kBlock, heard.left.end());
        const hs::SineJudgement j = hs::judgeSine(judged, kHz);
        EXPECT_TRUE(j.clean()) << hs::describe(j);
        EXPECT_NEAR(lastBlocks(heard).amplitude, expected, 0.03 * expected);
    }
}

} // namespace
} // namespace parv::session
